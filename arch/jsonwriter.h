// w4::json::Writer: produces every JSON text of the program. It is RapidJSON's PrettyWriter
// (indent of one blank, LF line ends) whose output stream is the writer itself, so the text
// accumulates in the writer's own buffer and is taken out at the end with getString().
//
//   w4::json::Writer w;
//   w << w4::json::StartObject << "name" << name << "ids" << ids << w4::json::EndObject;
//   send(w.getString(), w.getSize());
//
// Misuse (a value where a key is due, a second root value, ending the wrong container,
// taking the text with a container open) is reported as a failed check at ERROR (DEBUG) and
// the writer goes on; the text is what the calls produced. Ending a container when none is
// open is reported and ignored.
//
// Extension point: a program type T is written by a free function in T's namespace,
//   w4::json::Writer& operator<<(w4::json::Writer& writer, const T& value);
// found by argument-dependent lookup, so chains like `w << "key" << value` work.
//
// A writer belongs to one thread at a time and is neither copied nor moved (the stream
// pointer of its base refers to itself).
#pragma once

// RapidJSON is configured here, before any of its headers: every translation unit that sees
// RapidJSON must see the same settings, so include this header (never RapidJSON directly).
#if defined(RAPIDJSON_RAPIDJSON_H_) && !defined(QV_RAPIDJSON_CONFIGURED)
#error "include arch/jsonwriter.h before any RapidJSON header"
#endif
#define QV_RAPIDJSON_CONFIGURED 1

#include "arch/log.h"

// RapidJSON's internal checks go to the platform's check at ERROR (DEBUG) and the code goes on.
#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x)                                                                   \
    do {                                                                                      \
        if (!(x)) {                                                                           \
            if (::w4::logMessage(::w4::LogLevel_DebugError, __FILE__, __LINE__, nullptr, #x,  \
                                 nullptr))                                                    \
                ::w4::debugBreak();                                                           \
        }                                                                                     \
    } while (0)
#endif
// Whitespace is skipped 16 bytes at a time; those aligned loads may read past the end of the
// text within its last 16 bytes, which AddressSanitizer reports as an overflow and
// ThreadSanitizer as a race with whoever owns the bytes beyond. Sanitizer builds scan bytewise.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_BUILD 1
#endif
#endif
#if defined(QV_SANITIZER_BUILD)
#undef RAPIDJSON_SSE2
#undef RAPIDJSON_SSE42
#elif !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2 1
#endif

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <map>
#include <string>
#include <vector>

#include "arch/types.h"

namespace w4 {

class JsonNode;

namespace json {

// Structure tokens for operator<<. Values above SingleLineArrays are ignored.
enum Directive : u32 {
    Null = 0,             // the value null
    StartObject = 1,
    EndObject = 2,
    StartArray = 3,
    EndArray = 4,
    MultiLineArrays = 5,  // arrays begun from now on put one item per line (the default)
    SingleLineArrays = 6, // arrays begun from now on stay on one line: [1, 2, 3]
};

class Writer
    : public rapidjson::PrettyWriter<Writer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteDefaultFlags> {
public:
    using Base = rapidjson::PrettyWriter<Writer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                         rapidjson::CrtAllocator, rapidjson::kWriteDefaultFlags>;

    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Record writers write every "owner" value as "" while this is set: the answer to a token
    // user, who must not learn who shared with it.
    bool mOwnerHiding = false;

    // Output-stream interface of RapidJSON: the writer writes into itself.
    void Put(char c) { mBuffer.Put(c); }
    void Flush() {}
    void reserve(size_t count) { mBuffer.Reserve(count); }
    void putUnsafe(char c) { mBuffer.PutUnsafe(c); }

    // RapidJSON's value methods (Null, Bool, Int, Uint, Int64, Uint64, String, Key,
    // StartObject, StartArray) are used as they are; these add checks.
    bool EndObject(rapidjson::SizeType memberCount = 0);
    bool EndArray(rapidjson::SizeType memberCount = 0);
    // A NaN or an infinity has no JSON form: it is reported and written as null, so the text
    // stays valid JSON.
    bool Double(double d);

    Writer& operator<<(Directive directive);
    Writer& operator<<(bool value) { Bool(value); return *this; }
    Writer& operator<<(int value) { Int(value); return *this; }
    Writer& operator<<(unsigned value) { Uint(value); return *this; }
    Writer& operator<<(long value) { Int64(value); return *this; }
    Writer& operator<<(unsigned long value) { Uint64(value); return *this; }
    Writer& operator<<(long long value) { Int64(value); return *this; }
    Writer& operator<<(unsigned long long value) { Uint64(value); return *this; }
    Writer& operator<<(double value) { Double(value); return *this; }
    // A NUL-terminated text as a string (keys too).
    Writer& operator<<(const char* text) { String(text); return *this; }
    Writer& operator<<(const std::string& text);
    Writer& operator<<(const std::vector<std::string>& values);
    Writer& operator<<(const std::vector<u32>& values);
    Writer& operator<<(const std::map<std::string, std::string>& values);
    // The whole tree (see writeNode).
    Writer& operator<<(const JsonNode& node);

    // Writes another writer's finished text as the next value, byte for byte (its lines keep
    // their own indent). The other writer must hold exactly one complete value.
    void writeRawObject(const Writer& other);

    // The text written so far, NUL-terminated, valid until the next write or destruction.
    // An object or array still open is reported as a failed check.
    const char* getString() const;
    // Its length in bytes, without the NUL.
    size_t getSize() const { return mBuffer.GetSize(); }

    // The open object and array levels (0 once the root value is complete).
    size_t depth() const { return level_stack_.GetSize() / sizeof(Level); }

private:
    rapidjson::StringBuffer mBuffer;
};

// RapidJSON reserves room before writing a run of bytes; found by argument-dependent lookup.
inline void PutReserve(Writer& writer, size_t count) { writer.reserve(count); }
inline void PutUnsafe(Writer& writer, char c) { writer.putUnsafe(c); }

// Writes a tree: mappings with their keys in byte order, sequences in order, scalars by tag
// (Null and NotScalar as null). An Undefined node writes nothing.
void writeNode(Writer& writer, const JsonNode& node);

} // namespace json
} // namespace w4
