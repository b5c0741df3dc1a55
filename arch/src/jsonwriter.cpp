/*
 * Puts checks in front of a RapidJSON pretty writer and adds stream operators for directives,
 * strings, containers and node trees. The operators and writeNode go through the checked calls, so
 * a misplaced end or a non-finite number is logged and can break into a debugger. Nesting is
 * tracked only by RapidJSON's level stack, which must be empty again when getString is called.
 * Callers open a container, write its values or its keys and values in turn, close it and then
 * read the text.
 */
#include "arch/jsonwriter.h"

#include <cmath>
#include <cstring>

#include "arch/jsonnode.h"
#include "arch/log.h"

namespace w4::json {

namespace {

// A failed check with RapidJSON's own expression text, reported where RapidJSON would.
void reportCheck(int line, const char* expression, const char* message = nullptr) {
    // The message travels through "%s" so that a percent sign in it is not read as a format.
    // Without a message, the null format leaves the text after the expression empty.
    bool breakNow = message
        ? logMessage(LogLevel_DebugError, __FILE__, line, nullptr, expression, "%s", message)
        : logMessage(LogLevel_DebugError, __FILE__, line, nullptr, expression, nullptr);
    // logMessage returns true only when the process should stop here and a tracer is attached to
    // take the trap.
    if (breakNow)
        debugBreak();
}

} // namespace

// Indents by one space per level in place of RapidJSON's default of four.
Writer::Writer() : Base(*this) { SetIndent(' ', 1); }

Writer::~Writer() = default;

bool Writer::EndObject(rapidjson::SizeType memberCount) {
    // The stack size is in bytes, so less than one Level means that no container is open.
    if (level_stack_.GetSize() < sizeof(Level)) {
        // Nothing is open: RapidJSON would pop below its stack.
        reportCheck(__LINE__, "Base::level_stack_.GetSize() >= sizeof(typename Base::Level)");
        return false;
    }
    // Keys and values are counted alike, so a finished object has an even count. After "a", 1, "b"
    // the count is 3, and 3 % 2 = 1 reports the key without a value. The object is still closed
    // afterwards.
    const Level* top = level_stack_.Top<Level>();
    if (!top->inArray && top->valueCount % 2 != 0)
        reportCheck(__LINE__,
                    "0 == Base::level_stack_.template Top<typename Base::Level>()->valueCount % 2");
    return Base::EndObject(memberCount);
}

// An array may hold any number of values, so there is no parity to check as in EndObject, only
// that a level is open.
bool Writer::EndArray(rapidjson::SizeType memberCount) {
    if (level_stack_.GetSize() < sizeof(Level)) {
        reportCheck(__LINE__, "Base::level_stack_.GetSize() >= sizeof(typename Base::Level)");
        return false;
    }
    return Base::EndArray(memberCount);
}

bool Writer::Double(double d) {
    if (!std::isfinite(d)) {
        // RapidJSON would write the separator and no value, leaving text that does not parse.
        reportCheck(__LINE__, "std::isfinite(d)",
                    "A NaN or infinite number has no JSON form; written as null.");
        // The null stands in for the number, so separators and the level's value count stay right
        // and a key before it keeps its pair. The false result still tells the caller that the
        // number was lost.
        Base::Null();
        return false;
    }
    return Base::Double(d);
}

// The labels need the json:: prefix because inside the class the methods of the same names hide
// the directives. The two format directives write nothing; they change the layout of what follows,
// so they belong before StartArray.
Writer& Writer::operator<<(Directive directive) {
    switch (directive) {
    case json::Null:
        Null();
        break;
    case json::StartObject:
        StartObject();
        break;
    case json::EndObject:
        EndObject();
        break;
    case json::StartArray:
        StartArray();
        break;
    case json::EndArray:
        EndArray();
        break;
    case json::MultiLineArrays:
        SetFormatOptions(rapidjson::kFormatDefault);
        break;
    case json::SingleLineArrays:
        SetFormatOptions(rapidjson::kFormatSingleLineArray);
        break;
    }
    return *this;
}

// The length is passed along, so a NUL inside the text is escaped and does not end the string.
Writer& Writer::operator<<(const std::string& text) {
    String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return *this;
}

Writer& Writer::operator<<(const std::vector<std::string>& values) {
    StartArray();
    for (const std::string& value : values)
        String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    EndArray();
    return *this;
}

Writer& Writer::operator<<(const std::vector<u32>& values) {
    StartArray();
    for (u32 value : values)
        Uint(value);
    EndArray();
    return *this;
}

// The map iterates in key order, so equal maps give equal text. Two entries write four strings,
// which keeps the count even for EndObject.
Writer& Writer::operator<<(const std::map<std::string, std::string>& values) {
    StartObject();
    for (const auto& [key, value] : values) {
        String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    EndObject();
    return *this;
}

Writer& Writer::operator<<(const JsonNode& node) {
    writeNode(*this, node);
    return *this;
}

// Inserts the other writer's finished text as one value. The bytes are copied unchanged, so inner
// lines keep the indentation they were written with, and no level is opened that would need an
// end.
void Writer::writeRawObject(const Writer& other) {
    // Copied first when embedding itself: growing the buffer would move the source.
    std::string self;
    const char* text = other.mBuffer.GetString();
    size_t size = other.mBuffer.GetSize();
    if (&other == this) {
        self.assign(text, size);
        text = self.data();
    }
    // Writes the separator and indentation and counts one value, as for a real object. Text and
    // size were taken before this, so a writer embedding itself does not pick up the new
    // separator.
    PrettyPrefix(rapidjson::kObjectType);
    if (size != 0)
        std::memcpy(mBuffer.Push(size), text, size);
}

// The pointer leads into the writer's own buffer, so it is good only until the next write or the
// writer's destruction.
const char* Writer::getString() const {
    QV_CHECK_MSG(0 == level_stack_.GetSize(),
                 "JSON document stack is not empty. Have you forgotten an EndObject or EndArray "
                 "directive?");
    return mBuffer.GetString();
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
void writeNode(Writer& writer, const JsonNode& node) {
    switch (node.type()) {
    case JsonNode::Mapping:
        writer.StartObject();
        for (const auto& [key, child] : node.keys()) {
            writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            writeNode(writer, *child);
        }
        writer.EndObject();
        break;
    case JsonNode::Sequence:
        writer.StartArray();
        for (const JsonNode* item : node.items())
            writeNode(writer, *item);
        writer.EndArray();
        break;
    case JsonNode::ScalarValue:
        // Signed and unsigned integers take separate calls to keep their full range:
        // 18446744073709551615 fits Uint64 but would turn into -1 as Int64.
        switch (node.scalarTag()) {
        case JsonNode::Bool:
            writer.Bool(node.boolValue());
            break;
        case JsonNode::Integer:
            writer.Int64(node.intValue());
            break;
        case JsonNode::UnsignedInteger:
            writer.Uint64(node.uintValue());
            break;
        case JsonNode::Double:
            // Goes through the checked override, so a NaN becomes null and the rest of the tree is
            // still written.
            writer.Double(node.doubleValue());
            break;
        case JsonNode::String:
            writer.String(node.string().data(),
                          static_cast<rapidjson::SizeType>(node.string().size()));
            break;
        default:
            writer.Null();
            break;
        }
        break;
    default:
        break; // Undefined: nothing at all
    }
}

} // namespace w4::json
