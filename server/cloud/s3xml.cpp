/*
 * Converts between S3's XML bodies and plain structs. Each parser loads the text into its own
 * pugixml document, checks the root element's name through rootOf and copies the wanted children
 * out, so results do not depend on the document afterwards. A parser returns false for malformed
 * XML or another root and leaves its output untouched; missing children simply become empty
 * strings or zero. The writers build a document and pass it to serialize.
 */
#include "server/cloud/s3xml.h"

#include <charconv>
#include <sstream>

#include <pugixml.hpp>

namespace vq::s3 {

namespace {

constexpr const char* S3_NAMESPACE = "http://s3.amazonaws.com/doc/2006-03-01/";

// Parses into doc and answers the root element when it has the given name.
pugi::xml_node rootOf(pugi::xml_document& doc, std::string_view xml, const char* name)
{
    // parse_default without entity-free escapes; pugixml never fetches external entities.
    const auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r)
        return {};
    pugi::xml_node root = doc.document_element();
    // The name check tells replies apart: an Error body given to another parser yields a null node
    // here and can then be tried with parseErrorBody. The node returned points into doc, which
    // must outlive it.
    if (std::string_view(root.name()) != name)
        return {};
    return root;
}

// A missing child gives pugixml's null node, whose value is "", so absent and empty elements look
// the same.
std::string text(const pugi::xml_node& node, const char* child)
{
    return node.child(child).child_value();
}

u64 number(const pugi::xml_node& node, const char* child)
{
    const std::string_view t = node.child(child).child_value();
    u64 v = 0;
    // from_chars leaves v at 0 when there is no leading digit or the number overflows, and stops
    // at the first other character.
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

// Reads n decimal digits at a fixed offset. ok is only ever cleared, so one flag can collect the
// outcome of several calls.
int digits(std::string_view t, size_t at, size_t n, bool& ok)
{
    int v = 0;
    if (at + n > t.size()) {
        ok = false;
        return 0;
    }
    for (size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            ok = false;
            return 0;
        }
        v = v * 10 + (t[i] - '0');
    }
    return v;
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
i64 daysFromCivil(i64 y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1, where plain division would give 0.
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080. 4 * 146097 + 135080 is
    // 719468, so the result is 0.
    return era * 146097 + static_cast<i64>(doe) - 719468;
}

std::string serialize(const pugi::xml_document& doc)
{
    std::ostringstream out;
    // save adds a declaration of its own only when the document has none, so the one made by the
    // writers is the one sent.
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

} // namespace

bool parseIsoTimeMs(std::string_view t, i64& out)
{
    bool ok = true;
    const int year = digits(t, 0, 4, ok), month = digits(t, 5, 2, ok), day = digits(t, 8, 2, ok);
    const int hour = digits(t, 11, 2, ok), minute = digits(t, 14, 2, ok), second = digits(t, 17, 2, ok);
    // ok is tested first: it guarantees 19 characters, which makes the separator reads below stay
    // in range. Second 60 is let through for leap seconds and counts into the next minute.
    if (!ok || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    int ms = 0;
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        // The scale runs 100, 10, 1, 0, so ".25" gives 250 ms and digits after the third add
        // nothing.
        int scale = 100;
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            ms += (t[i] - '0') * scale;
            scale /= 10;
        }
    }
    if (i >= t.size() || t[i] != 'Z')
        return false;
    // "2024-01-02T03:04:05.25Z" is day 19724 and gives 1704164645250. The day count is 64-bit,
    // which keeps the products from overflowing an int.
    out = ((daysFromCivil(year, unsigned(month), unsigned(day)) * 24 + hour) * 60 + minute) * 60000 +
          i64(second) * 1000 + ms;
    return true;
}

bool parseErrorBody(std::string_view xml, ErrorBody& out)
{
    pugi::xml_document doc;
    const pugi::xml_node root = rootOf(doc, xml, "Error");
    if (!root)
        return false;
    out.code = text(root, "Code");
    out.message = text(root, "Message");
    return true;
}

bool parseListObjectsV2(std::string_view xml, ListObjectsV2Result& out)
{
    pugi::xml_document doc;
    const pugi::xml_node root = rootOf(doc, xml, "ListBucketResult");
    if (!root)
        return false;
    // Cleared only once the root is accepted, so a reused result keeps no entries from an earlier
    // page. Keys are stored as received; encodingType tells the caller whether they need
    // urlDecode.
    out = {};
    out.prefix = text(root, "Prefix");
    out.delimiter = text(root, "Delimiter");
    out.encodingType = text(root, "EncodingType");
    out.isTruncated = std::string_view(root.child("IsTruncated").child_value()) == "true";
    out.keyCount = static_cast<u32>(number(root, "KeyCount"));
    out.continuationToken = text(root, "ContinuationToken");
    out.nextContinuationToken = text(root, "NextContinuationToken");
    for (pugi::xml_node c : root.children("Contents")) {
        ObjectSummary o;
        o.key = text(c, "Key");
        o.size = number(c, "Size");
        o.eTag = text(c, "ETag");
        // An unreadable or missing time becomes 0 and does not reject the listing.
        if (!parseIsoTimeMs(c.child("LastModified").child_value(), o.lastModifiedMs))
            o.lastModifiedMs = 0;
        out.contents.push_back(std::move(o));
    }
    for (pugi::xml_node p : root.children("CommonPrefixes"))
        out.commonPrefixes.push_back(text(p, "Prefix"));
    return true;
}

bool parseDeleteObjects(std::string_view xml, DeleteObjectsResult& out)
{
    pugi::xml_document doc;
    const pugi::xml_node root = rootOf(doc, xml, "DeleteResult");
    if (!root)
        return false;
    out = {};
    for (pugi::xml_node d : root.children("Deleted"))
        out.deleted.push_back(text(d, "Key"));
    // Failures of single keys arrive inside a well-formed reply, so true does not mean that every
    // key was deleted; errors has to be looked at as well.
    for (pugi::xml_node e : root.children("Error"))
        out.errors.push_back({text(e, "Key"), text(e, "Code"), text(e, "Message")});
    return true;
}

bool parseCreateMultipartUpload(std::string_view xml, CreateMultipartUploadResult& out)
{
    pugi::xml_document doc;
    const pugi::xml_node root = rootOf(doc, xml, "InitiateMultipartUploadResult");
    if (!root)
        return false;
    out = {text(root, "Bucket"), text(root, "Key"), text(root, "UploadId")};
    return true;
}

bool parseCompleteMultipartUpload(std::string_view xml, CompleteMultipartUploadResult& out)
{
    pugi::xml_document doc;
    const pugi::xml_node root = rootOf(doc, xml, "CompleteMultipartUploadResult");
    if (!root)
        return false;
    out = {text(root, "Location"), text(root, "Bucket"), text(root, "Key"), text(root, "ETag")};
    return true;
}

bool parseCopyResult(std::string_view xml, CopyResult& out)
{
    pugi::xml_document doc;
    pugi::xml_node root = rootOf(doc, xml, "CopyObjectResult");
    // Object and part copies differ only in the root name. The second try parses the text again
    // into the same document, which is fine because no node from the first is in use.
    if (!root)
        root = rootOf(doc, xml, "CopyPartResult");
    if (!root)
        return false;
    out = {};
    out.eTag = text(root, "ETag");
    if (!parseIsoTimeMs(root.child("LastModified").child_value(), out.lastModifiedMs))
        out.lastModifiedMs = 0;
    return true;
}

std::string writeDeleteObjects(const std::vector<std::string>& keys, bool quiet)
{
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("Delete");
    root.append_attribute("xmlns") = S3_NAMESPACE;
    // pugixml escapes markup characters when saving, so a key such as a&b can be passed raw.
    for (const std::string& key : keys)
        root.append_child("Object").append_child("Key").text().set(key.c_str());
    if (quiet)
        root.append_child("Quiet").text().set("true");
    return serialize(doc);
}

std::string writeCompleteMultipartUpload(const std::vector<CompletedPart>& parts)
{
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
    root.append_attribute("xmlns") = S3_NAMESPACE;
    // Parts are written in the order given. S3 wants ascending part numbers, so the caller has to
    // sort them.
    for (const CompletedPart& part : parts) {
        pugi::xml_node p = root.append_child("Part");
        p.append_child("ETag").text().set(part.eTag.c_str());
        p.append_child("PartNumber").text().set(part.partNumber);
    }
    return serialize(doc);
}

} // namespace vq::s3
