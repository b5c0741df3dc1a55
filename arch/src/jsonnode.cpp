#include "arch/jsonnode.h"

#include <utility>

#include "arch/log.h"

namespace w4 {

namespace {

const char* const kNodeTypeNames[] = {"Undefined", "Mapping", "Sequence", "ScalarValue"};
const char* const kScalarTagNames[] = {"NotScalar", "Null",   "Bool",  "Integer",
                                       "UnsignedInteger", "Double", "String"};

} // namespace

JsonNode JsonNode::sNullNode(false);
JsonNode JsonNode::sThrowingNullNode(true);

JsonNode& JsonNode::sEmptyRoot() {
    static JsonNode root(false);
    return root;
}

const char* JsonNode::nodeTypeName(u32 type) {
    return type < std::size(kNodeTypeNames) ? kNodeTypeNames[type] : "?";
}

const char* JsonNode::scalarTagName(u32 tag) {
    return tag < std::size(kScalarTagNames) ? kScalarTagNames[tag] : "?";
}

JsonNode::JsonNode(bool throwOnError)
    : mType(Undefined), mOwnsChildren(1), mThrowOnError(throwOnError), mScalarTag(NotScalar),
      mValue(0) {}

JsonNode::JsonNode(NodeType type, u32 ownsChildren, bool throwOnError)
    : mType(type), mOwnsChildren(ownsChildren), mThrowOnError(throwOnError),
      mScalarTag(NotScalar), mValue(0) {}

JsonNode::JsonNode(const char* text, u32 ownsChildren, bool throwOnError)
    : mType(ScalarValue), mString(text), mOwnsChildren(ownsChildren),
      mThrowOnError(throwOnError), mScalarTag(String), mValue(0) {}

JsonNode::JsonNode(const JsonNode& other) : JsonNode(false) { other.copyTo(*this); }

JsonNode& JsonNode::operator=(const JsonNode& other) {
    other.copyTo(*this);
    return *this;
}

void JsonNode::copyTo(JsonNode& target) const {
    if (&target == this)
        return;
    if (target.isShared()) {
        QV_CHECK_MSG(!target.isShared(), "The shared empty JSON nodes are read only.");
        return;
    }
    // Built aside first: the target may be an ancestor of this node and clearing it would
    // delete the source.
    JsonNode copy(mThrowOnError);
    copy.mType = mType;
    copy.mString = mString;
    copy.mScalarTag = mScalarTag;
    copy.mValue = mValue;
    copy.mItems.reserve(mItems.size());
    for (const JsonNode* item : mItems)
        copy.mItems.push_back(new JsonNode(*item));
    for (const auto& [key, child] : mKeys)
        copy.mKeys.emplace_hint(copy.mKeys.end(), key, new JsonNode(*child));
    target = std::move(copy);
}

JsonNode::JsonNode(JsonNode&& other) noexcept
    : mType(other.mType), mOwnsChildren(other.mOwnsChildren),
      mThrowOnError(other.mThrowOnError), mScalarTag(other.mScalarTag), mValue(other.mValue) {
    // The shared nodes are empty and must keep their flag: take their value, leave them be.
    if (other.isShared())
        return;
    mString.swap(other.mString);
    mItems.swap(other.mItems);
    mKeys.swap(other.mKeys);
    other.mType = Undefined;
    other.mOwnsChildren = 1;
    other.mThrowOnError = false;
    other.mScalarTag = NotScalar;
    other.mValue = 0;
}

JsonNode& JsonNode::operator=(JsonNode&& other) noexcept {
    if (&other == this)
        return *this;
    if (isShared()) {
        QV_CHECK_MSG(!isShared(), "The shared empty JSON nodes are read only.");
        return *this;
    }
    // Taken before clearing: the source may be a child that clear() deletes.
    JsonNode taken(std::move(other));
    clear();
    mType = taken.mType;
    mString.swap(taken.mString);
    mItems.swap(taken.mItems);
    mKeys.swap(taken.mKeys);
    mOwnsChildren = taken.mOwnsChildren;
    mThrowOnError = taken.mThrowOnError;
    mScalarTag = taken.mScalarTag;
    mValue = taken.mValue;
    return *this;
}

JsonNode::~JsonNode() { clear(); }

void JsonNode::clear() {
    if (!mItems.empty()) {
        if (mOwnsChildren == 1) {
            for (JsonNode* item : mItems)
                delete item;
        }
        mItems.clear();
    }
    if (!mKeys.empty()) {
        if (mOwnsChildren == 1) {
            for (auto& entry : mKeys)
                delete entry.second;
        }
        mKeys.clear();
    }
}

bool JsonNode::isShared() const {
    return this == &sNullNode || this == &sThrowingNullNode || this == &sEmptyRoot();
}

JsonNode& JsonNode::sharedEmpty() const { return mThrowOnError ? sThrowingNullNode : sNullNode; }

const JsonNode* JsonNode::child(const std::string& key) const {
    if (mType != Mapping)
        return nullptr;
    auto it = mKeys.find(key);
    return it == mKeys.end() ? nullptr : it->second;
}

JsonNode* JsonNode::find(const std::string& key) const {
    if (mType != Mapping) {
        QV_LOG_ERROR("Trying to search in a node that's not a mapping.");
        return nullptr;
    }
    auto it = mKeys.find(key);
    return it == mKeys.end() ? nullptr : it->second;
}

JsonNode* JsonNode::findPath(const std::string& path) const {
    // Every '/' separates two steps, so "a//b" has an empty middle step and "" is one step.
    const JsonNode* node = this;
    size_t begin = 0;
    for (;;) {
        size_t end = path.find('/', begin);
        std::string step = path.substr(begin, end == std::string::npos ? std::string::npos
                                                                       : end - begin);
        node = node->find(step);
        if (!node)
            return nullptr;
        if (end == std::string::npos)
            return const_cast<JsonNode*>(node);
        begin = end + 1;
    }
}

JsonNode& JsonNode::operator[](const std::string& key) const {
    JsonNode* node = find(key);
    return node ? *node : sharedEmpty();
}

JsonNode& JsonNode::operator[](size_t index) const {
    if (mType == Sequence && index < mItems.size())
        return *mItems[index];
    if (mType != Sequence)
        QV_LOG_ERROR("Trying to index into non-sequence node.");
    else
        QV_LOG_ERROR("Index into sequence out of range.");
    return sharedEmpty();
}

bool JsonNode::requireKeys(const std::vector<std::string>& keys) const {
    for (const std::string& key : keys) {
        if (!find(key)) {
            reportMissingKey(key);
            return false;
        }
    }
    return true;
}

void JsonNode::raiseError(const std::string& message, ErrorKind kind) const {
    QV_LOG_ERROR("%s", message.c_str());
    if (!mThrowOnError)
        return;
    if (kind == OutOfBounds)
        throw JsonOutOfBoundsError(message);
    throw JsonRuntimeError(message);
}

void JsonNode::reportMissingKey(const std::string& key) const {
    raiseError("Required key not found: " + key, Runtime);
}

void JsonNode::raiseKeyError(const std::string& key, const char* what) const {
    raiseError("Failed to parse key: \"" + key + "\": " + what, Runtime);
}

void JsonNode::throwOutOfRange(const char* message) {
    QV_LOG_ERROR("%s", message);
    throw JsonOutOfBoundsError(message);
}

u32 JsonNode::asUInt() const {
    QV_CHECK_MSG(Integer == mScalarTag || UnsignedInteger == mScalarTag,
                 "Json::asUInt(): Value type mismatch.");
    return static_cast<u32>(mValue);
}

bool JsonNode::asBool() const {
    QV_CHECK_MSG(Bool == mScalarTag, "Json::asBool(): Value type mismatch.");
    return boolValue();
}

} // namespace w4
