// SigV4 signing and the percent-encoding of keys, against botocore's S3 signer and Python's
// quote: keys with blanks, '+', '%', UTF-8 and reserved characters, query strings with
// continuation tokens and empty values, a session token and blanks to collapse in a header.
#include <gtest/gtest.h>

#include <map>

#include "server/cloud/s3signer.h"
#include "tests/support/testsupport.h"

namespace {

using vq::s3::HeaderList;
using vq::s3::SigningInput;

// Checks the signer by having botocore work out the same requests and comparing the intermediate
// texts as well as the signature. A case is turned into a SigningInput for our code and into JSON
// for Python, both built from the same header list and encoded path. The JSON travels as hex, and
// the answers return as hex under the case's name plus a suffix. All cases are gathered first, so
// one Python run serves them, and a second loop compares. The remaining tests use fixed expected
// values and need no Python.
std::string jsonText(const std::string& s)
{
    std::string out = "\"";
    // The bytes are taken as unsigned so that UTF-8 bytes are not negative and mistaken for
    // control characters; they are copied as they are, since JSON text may hold UTF-8.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// An array of pairs keeps the order of the list and repeated names, which a JSON object would not
// do reliably. The size test leaves out the comma before the first pair, and an empty list gives
// "[]".
std::string jsonPairs(const HeaderList& list)
{
    std::string out = "[";
    for (const auto& [k, v] : list)
        out += (out.size() > 1 ? "," : "") + std::string("[") + jsonText(k) + "," + jsonText(v) + "]";
    return out + "]";
}

struct Case {
    std::string name;
    std::string method;
    std::string key;     // object key; the path is /bucket/<encoded key>
    // Names and values stand here unencoded; both signers encode them on their own.
    HeaderList query;
    HeaderList extraHeaders;
    // When empty, no token header is added and Python gets None as the token.
    std::string token;
    std::string region;
};

const char* const PRELUDE = R"(
import json
from urllib.parse import quote
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
)";

// The script calls botocore's separate steps and not add_auth, which would take the time from the
// clock. The date is therefore set in the request's context and the headers arrive complete.
const char* const SCRIPT = R"(
for name, raw in I.items():
    c = json.loads(raw.decode())
    # Every answer starts with '=' so that an empty text still makes a hex field.
    out(name + '.path', b'=' + quote(c['key'], safe='/~').encode())
    req = AWSRequest(method=c['method'], url='http://' + c['host'] + c['path'],
                     params=[tuple(p) for p in c['query']], headers=dict(c['headers']))
    req.context['timestamp'] = c['date']
    auth = S3SigV4Auth(Credentials(c['ak'], c['sk'], c['token'] or None), 's3', c['region'])
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    out(name + '.cr', b'=' + cr.encode())
    out(name + '.sts', b'=' + sts.encode())
    out(name + '.sig', b'=' + auth.signature(sts, req).encode())
)";

