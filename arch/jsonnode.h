// w4::JsonNode: the in-memory tree of a parsed JSON document, and the typed access that turns
// its values into program values.
//
// Every node carries an error policy, mThrowOnError. On a tree read with the flag (API
// requests, state files, manifests) a missing key, a value of the wrong kind or a value out of
// range is logged at ERROR and thrown as JsonRuntimeError or JsonOutOfBoundsError; on other
// trees the same problems are only logged and the reading goes on with fallback values.
//
// Ownership: a node built by hand or copied owns its children (mOwnsChildren 1) and deletes
// them. Nodes built by a JsonReader belong to the reader's pool (mOwnsChildren 0) and live
// exactly as long as the reader; copy a subtree to keep it longer. A mapping's keys are
// ordered by bytes, whatever the order of the document.
//
// Lookups that fail never yield a null reference: they yield one of the shared empty nodes
// (sNullNode, sThrowingNullNode) whose flag matches the node asked, so chained lookups keep
// the caller's policy. Those shared nodes are read only and may be read from any thread.
//
// A tree is used by one thread at a time; nothing here locks.
//
// Typed access:
//   get<T>(key, out [, limits])          optional key; false when absent (out untouched)
//   getRequired<T>(key, out [, limits])  absent key is an error
//   getWithDefault<T>(key, out, default, limits)
//   store<T>(out)                        converts this node
// Limits are tested only on trees with the throw flag.
//
// Extension point: a program type T read from JSON declares, next to T (in T's header),
//   template <> void w4::JsonNode::store<T>(T& out) const;
// and defines it in its own source file, reporting failures with raiseError(text, Runtime).
// get<T>, getRequired<T> and the containers std::vector<T>, std::set<T> and
// std::map<std::string, T> then work for T unchanged.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "arch/types.h"

namespace w4 {

// A key is missing, a value has the wrong kind or shape, a string cannot be decoded, or a
// duplicate key was parsed.
struct JsonRuntimeError : std::runtime_error {
    explicit JsonRuntimeError(const std::string& message) : std::runtime_error(message) {}
};

// A value lies outside the range of its target type or the caller's limits, or a string that
// must not be empty is empty.
struct JsonOutOfBoundsError : std::logic_error {
    explicit JsonOutOfBoundsError(const std::string& message) : std::logic_error(message) {}
};

class JsonHandler;

class JsonNode {
public:
    enum NodeType : u32 {
        Undefined = 0,   // built by hand and not yet filled, or a failed lookup
        Mapping = 1,     // a JSON object
        Sequence = 2,    // a JSON array
        ScalarValue = 3, // a JSON scalar; mScalarTag says which
    };

    // What mValue holds for each tag: Bool the bool in its first byte, Integer an int64,
    // UnsignedInteger a uint64, Double the double's bits; 0 for the others.
    enum ScalarTag : u32 {
        NotScalar = 0,
        Null = 1,
        Bool = 2,
        Integer = 3,         // negative integers, and minus zero without fraction or exponent
        UnsignedInteger = 4, // non-negative integers
        Double = 5,          // a fraction or exponent, or an integer beyond 64 bits
        String = 6,          // the text is in mString
    };

    enum ErrorKind : u32 {
        OutOfBounds = 0, // raises JsonOutOfBoundsError
        Runtime = 1,     // raises JsonRuntimeError
    };

    // Names of the enumerators above ("Mapping", "UnsignedInteger"); "?" beyond the table.
    static const char* nodeTypeName(u32 type);
    static const char* scalarTagName(u32 tag);

    // Bounds of get<T>: for numbers and bool a closed range [min, max], not tested when
    // unbounded is true; for std::string the single flag nonEmpty.
    template <typename T>
    struct Limits {
        T min;
        T max;
        bool unbounded;
    };

    // An empty Undefined node that owns its (future) children. The program builds nodes by
    // hand only with false.
    explicit JsonNode(bool throwOnError = false);
    // Reader nodes: an empty node of a type; a String scalar of the text up to its NUL.
    JsonNode(NodeType type, u32 ownsChildren, bool throwOnError);
    JsonNode(const char* text, u32 ownsChildren, bool throwOnError);

    // Deep copies: the result owns separately allocated children and keeps the source's flag.
    JsonNode(const JsonNode& other);
    JsonNode& operator=(const JsonNode& other);
    void copyTo(JsonNode& target) const;

