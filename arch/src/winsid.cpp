/*
 * Turns Unix uids, gids and SID text into one binary SID form and back, and resolves accounts and
 * the process's own identity through NSS. The paths that fill a SID end in assign(), which writes
 * the byte vector; toString(), toUid() and toGid() decode it again through subAuthorities(), which
 * checks the layout first. Name and id lookups share one retry loop that enlarges the buffer for
 * the reentrant passwd and group calls. The identity functions collect raw gids, which
 * getTokenGroups() then turns into a set of SIDs, and the profile functions build on the passwd
 * entry of the effective user.
 */
#include "arch/winsid.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "arch/jsonwriter.h"

namespace w4 {

namespace {

// Well-known group and alias SIDs: the ones the system treats as groups although no NSS
// group stands behind them.
struct WellKnownGroup {
    const char* sid;
    const char* name;
};
// Entries are found by exact comparison with toString() output, so each sid here must be spelled
// as toString() writes it: capital S, decimal authority, no leading zeros.
const WellKnownGroup WELL_KNOWN_GROUPS[] = {
    {"S-1-1-0", "Everyone"},
    {"S-1-2-0", "LOCAL"},
    {"S-1-2-1", "CONSOLE LOGON"},
    {"S-1-3-0", "CREATOR OWNER"},
    {"S-1-3-1", "CREATOR GROUP"},
    {"S-1-3-4", "OWNER RIGHTS"},
    {"S-1-5-1", "DIALUP"},
    {"S-1-5-2", "NETWORK"},
    {"S-1-5-3", "BATCH"},
    {"S-1-5-4", "INTERACTIVE"},
    {"S-1-5-6", "SERVICE"},
    {"S-1-5-7", "ANONYMOUS LOGON"},
    {"S-1-5-9", "ENTERPRISE DOMAIN CONTROLLERS"},
    {"S-1-5-10", "SELF"},
    {"S-1-5-11", "Authenticated Users"},
    {"S-1-5-12", "RESTRICTED"},
    {"S-1-5-13", "TERMINAL SERVER USER"},
    {"S-1-5-14", "REMOTE INTERACTIVE LOGON"},
    {"S-1-5-15", "This Organization"},
    {"S-1-5-17", "IUSR"},
    {"S-1-5-18", "SYSTEM"},
    {"S-1-5-19", "LOCAL SERVICE"},
    {"S-1-5-20", "NETWORK SERVICE"},
    {"S-1-5-32-544", "Administrators"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
    {"S-1-5-32-547", "Power Users"},
    {"S-1-5-32-548", "Account Operators"},
    {"S-1-5-32-549", "Server Operators"},
    {"S-1-5-32-550", "Print Operators"},
    {"S-1-5-32-551", "Backup Operators"},
    {"S-1-5-32-552", "Replicator"},
    {"S-1-5-32-554", "Pre-Windows 2000 Compatible Access"},
    {"S-1-5-32-555", "Remote Desktop Users"},
    {"S-1-5-32-556", "Network Configuration Operators"},
    {"S-1-5-32-558", "Performance Monitor Users"},
    {"S-1-5-32-559", "Performance Log Users"},
    {"S-1-5-32-562", "Distributed COM Users"},
    {"S-1-5-32-568", "IIS_IUSRS"},
    {"S-1-5-32-569", "Cryptographic Operators"},
    {"S-1-5-32-573", "Event Log Readers"},
    {"S-1-5-32-578", "Hyper-V Administrators"},
    {"S-1-5-32-579", "Access Control Assistance Operators"},
    {"S-1-5-32-580", "Remote Management Users"},
    {"S-1-5-64-10", "NTLM Authentication"},
    {"S-1-5-64-14", "SChannel Authentication"},
    {"S-1-5-64-21", "Digest Authentication"},
    {"S-1-5-113", "Local account"},
    {"S-1-5-114", "Local account and member of Administrators group"},
    {"S-1-15-2-1", "ALL APPLICATION PACKAGES"},
};

// The authority field has six bytes; assign() stores just the low 48 bits, so the parsers refuse
// larger values instead of letting them be cut.
constexpr u64 MAX_AUTHORITY = (u64(1) << 48) - 1;

// NSS buffers: start at the size the system suggests and grow on ERANGE.
size_t initialBufferSize(int name) {
    long n = sysconf(name);
    // sysconf gives -1 when the system states no size, hence the fixed fallback.
    return n > 0 ? size_t(n) : 16384;
}

// Calls fn with a buffer that doubles for as long as fn returns ERANGE, and gives up once a buffer
// of 16 MiB or more was too small. True means only that the call succeeded: the reentrant NSS
// functions also return 0 for an entry that does not exist, so callers keep a separate found flag.
template <typename Fn>
[[nodiscard]] bool withGrowingBuffer(int sizeName, Fn&& fn) {
    std::vector<char> buffer(initialBufferSize(sizeName));
    for (;;) {
        int rc = fn(buffer.data(), buffer.size());
        if (rc == 0)
            return true;
        if (rc != ERANGE || buffer.size() >= (size_t(1) << 24))
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

// Either output may be null. Both are written only when an entry was found, so a caller must not
// read them after false.
[[nodiscard]] bool lookupPasswdByName(const std::string& name, uid_t* uid, gid_t* gid) {
    bool found = false;
    bool ok = withGrowingBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buf, size_t len) {
        struct passwd pw;
        struct passwd* result = nullptr;
        int rc = getpwnam_r(name.c_str(), &pw, buf, len, &result);
        if (rc == 0 && result) {
            found = true;
            if (uid)
                *uid = pw.pw_uid;
            if (gid)
                *gid = pw.pw_gid;
        }
        return rc;
    });
    return ok && found;
}

[[nodiscard]] bool lookupPasswdByUid(uid_t uid, std::string* name, std::string* home) {
    bool found = false;
    bool ok = withGrowingBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buf, size_t len) {
        struct passwd pw;
        struct passwd* result = nullptr;
        int rc = getpwuid_r(uid, &pw, buf, len, &result);
        if (rc == 0 && result) {
            found = true;
            // pw_name and pw_dir point into buf, which is gone once withGrowingBuffer returns, so
            // the strings are copied inside the callback.
            if (name)
                *name = pw.pw_name ? pw.pw_name : "";
            if (home)
                *home = pw.pw_dir ? pw.pw_dir : "";
        }
        return rc;
    });
    return ok && found;
}

[[nodiscard]] bool lookupGroupByName(const std::string& name, gid_t* gid) {
    bool found = false;
    bool ok = withGrowingBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buf, size_t len) {
        struct group gr;
        struct group* result = nullptr;
        int rc = getgrnam_r(name.c_str(), &gr, buf, len, &result);
        if (rc == 0 && result) {
            found = true;
            *gid = gr.gr_gid;
        }
        return rc;
    });
    return ok && found;
}

