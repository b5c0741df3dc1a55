// The conversions of JsonNode::store<T> for the scalar types and std::string, and
// storeBase64. Containers and the get families are templates in the header.
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "arch/base64.h"
#include "arch/jsonnode.h"
#include "arch/log.h"

namespace w4 {

namespace {

// Reports why a node holds no value that a scalar could take; true when it holds one.
bool isStorableScalar(const JsonNode& node) {
    switch (node.type()) {
    case JsonNode::ScalarValue:
        break;
    case JsonNode::Sequence:
        node.raiseError("Cannot store a sequence into a scalar type.", JsonNode::Runtime);
        return false;
    case JsonNode::Mapping:
        node.raiseError("Cannot store a mapping into a scalar type.", JsonNode::Runtime);
        return false;
    default:
        node.raiseError("Cannot store a value with an unrecognized type.", JsonNode::Runtime);
        return false;
    }
    if (node.scalarTag() == JsonNode::Null || node.scalarTag() == JsonNode::NotScalar) {
        node.raiseError("Cannot store NULL type.", JsonNode::Runtime);
        return false;
    }
    return true;
}

// A value of a kind the target never takes: the target becomes its zero value.
template <typename T>
void storeUnexpected(const JsonNode& node, T& out) {
    out = T{};
    node.raiseError(std::string("Failed to store value: unexpected ") +
                        JsonNode::scalarTagName(node.scalarTag()) + " type.",
                    JsonNode::Runtime);
}

void reportOutOfRange(const JsonNode& node) {
    node.raiseError("Failed to store value: value out of range.", JsonNode::OutOfBounds);
}

// Integers only; outside T's range the target is left as it was.
template <typename T>
void storeInteger(const JsonNode& node, T& out) {
    if (!isStorableScalar(node))
        return;
    switch (node.scalarTag()) {
    case JsonNode::Integer: {
        i64 value = node.intValue();
        if (std::cmp_less(value, std::numeric_limits<T>::min()) ||
            std::cmp_greater(value, std::numeric_limits<T>::max()))
            reportOutOfRange(node);
        else
            out = static_cast<T>(value);
        break;
    }
    case JsonNode::UnsignedInteger: {
        u64 value = node.uintValue();
        if (std::cmp_greater(value, std::numeric_limits<T>::max()))
            reportOutOfRange(node);
        else
            out = static_cast<T>(value);
        break;
    }
    default:
        storeUnexpected(node, out);
        break;
    }
}

// Any number; a double beyond float's range becomes an infinity (no range test).
template <typename T>
void storeFloating(const JsonNode& node, T& out) {
    if (!isStorableScalar(node))
        return;
    switch (node.scalarTag()) {
    case JsonNode::Integer:
        out = static_cast<T>(node.intValue());
        break;
    case JsonNode::UnsignedInteger:
        out = static_cast<T>(node.uintValue());
        break;
    case JsonNode::Double:
        out = static_cast<T>(node.doubleValue());
        break;
    default:
        storeUnexpected(node, out);
        break;
    }
}

float narrowToFloat(double value) {
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
        return value > 0 ? std::numeric_limits<float>::infinity()
                         : -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

} // namespace

template <>
void JsonNode::store<bool>(bool& out) const {
    if (!isStorableScalar(*this))
        return;
    switch (mScalarTag) {
    case Bool:
        out = boolValue();
        break;
    case Integer:
    case UnsignedInteger:
        out = mValue != 0;
        break;
    default:
        storeUnexpected(*this, out);
        break;
    }
}

template <>
void JsonNode::store<u16>(u16& out) const {
    storeInteger(*this, out);
}

template <>
void JsonNode::store<i32>(i32& out) const {
    storeInteger(*this, out);
}

template <>
void JsonNode::store<u32>(u32& out) const {
    storeInteger(*this, out);
}

template <>
void JsonNode::store<u64>(u64& out) const {
    storeInteger(*this, out);
}

template <>
void JsonNode::store<float>(float& out) const {
    if (isScalar() && mScalarTag == Double) {
        out = narrowToFloat(doubleValue());
        return;
    }
    storeFloating(*this, out);
}

template <>
void JsonNode::store<double>(double& out) const {
    storeFloating(*this, out);
}

template <>
void JsonNode::store<std::string>(std::string& out) const {
    if (!isStorableScalar(*this))
        return;
    if (mScalarTag == String)
        out = mString;
    else
        storeUnexpected(*this, out);
}

void JsonNode::storeBase64(void* buffer, size_t size) const {
    std::string text;
    store<std::string>(text);
    if (isBase64Text(text) && base64Decode(text, buffer, size))
        return;
    raiseError("Cannot decode string.", Runtime);
}

float JsonNode::asFloat() const {
    QV_CHECK_MSG(Double == mScalarTag, "Json::asFloat(): Value type mismatch.");
    return narrowToFloat(doubleValue());
}

} // namespace w4