    // Moves take the children with their ownership, so a node moved out of a reader's tree is
    // valid only while that reader lives. The source is left an empty Undefined node without
    // the throw flag.
    JsonNode(JsonNode&& other) noexcept;
    JsonNode& operator=(JsonNode&& other) noexcept;

    ~JsonNode();

    // Drops all children (deleting them when owned); type, text, scalar and flags stay.
    void clear();

    u32 type() const { return mType; }
    u32 scalarTag() const { return mScalarTag; }
    bool throwOnError() const { return mThrowOnError; }
    u32 ownsChildren() const { return mOwnsChildren; }
    bool isMapping() const { return mType == Mapping; }
    bool isSequence() const { return mType == Sequence; }
    bool isScalar() const { return mType == ScalarValue; }
    bool isUndefined() const { return mType == Undefined; }
    bool isNull() const { return mType == ScalarValue && mScalarTag == Null; }

    // Raw views for code that walks a tree itself; they do not look at the tag.
    const std::string& string() const { return mString; }
    const std::vector<JsonNode*>& items() const { return mItems; }
    const std::map<std::string, JsonNode*>& keys() const { return mKeys; }
    u64 rawValue() const { return mValue; }
    i64 intValue() const { return static_cast<i64>(mValue); }
    u64 uintValue() const { return mValue; }
    double doubleValue() const {
        double d;
        std::memcpy(&d, &mValue, sizeof d);
        return d;
    }
    bool boolValue() const { return (mValue & 0xff) != 0; }

    // The child under key, or null; on a node that is not a mapping also an ERROR line.
    JsonNode* find(const std::string& key) const;
    // The node at a '/'-separated path of keys (empty steps included), or null.
    JsonNode* findPath(const std::string& path) const;

    // The child, else the shared empty node of this node's policy. Never throws.
    JsonNode& operator[](const std::string& key) const;
    JsonNode& operator[](size_t index) const;

    // True when every key is present; the first missing one is logged (and thrown with the
    // flag) as "Required key not found: <key>".
    [[nodiscard]] bool requireKeys(const std::vector<std::string>& keys) const;

    // Logs the message at ERROR; throws it by kind when this node has the flag.
    void raiseError(const std::string& message, ErrorKind kind) const;

    // Direct accessors for callers that know the kind; a wrong tag is a failed check and the
    // stored bits are interpreted anyway.
    u32 asUInt() const;
    float asFloat() const;
    bool asBool() const;

    template <typename T>
    bool get(const std::string& key, T& out) const {
        return getImpl<T>(key, out, nullptr);
    }
    template <typename T>
    bool get(const std::string& key, T& out, const Limits<T>& limits) const {
        return getImpl<T>(key, out, &limits);
    }
    template <typename T>
    [[nodiscard]] bool getRequired(const std::string& key, T& out) const {
        return getRequiredImpl<T>(key, out, nullptr);
    }
    template <typename T>
    [[nodiscard]] bool getRequired(const std::string& key, T& out, const Limits<T>& limits) const {
        return getRequiredImpl<T>(key, out, &limits);
    }
    template <typename T>
    bool getWithDefault(const std::string& key, T& out, const std::type_identity_t<T>& fallback,
                        const Limits<T>& limits) const {
        if (getImpl<T>(key, out, &limits))
            return true;
        out = fallback;
        return false;
    }

    // Converts this node into out. Scalars, std::string and the program's own types are
    // explicit specialisations; containers go through JsonContainerStore below.
    template <typename T>
    void store(T& out) const;

    // Decodes this node's base64 text into exactly size bytes; "Cannot decode string."
    // otherwise, with buffer unwritten.
    void storeBase64(void* buffer, size_t size) const;

    // The shared empty nodes. Read only: never store, move or copy into them.
    static JsonNode sNullNode;
    static JsonNode sThrowingNullNode;
    static JsonNode& sEmptyRoot();

private:
    friend class JsonHandler;

    // The child under key without any log line; null for a non-mapping.
    const JsonNode* child(const std::string& key) const;
    JsonNode& sharedEmpty() const;
    bool isShared() const;