[[nodiscard]] bool lookupGroupByGid(gid_t gid, std::string* name) {
    bool found = false;
    bool ok = withGrowingBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buf, size_t len) {
        struct group gr;
        struct group* result = nullptr;
        int rc = getgrgid_r(gid, &gr, buf, len, &result);
        if (rc == 0 && result) {
            found = true;
            if (name)
                *name = gr.gr_name ? gr.gr_name : "";
        }
        return rc;
    });
    return ok && found;
}

// A decimal number of at most `max`, digits only.
[[nodiscard]] bool parseDecimal(const char*& p, u64 max, u64* out) {
    // At least one digit is required, which rejects an empty field such as the one between the
    // dashes in "S-1--5".
    if (*p < '0' || *p > '9')
        return false;
    u64 value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + u64(*p - '0');
        // Checking after each digit also prevents wraparound: value is at most max before the next
        // step, and with max below 2^48 value * 10 + 9 fits easily in a u64.
        if (value > max)
            return false;
        ++p;
    }
    *out = value;
    return true;
}

// Reads the digits after a "0x" that the caller has already skipped, in either case, and leaves p
// on the first character that is not a hex digit. No digits at all is a failure.
[[nodiscard]] bool parseHex(const char*& p, u64 max, u64* out) {
    u64 value = 0;
    const char* start = p;
    for (;; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            break;
        value = value * 16 + u64(digit);
        if (value > max)
            return false;
    }
    if (p == start)
        return false;
    *out = value;
    return true;
}

