// A scripted S3 endpoint on 127.0.0.1 for answers s3rver cannot give: listings in S3's own key
// order (an object before the keys below it), keys encoded with EncodingType url, empty pages
// marked truncated; errors under a 200. It answers each request with the next body of its
// script.
#pragma once

#include <string>
#include <vector>

#include "support/scriptedstore.h"

namespace qvtest {

// Answers the requests in turn with the bodies it was given (the last one again once they run
// out, so one body is a fixed answer), status 200, one request per connection, and keeps the
// request lines.
class ScriptedListing {
public:
    explicit ScriptedListing(const std::vector<std::string>& bodies) : mStore(answers(bodies)) {}

    std::string endpoint() const { return mStore.endpoint(); }
    std::vector<std::string> requestLines() const { return mStore.requestLines(); }

    // One ListObjectsV2 page of keys as given (already encoded), size 7 each. next empty: the
    // last page; "-": truncated without a token; else truncated with that token.
    static std::string page(const std::vector<std::string>& keys, const std::string& next)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>"
                          "<Name>bk</Name><EncodingType>url</EncodingType><IsTruncated>" +
                          std::string(next.empty() ? "false" : "true") + "</IsTruncated>";
        if (!next.empty() && next != "-")
            xml += "<NextContinuationToken>" + next + "</NextContinuationToken>";
        for (const auto& k : keys)
            xml += "<Contents><Key>" + k + "</Key><LastModified>2024-02-17T09:30:15.123Z"
                   "</LastModified><ETag>\"e\"</ETag><Size>7</Size></Contents>";
        return xml + "</ListBucketResult>";
    }

private:
    static std::vector<std::string> answers(const std::vector<std::string>& bodies)
    {
        std::vector<std::string> out;
        for (const std::string& body : bodies)
            out.push_back(ScriptedStore::answer(200, body));
        return out;
    }

    ScriptedStore mStore;
};

} // namespace qvtest