    template <typename T>
    [[nodiscard]] bool getImpl(const std::string& key, T& out, const Limits<T>* limits) const;
    template <typename T>
    [[nodiscard]] bool getRequiredImpl(const std::string& key, T& out,
                                       const Limits<T>* limits) const;
    [[noreturn]] static void throwOutOfRange(const char* message);
    void raiseKeyError(const std::string& key, const char* what) const;
    void reportMissingKey(const std::string& key) const;

    u32 mType;
    std::string mString;
    std::vector<JsonNode*> mItems;
    std::map<std::string, JsonNode*> mKeys;
    u32 mOwnsChildren;
    bool mThrowOnError;
    u32 mScalarTag;
    u64 mValue;
};

template <>
struct JsonNode::Limits<std::string> {
    bool nonEmpty;
};

// The conversions of the typed-access table (defined in the platform library).
template <> void JsonNode::store<bool>(bool& out) const;
template <> void JsonNode::store<u16>(u16& out) const;
template <> void JsonNode::store<i32>(i32& out) const;
template <> void JsonNode::store<u32>(u32& out) const;
template <> void JsonNode::store<u64>(u64& out) const;
template <> void JsonNode::store<float>(float& out) const;
template <> void JsonNode::store<double>(double& out) const;
template <> void JsonNode::store<std::string>(std::string& out) const;

// Containers of any element type that has a store: vector and set from a Sequence, a map
// from a Mapping. Items are converted in order; without the throw flag a failed item keeps
// the zero value (or its conversion's fallback) and the rest go on.
template <typename T>
struct JsonContainerStore; // no definition: T has neither a store nor a container form

template <typename E, typename A>
struct JsonContainerStore<std::vector<E, A>> {
    static void store(const JsonNode& node, std::vector<E, A>& out) {
        if (!node.isSequence()) {
            node.raiseError("Cannot store non-sequence value into a sequence type.",
                            JsonNode::Runtime);
            return;
        }
        const std::vector<JsonNode*>& items = node.items();
        out.clear();
        out.resize(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            if constexpr (std::is_same_v<E, bool>) {
                bool value = false;
                items[i]->store<bool>(value);
                out[i] = value;
            } else {
                items[i]->template store<E>(out[i]);
            }
        }
    }
};

template <typename E, typename C, typename A>
struct JsonContainerStore<std::set<E, C, A>> {
    static void store(const JsonNode& node, std::set<E, C, A>& out) {
        if (!node.isSequence()) {
            node.raiseError("Cannot store non-sequence value into a sequence type.",
                            JsonNode::Runtime);
            return;
        }
        out.clear();
        for (const JsonNode* item : node.items()) {
            E value{};
            item->template store<E>(value);
            out.insert(std::move(value));
        }
    }
};

template <typename E, typename C, typename A>
struct JsonContainerStore<std::map<std::string, E, C, A>> {
    static void store(const JsonNode& node, std::map<std::string, E, C, A>& out) {
        if (!node.isMapping()) {
            node.raiseError("Cannot store non-mapping value into a mapping type.",
                            JsonNode::Runtime);
            return;
        }
        out.clear();
        for (const auto& [key, child] : node.keys()) {
            E value{};
            child->template store<E>(value);
            out.emplace(key, std::move(value));
        }
    }
};

template <typename T>
void JsonNode::store(T& out) const {
    JsonContainerStore<T>::store(*this, out);
}

template <typename T>
bool JsonNode::getImpl(const std::string& key, T& out, const Limits<T>* limits) const {
    const JsonNode* node = child(key);
    if (!node)
        return false;
    if (!mThrowOnError) {
        node->template store<T>(out);
        return true;
    }
    try {
        node->template store<T>(out);
        if (limits) {
            if constexpr (std::is_same_v<T, std::string>) {
                if (limits->nonEmpty && out.empty())
                    throwOutOfRange("String must not be empty.");
            } else if constexpr (std::is_arithmetic_v<T>) {
                // Written so that a NaN fails a bounded test.
                if (!limits->unbounded && !(out >= limits->min && out <= limits->max))
                    throwOutOfRange("Value out of range.");
            }
        }
        return true;
    } catch (const JsonOutOfBoundsError&) {
        throw;
    } catch (const std::exception& e) {
        raiseKeyError(key, e.what());
    }
    return true;
}

template <typename T>
bool JsonNode::getRequiredImpl(const std::string& key, T& out, const Limits<T>* limits) const {
    if (getImpl<T>(key, out, limits))
        return true;
    reportMissingKey(key);
    return false;
}

} // namespace w4