const WellKnownGroup* findWellKnown(const std::string& text) {
    for (const WellKnownGroup& g : WELL_KNOWN_GROUPS)
        if (text == g.sid)
            return &g;
    return nullptr;
}

} // namespace

WinSID::WinSID() : mData(std::make_shared<std::vector<u8>>()) {}

// Encodes into the vector shared with all copies of this value, so they change too. count must not
// exceed MAX_SUB_AUTHORITIES, or subAuthorities() will refuse the result. The authority is stored
// high byte first, the sub-authorities low byte first: uid 1000 becomes 01 02, 00 00 00 00 00 16,
// 01 00 00 00, E8 03 00 00.
void WinSID::assign(u64 authority, const u32* subs, u32 count) {
    std::vector<u8>& d = *mData;
    d.assign(HEADER_SIZE + 4 * size_t(count), 0);
    d[0] = REVISION;
    d[1] = u8(count);
    for (int i = 0; i < 6; ++i)
        d[2 + i] = u8(authority >> (8 * (5 - i)));
    for (u32 i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b)
            d[HEADER_SIZE + 4 * i + b] = u8(subs[i] >> (8 * b));
}

bool WinSID::subAuthorities(u64* authority, std::vector<u32>* subs) const {
    const std::vector<u8>& d = *mData;
    // The size test comes first because an empty SID has no bytes to index. The total must match
    // the count byte exactly, so two sub-authorities mean 16 bytes. On failure the outputs stay
    // untouched.
    if (d.size() < HEADER_SIZE || d[0] != REVISION || d[1] > MAX_SUB_AUTHORITIES ||
        d.size() != HEADER_SIZE + 4 * size_t(d[1]))
        return false;
    u64 a = 0;
    for (int i = 0; i < 6; ++i)
        a = (a << 8) | d[2 + i];
    *authority = a;
    subs->clear();
    for (u32 i = 0; i < d[1]; ++i) {
        u32 v = 0;
        for (int b = 3; b >= 0; --b)
            v = (v << 8) | d[HEADER_SIZE + 4 * i + b];
        subs->push_back(v);
    }
    return true;
}

WinSID WinSID::forUid(uid_t uid) {
    WinSID sid;
    u32 subs[2] = {UNIX_USER, u32(uid)};
    sid.assign(UNIX_AUTHORITY, subs, 2);
    return sid;
}

WinSID WinSID::forGid(gid_t gid) {
    WinSID sid;
    u32 subs[2] = {UNIX_GROUP, u32(gid)};
    sid.assign(UNIX_AUTHORITY, subs, 2);
    return sid;
}

bool WinSID::fromString(const std::string& text) {
    // Cleared before any check, so each failure below leaves the value empty rather than holding
    // its former SID.
    mData->clear();
    // The parser stops at the first NUL; text with an embedded one would otherwise be accepted on
    // its leading part alone.
    if (text.size() != std::strlen(text.c_str()))
        return false;
    const char* p = text.c_str();
    if ((p[0] != 'S' && p[0] != 's') || p[1] != '-')
        return false;
    p += 2;
    u64 revision = 0;
    if (!parseDecimal(p, 255, &revision) || revision != REVISION || *p != '-')
        return false;
    ++p;
    u64 authority = 0;
    // Hex is accepted for any authority, so "S-1-0x16-1-1000" yields the same bytes as
    // "S-1-22-1-1000".
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (!parseHex(p, MAX_AUTHORITY, &authority))
            return false;
    } else if (!parseDecimal(p, MAX_AUTHORITY, &authority)) {
        return false;
    }
    u32 subs[MAX_SUB_AUTHORITIES];
    u32 count = 0;
    while (*p == '-') {
        ++p;
        u64 value = 0;
        // The count is tested before the store below, so a sixteenth sub-authority fails instead
        // of running past subs. None at all is accepted: "S-1-5" gives just the 8-byte header.
        if (count == MAX_SUB_AUTHORITIES || !parseDecimal(p, 0xffffffffu, &value))
            return false;
        subs[count++] = u32(value);
    }
    if (*p != '\0')
        return false;
    assign(authority, subs, count);
    return true;
}

