// jsonwriter.h configures RapidJSON and must come before its headers.
#include "arch/jsonwriter.h"

#include "arch/jsonreader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>

#include "arch/log.h"

namespace w4 {

// Builds the nodes of one parse from RapidJSON's events, straight into the reader's pool.
// Lives on the stack of JsonReader::parse only.
class JsonHandler {
public:
    // RapidJSON parses nested values by recursion; a text nested deeper than this is refused
    // before it can exhaust the stack (texts come from the network).
    static constexpr size_t kMaxDepth = 1000;

    JsonHandler(boost::object_pool<JsonNode>* pool, bool throwOnError, u64 maxValues)
        : mPool(pool), mThrowOnError(throwOnError), mMaxValues(maxValues) {}

    JsonNode* root() const { return mRoot; }

    bool Null() { return admit() && addNode(scalar(JsonNode::Null, 0)); }
    bool Bool(bool b) { return admit() && addNode(scalar(JsonNode::Bool, b ? 1 : 0)); }
    bool Int(int i) {
        return admit() && addNode(scalar(JsonNode::Integer, static_cast<u64>(i64{i})));
    }
    bool Int64(int64_t i) {
        return admit() && addNode(scalar(JsonNode::Integer, static_cast<u64>(i)));
    }
    bool Uint(unsigned u) { return admit() && addNode(scalar(JsonNode::UnsignedInteger, u)); }
    bool Uint64(uint64_t u) { return admit() && addNode(scalar(JsonNode::UnsignedInteger, u)); }
    bool Double(double d) {
        if (!admit())
            return false;
        // RapidJSON bounds the exponent, not the value: "2e308" arrives as infinity, which no
        // reader of the tree expects and the writer cannot write back.
        if (!std::isfinite(d)) {
            QV_LOG_ERROR("%s", "JsonHandler: Number too big to be stored in double.");
            return false;
        }
        u64 bits;
        std::memcpy(&bits, &d, sizeof bits);
        return addNode(scalar(JsonNode::Double, bits));
    }
    // Not raised with the default parse flags.
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }

    // The text up to its first NUL: an escaped NUL ends a string value.
    bool String(const char* str, rapidjson::SizeType, bool) {
        return admit() && addNode(make(str, 0u, mThrowOnError));
    }
    // Keys keep every byte, an escaped NUL included.
    bool Key(const char* str, rapidjson::SizeType length, bool) {
        mOpen.back().pendingKey.assign(str, length);
        return true;
    }

    bool StartObject() { return open(kMapping, JsonNode::Mapping); }
    bool StartArray() { return open(kSequence, JsonNode::Sequence); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    enum : u32 { kMapping = 0, kSequence = 1 };

    struct OpenContainer {
        u32 kind;
        std::string pendingKey;
        JsonNode* node;
    };

    template <typename... Args>
    JsonNode* make(const Args&... args) {
        JsonNode* node = mPool->construct(args...);
        if (!node)
            throw std::bad_alloc();
        return node;
    }

    JsonNode* scalar(JsonNode::ScalarTag tag, u64 value) {
        JsonNode* node = make(JsonNode::ScalarValue, 0u, mThrowOnError);
        node->mScalarTag = tag;
        node->mValue = value;
        return node;
    }

    // Counts one value against the limit; the values are counted before their nodes are built,
    // so a text over the limit costs no more memory than the limit allows.
    [[nodiscard]] bool admit() {
        if (mMaxValues != 0 && ++mValues > mMaxValues) {
            QV_LOG_ERROR("JsonHandler: More than %llu values are not supported.",
                         static_cast<unsigned long long>(mMaxValues));
            return false;
        }
        return true;
    }

    [[nodiscard]] bool open(u32 kind, JsonNode::NodeType type) {
        if (!admit())
            return false;
        if (mOpen.size() >= kMaxDepth) {
            QV_LOG_ERROR("JsonHandler: Nesting deeper than %zu levels is not supported.",
                         kMaxDepth);
            return false;
        }
        mOpen.push_back(OpenContainer{kind, std::string(), make(type, 0u, mThrowOnError)});
        return true;
    }

    [[nodiscard]] bool close() {
        JsonNode* node = mOpen.back().node;
        mOpen.pop_back();
        return addNode(node);
    }

    [[nodiscard]] bool addNode(JsonNode* node) {
        if (!mOpen.empty()) {
            OpenContainer& container = mOpen.back();
            if (container.kind == kSequence) {
                container.node->mItems.push_back(node);
                return true;
            }
            std::map<std::string, JsonNode*>& keys = container.node->mKeys;
            auto it = keys.lower_bound(container.pendingKey);
            if (it != keys.end() && it->first == container.pendingKey) {
                node->raiseError("Mapping already contains key \"" + container.pendingKey + "\".",
                                 JsonNode::Runtime);
                it->second = node; // without the throw flag the last duplicate wins
            } else {
                keys.emplace_hint(it, container.pendingKey, node);
            }
            return true;
        }
        if (mRoot) {
            QV_LOG_ERROR("JsonHandler: This file contains more than one root-level object. This "
                         "is not supported.");
            return false;
        }
        mRoot = node;
        return true;
    }

    boost::object_pool<JsonNode>* mPool;
    JsonNode* mRoot = nullptr;
    bool mThrowOnError;
    u64 mMaxValues;
    u64 mValues = 0;
    std::deque<OpenContainer> mOpen;
};

JsonReader::JsonReader(bool throwOnError) : mThrowOnError(throwOnError), mPool(32, 0) {}

JsonReader::~JsonReader() = default;

bool JsonReader::parse(const std::string& text, int reportErrors) {
    JsonHandler handler(&mPool, mThrowOnError, mMaxValues);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    rapidjson::ParseResult result = reader.Parse(stream, handler);
    mRoot = handler.root();
    if (!result.IsError())
        return true;
    if (reportErrors == 1) {
        std::string message = std::string("rapidjson: ") + rapidjson::GetParseError_En(result.Code());
        QV_LOG_ERROR("%s", message.c_str());
        if (mThrowOnError)
            throw std::runtime_error(message);
    }
    return false;
}

JsonNode& JsonReader::root() const { return mRoot ? *mRoot : JsonNode::sEmptyRoot(); }

} // namespace w4
