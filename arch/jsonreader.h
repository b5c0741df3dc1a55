// w4::JsonReader: parses JSON text into a tree of w4::JsonNode with RapidJSON's SAX reader
// (default flags: one root value, no comments, no trailing commas, no NaN or Infinity).
//
// The reader owns every node it builds in one pool; the nodes are destroyed together with the
// reader, so a tree is valid exactly as long as its reader. Copy a subtree (JsonNode's copy
// constructor) or convert it into program values to keep it longer.
//
// With throwOnError every node carries the throw flag, a syntax error reported by parse() is
// thrown as std::runtime_error ("rapidjson: <text>") and a duplicate key as
// w4::JsonRuntimeError; without it a duplicate key is logged and the last value wins.
//
// Usual use:
//   w4::JsonReader reader(true);
//   try {
//       if (!reader.parse(text, 1)) ...;
//       reader.root().getRequired("name", name);
//   } catch (const std::exception& e) { ... }
//
// A value limit (setMaxValues) bounds the nodes of one parse: every object, array and scalar
// counts one, and the parse fails as a syntax error at the first value past it. Texts from the
// network set it; by default there is none.
//
// A reader and its tree belong to one thread at a time.
#pragma once

#include <boost/pool/object_pool.hpp>

#include <string>

#include "arch/jsonnode.h"

namespace w4 {

class JsonReader {
public:
    explicit JsonReader(bool throwOnError);
    ~JsonReader();
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // Parses the text up to its first NUL byte. True when RapidJSON reported no error. With
    // reportErrors 1 a syntax error is logged at ERROR as "rapidjson: " + RapidJSON's English
    // text, and thrown with the throw flag; with 0 it only yields false. A root completed
    // before a later error stays the root.
    [[nodiscard]] bool parse(const std::string& text, int reportErrors = 1);

    // The root of the last parse, or JsonNode::sEmptyRoot() when there is none.
    JsonNode& root() const;
    // The root pointer itself, null until a parse has completed a root value.
    JsonNode* rootPointer() const { return mRoot; }

    // The most values one parse may build; 0 for no limit (the default).
    void setMaxValues(u64 maxValues) { mMaxValues = maxValues; }
    u64 maxValues() const { return mMaxValues; }

    bool throwOnError() const { return mThrowOnError; }
    // Sets the policy of the next parse (its nodes and its syntax errors); trees already
    // built keep the policy they were built with.
    void setThrowOnError(bool throwOnError) { mThrowOnError = throwOnError; }

private:
    JsonNode* mRoot = nullptr;
    bool mThrowOnError;
    u64 mMaxValues = 0;
    boost::object_pool<JsonNode> mPool;
};

} // namespace w4