std::string WinSID::toString() const {
    u64 authority = 0;
    std::vector<u32> subs;
    if (!subAuthorities(&authority, &subs))
        return std::string();
    char buf[32];
    std::string text = "S-1-";
    // Authorities that fit 32 bits are written in decimal, larger ones as twelve hex digits: 2^32
    // becomes 0x000100000000. fromString() reads both forms.
    if (authority <= 0xffffffffu)
        snprintf(buf, sizeof buf, "%llu", (unsigned long long)authority);
    else
        snprintf(buf, sizeof buf, "0x%012llX", (unsigned long long)authority);
    text += buf;
    for (u32 s : subs) {
        snprintf(buf, sizeof buf, "-%u", s);
        text += buf;
    }
    return text;
}

bool WinSID::toUid(uid_t* uid) const {
    u64 authority = 0;
    std::vector<u32> subs;
    if (!subAuthorities(&authority, &subs) || authority != UNIX_AUTHORITY || subs.size() != 2 ||
        subs[0] != UNIX_USER)
        return false;
    *uid = uid_t(subs[1]);
    return true;
}

bool WinSID::toGid(gid_t* gid) const {
    u64 authority = 0;
    std::vector<u32> subs;
    if (!subAuthorities(&authority, &subs) || authority != UNIX_AUTHORITY || subs.size() != 2 ||
        subs[0] != UNIX_GROUP)
        return false;
    *gid = gid_t(subs[1]);
    return true;
}

bool WinSID::isGroup() const {
    if (empty())
        return false;
    gid_t gid;
    // For a Unix group SID the NSS answer is final. A Unix user SID falls through to the table,
    // which has no entry under authority 22, and so gives false.
    if (toGid(&gid))
        return lookupGroupByGid(gid, nullptr);
    return findWellKnown(toString()) != nullptr;
}

bool WinSID::accountName(std::string* name) const {
    uid_t uid;
    gid_t gid;
    if (toUid(&uid))
        return lookupPasswdByUid(uid, name, nullptr);
    if (toGid(&gid))
        return lookupGroupByGid(gid, name);
    // Reached only by SIDs that are neither Unix users nor Unix groups. An empty SID has empty
    // text and matches no entry. Here name must not be null, although the lookups above accept
    // that.
    if (const WellKnownGroup* g = findWellKnown(toString())) {
        *name = g->name;
        return true;
    }
    return false;
}

bool WinSID::fromCurrentUser() {
    u32 subs[2] = {UNIX_USER, u32(geteuid())};
    assign(UNIX_AUTHORITY, subs, 2);
    return true;
}

bool WinSID::fromUserName(const std::string& name, WinSID* out) {
    uid_t uid;
    // The lookup takes a C string, so a name with an embedded NUL would be resolved by the part
    // before it.
    if (name.empty() || name.find('\0') != std::string::npos ||
        !lookupPasswdByName(name, &uid, nullptr))
        return false;
    // Assigning replaces the vector pointer, so earlier copies of *out keep their old bytes,
    // unlike with fromString().
    if (out)
        *out = forUid(uid);
    return true;
}

bool WinSID::fromGroupName(const std::string& name, WinSID* out) {
    gid_t gid;
    if (name.empty() || name.find('\0') != std::string::npos || !lookupGroupByName(name, &gid))
        return false;
    if (out)
        *out = forGid(gid);
    return true;
}