TEST(S3Signer, MatchesBotocore) {
    const std::string host = "127.0.0.1:4568";
    const std::string date = "20240217T093015Z";
    const std::string ak = "AKIDEXAMPLE";
    const std::string sk = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    // A literal "%41" in a key must become "%2541" and not be read as 'A'. The empty value of
    // "uploads" must still be signed as "uploads=", and "  two   blanks  " must be signed as "two
    // blanks".
    const std::vector<Case> cases = {
        {"get", "GET", "dir a/b+c%41/\xc3\xbc ber.txt", {}, {{"Range", "bytes=0-5242879"}}, "", "us-east-1"},
        {"reserved", "PUT", "a?b#c&d=e;f:g@h$i,j'k(l)m*n!o~p", {}, {{"Content-Type", "binary/octet-stream"}}, "", "eu-west-2"},
        {"list", "GET", "", {{"list-type", "2"}, {"prefix", "a b+/\xc3\xbc%"}, {"delimiter", "/"},
          {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}, {"encoding-type", "url"}},
         {}, "", "us-east-1"},
        {"uploads", "POST", "big/file.bin", {{"uploads", ""}}, {{"Content-Type", "binary/octet-stream"}},
         "FwoGZXIvYXdzEBYaDH+/token==", "us-west-2"},
        {"part", "PUT", "big/file.bin", {{"partNumber", "7"}, {"uploadId", "VXBsb2FkIElE+/=="}},
         {{"X-Amz-Copy-Source", "/bucket/src%20key%2Bx"}, {"X-Amz-Meta-Note", "  two   blanks  "}}, "", "ap-south-1"},
    };

    // Both maps are keyed by the case name, so names have to be unique.
    std::map<std::string, std::string> in;
    std::map<std::string, SigningInput> inputs;
    for (const Case& c : cases) {
        SigningInput s;
        s.method = c.method;
        // An empty key gives "/bucket" without a trailing slash. The path is encoded once, here,
        // and S3 signing uses it unchanged; for Python this also keeps a '?' or '#' in the key
        // from splitting the URL.
        s.path = "/bucket" + (c.key.empty() ? std::string() : "/" + vq::s3::uriEncode(c.key, true));
        s.query = c.query;
        s.region = c.region;
        s.amzDate = date;
        // The content hash header stands in for the payload hash in the canonical request, so no
        // body is needed.
        s.headers = {{"Host", host}, {"X-Amz-Date", date}, {"X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"}};
        for (const auto& h : c.extraHeaders)
            s.headers.push_back(h);
        if (!c.token.empty())
            s.headers.emplace_back("X-Amz-Security-Token", c.token);
        inputs[c.name] = s;
        const std::string json = "{\"method\":" + jsonText(c.method) + ",\"host\":" + jsonText(host) +
                                 ",\"path\":" + jsonText(s.path) + ",\"key\":" + jsonText(c.key) +
                                 ",\"query\":" + jsonPairs(c.query) + ",\"headers\":" + jsonPairs(s.headers) +
                                 ",\"date\":" + jsonText(date) + ",\"ak\":" + jsonText(ak) +
                                 ",\"sk\":" + jsonText(sk) + ",\"token\":" + jsonText(c.token) +
                                 ",\"region\":" + jsonText(c.region) + "}";
        in[c.name] = qvtest::hex(reinterpret_cast<const u8*>(json.data()), json.size());
    }

    const auto answers = qvtest::runPythonOnHexLines(PRELUDE, SCRIPT, in);
    auto text = [&](const std::string& name) {
        const auto it = answers.find(name);
        // A lost answer yields a text that fails the comparison readably, and the empty check
        // below keeps the iterator from passing the end when stripping the leading '='.
        if (it == answers.end())
            return std::string("<missing>");
        const auto bytes = qvtest::unhex(it->second);
        return std::string(bytes.begin() + (bytes.empty() ? 0 : 1), bytes.end());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vq::s3::uriEncode(c.key, true), text(c.name + ".path"));
        const auto sig = vq::s3::signV4(inputs[c.name], sk);
        // The canonical request is hashed into the string to sign, which is in turn signed, so the
        // first mismatch shows the step that differs.
        EXPECT_EQ(sig.canonicalRequest, text(c.name + ".cr"));
        EXPECT_EQ(sig.stringToSign, text(c.name + ".sts"));
        EXPECT_EQ(sig.signature, text(c.name + ".sig"));
    }
}

TEST(S3Signer, UrlDecode) {
    // Escapes are read in either case of hex digits. A '%' without two hex digits after it stays,
    // and decoding goes on behind it, so "%zz%41" gives "%zzA".
    const std::pair<std::string, std::string> rows[] = {
        {"a+b", "a b"},
        {"a%2Bb%2bc", "a+b+c"},
        {"%C3%BC", "\xc3\xbc"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"", ""},
    };
    for (const auto& [encoded, decoded] : rows)
        EXPECT_EQ(vq::s3::urlDecode(encoded), decoded) << encoded;
}

TEST(S3Signer, AuthorizationHeaderAndDate) {
    EXPECT_EQ(vq::s3::amzDateOf(1708162215), "20240217T093015Z");
    SigningInput s;
    s.method = "GET";
    s.path = "/b/k";
    s.region = "us-east-1";
    s.amzDate = "20240217T093015Z";
    s.headers = {{"Host", "h"}, {"X-Amz-Date", s.amzDate}};
    const auto sig = vq::s3::signV4(s, "secret");
    // The scope takes the day, 20240217, from the front of amzDate, and the signed names are
    // lower-cased and joined with ';'. The signature is copied from sig, as this checks the layout
    // of the value.
    EXPECT_EQ(vq::s3::authorizationValue(sig, "AK", s),
              "AWS4-HMAC-SHA256 Credential=AK/20240217/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-date, Signature=" + sig.signature);
}

} // namespace