bool WinSID::operator<(const WinSID& other) const {
    const std::vector<u8>& a = *mData;
    const std::vector<u8>& b = *other.mData;
    // With an empty side neither operand is the smaller, yet operator== still tells an empty SID
    // from a filled one.
    if (a.empty() || b.empty())
        return false;
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes from 0x80 up count as negative, so the order is not numeric: uid 128 sorts before
        // uid 1, since its byte 0x80 reads as -128. Sets of SIDs iterate in this order.
        i8 x = i8(a[i]);
        i8 y = i8(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

json::Writer& operator<<(json::Writer& writer, const WinSID& sid) {
    return writer << sid.toString();
}

template <>
void JsonNode::store<WinSID>(WinSID& out) const {
    std::string text;
    store<std::string>(text);
    // Empty text is refused before fromString() runs and leaves out as it was; text that fails to
    // parse leaves it cleared.
    if (text.empty() || !out.fromString(text))
        raiseError("Cannot decode string.", Runtime);
}

bool identityForUserName(const std::string& name, UnixIdentity* out) {
    uid_t uid;
    gid_t gid;
    if (name.empty() || name.find('\0') != std::string::npos ||
        !lookupPasswdByName(name, &uid, &gid))
        return false;
    std::vector<gid_t> groups(64);
    for (;;) {
        int n = int(groups.size());
        // A negative result means the array was too small, and n then normally holds the size
        // needed: with 100 groups the first pass fails at 64 and the second uses 100.
        if (getgrouplist(name.c_str(), gid, groups.data(), &n) >= 0) {
            groups.resize(size_t(n));
            break;
        }
        // Guarantees growth when n did not come back larger, so the loop always ends in success or
        // at the limit below.
        if (n <= int(groups.size()))
            n = int(groups.size()) * 2;
        if (n > 65536)
            return false;
        groups.resize(size_t(n));
    }
    out->uid = uid;
    out->gid = gid;
    out->groups = std::move(groups);
    return true;
}

bool processIdentity(UnixIdentity* out) {
    int n = getgroups(0, nullptr);
    if (n < 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // The list may have changed since the count was taken: a longer one makes this call fail, a
    // shorter one is trimmed by the resize.
    n = getgroups(n, groups.data());
    if (n < 0)
        return false;
    groups.resize(size_t(n));
    out->uid = geteuid();
    out->gid = getegid();
    out->groups = std::move(groups);
    return true;
}

bool getTokenGroups(const UnixIdentity& identity, std::set<WinSID>* out) {
    if (!out)
        return true;
    out->clear();
    // The primary gid may also appear in groups; the set keeps one SID for both.
    out->insert(WinSID::forGid(identity.gid));
    for (gid_t g : identity.groups)
        out->insert(WinSID::forGid(g));
    return true;
}

std::string currentUserName() {
    std::string name;
    if (!lookupPasswdByUid(geteuid(), &name, nullptr))
        return std::string();
    return name;
}

std::string userProfileDirectory() {
    std::string home;
    // The passwd entry takes precedence over HOME, which is used when the lookup fails or the
    // entry's directory is empty.
    if (lookupPasswdByUid(geteuid(), nullptr, &home) && !home.empty())
        return home;
    const char* env = getenv("HOME");
    return env ? std::string(env) : std::string();
}

std::string profileSubdirectory(const std::string& relative) {
    std::string base = userProfileDirectory();
    if (base.empty())
        return std::string();
    std::string path = base;
    if (!relative.empty()) {
        if (path.back() != '/')
            path += '/';
        size_t start = 0;
        // Leading slashes are dropped so that "/a/b" and "a/b" name the same directory below the
        // profile.
        while (start < relative.size() && relative[start] == '/')
            ++start;
        path += relative.substr(start);
    }
    // Create each missing component below the profile directory.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? path : std::string();
    // Starts past the base, so the profile directory itself is never created. With base "/home/u"
    // and relative "a/b", the prefixes made are "/home/u/a" at pos 9 and "/home/u/a/b" at pos 11,
    // parents first.
    for (size_t pos = base.size() + 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        // EEXIST covers components already there or just made by another process.
        if (prefix.empty() || ::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST)
            continue;
        return std::string();
    }
    // mkdir reports EEXIST for a plain file as well, so the final path is checked to be a
    // directory.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string();
    return path;
}

} // namespace w4
