/*
 * Formats security-relevant events as single-line audit records and queues them to the log writer.
 * Each audit function first asks isAuditEnabled, so nothing is formatted while auditing is off,
 * then builds its line between beginRecord, which writes the prefix, and endRecord, which adds the
 * newline and hands the text over. Names, paths and messages go through appendEscaped, so a line
 * break inside them cannot split a record. The format functions share the same writers but only
 * return the text. There is no state here beyond the log configuration and the writer.
 */
#include "arch/audit.h"

#include <ctime>
#include <sstream>

#include "arch/crypto.h"
#include "arch/hex.h"
#include "arch/log.h"
#include "arch/logwriter.h"

namespace w4 {

namespace {

const char HEX_UPPER[] = "0123456789ABCDEF";

// Control bytes become \xHH, so a newline (0x0A) is written as the four characters \x0A. The
// backslash is doubled so that a literal "\x0A" in the input stays distinguishable from an escaped
// newline. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
void appendEscaped(std::ostream& out, std::string_view text) {
    for (char ch : text) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // take them for control bytes and index HEX_UPPER out of range.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char buf[4] = {'\\', 'x', HEX_UPPER[c >> 4], HEX_UPPER[c & 15]};
            out.write(buf, 4);
        } else if (c == '\\') {
            out << "\\\\";
        } else {
            out.put(ch);
        }
    }
}

// Lets escaped text stand inside a chain of << operators. It holds only a view, so the text must
// outlive the expression.
struct Escaped {
    std::string_view text;
};
std::ostream& operator<<(std::ostream& out, const Escaped& e) {
    appendEscaped(out, e.text);
    return out;
}

// Gives "[name(sid)]", or "[tokenId -> name(sid)]" when the user acts through a token. An absent
// user is written as a fixed marker and its other fields are not read.
void writeActor(std::ostream& out, const AuditUser& user) {
    if (!user.present) {
        out << "[<no user>]";
        return;
    }
    out << '[';
    if (user.isToken)
        out << user.tokenId << " -> ";
    out << Escaped{user.name} << '(' << user.sid << ")]";
}

void writeEntry(std::ostream& out, const AuditFileEntry& entry) {
    out << "['" << Escaped{entry.path} << "'," << entry.size << ']';
}

// Optional parts appear only when set, as in "(/data, limit=5, password)"; a limit of 0 is left
// out. For a password only its presence is recorded.
void writeTokenParameters(std::ostream& out, const AuditTokenParameters& p) {
    out << '(' << Escaped{p.path};
    if (p.limit != 0)
        out << ", limit=" << p.limit;
    if (p.hasExpiry) {
        // Division truncates toward zero, so a negative time with a remainder is moved down one
        // second: -1500000 gives -1, then -2. The stamp is in local time and stays empty if the
        // conversion fails.
        i64 seconds = p.expiryMicros / 1000000;
        if (p.expiryMicros % 1000000 < 0)
            --seconds;
        std::time_t t = static_cast<std::time_t>(seconds);
        std::tm local{};
        char stamp[64] = {};
        if (localtime_r(&t, &local))
            std::strftime(stamp, sizeof stamp, "%m-%d-%y %H:%M:%S", &local);
        out << ", expiry='" << stamp << '\'';
    }
    if (p.hasPassword)
        out << ", password";
    out << ')';
}

// Both lists run into one bracket with a shared separator, for example "size: 30 bytes; [['a',10],
// ['b',20]]". The total is the caller's figure, not a sum made here. An absent list or state 0
// writes nothing.
void writeFileList(std::ostream& out, const AuditFileList& list) {
    if (!list.present || list.state == 0)
        return;
    out << "size: " << list.totalSize << " bytes; [";
    bool first = true;
    for (const auto* entries : {&list.firstList, &list.secondList}) {
        for (const AuditFileEntry& e : *entries) {
            if (!first)
                out << ", ";
            first = false;
            writeEntry(out, e);
        }
    }
    out << ']';
}

// Starts a record: the AUDIT prefix of the calling thread.
std::ostringstream beginRecord() {
    std::ostringstream out;
    formatLogPrefix(out, LogLevel_Audit);
    return out;
}

void endRecord(std::ostringstream& out) {
    out << '\n';
    // Without a writer (start-up, shut-down) there is no log to hold the record either.
    (void)LogWriter::queue(out.str());
}

} // namespace

// Names a token in the log by the start of its SHA-256 digest, so the token text itself is not
// written. Each digest byte gives two hex digits, hence the even length asserted below. If hashing
// fails, question marks of the same length stand in.
std::string tokenIdentifier(std::string_view tokenText) {
    u8 digest[vq::kSha256Size];
    if (!vq::sha256(digest, {{tokenText.data(), tokenText.size()}}))
        return std::string(TOKEN_IDENTIFIER_LENGTH, '?');
    static_assert(TOKEN_IDENTIFIER_LENGTH % 2 == 0 && TOKEN_IDENTIFIER_LENGTH / 2 <= sizeof digest);
    return hexLower(digest, TOKEN_IDENTIFIER_LENGTH / 2);
}

std::string auditEscape(std::string_view text) {
    std::ostringstream out;
    appendEscaped(out, text);
    return out.str();
}

std::string formatAuditActor(const AuditUser& user) {
    std::ostringstream out;
    writeActor(out, user);
    return out.str();
}

std::string formatTokenAuditParameters(const AuditTokenParameters& parameters) {
    std::ostringstream out;
    writeTokenParameters(out, parameters);
    return out.str();
}

std::string formatAuditFileList(const AuditFileList& list) {
    std::ostringstream out;
    writeFileList(out, list);
    return out.str();
}

// The writer may still go away between this check and the queueing; endRecord ignores that
// failure.
bool isAuditEnabled() {
    return (sLogConfig.levelMask & LogLevel_Audit) != 0 && LogWriter::isInstalled();
}

void auditAuthentication(const AuditUser& user) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, user);
    out << (user.present && user.isToken ? " auth token" : " auth");
    endRecord(out);
}

// The first bracket is the user name alone, not the name(sid) form of writeActor, because no
// AuditUser is passed in.
void auditNetworkShareAccess(const std::string& userName, const AuditNetworkShare& share,
                             bool succeeded, const std::string& message) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    out << '[' << Escaped{userName} << "] given access to network share ["
        << Escaped{share.path} << "] as user [" << Escaped{share.user} << "] "
        << (succeeded ? "succeeded: " : "failed: ") << Escaped{message};
    endRecord(out);
}

// The roots are written as 'name':'path' pairs in the order given, such as {'home':'/srv/h',
// 'tmp':'/tmp'}; no roots gives {}.
void auditSetSandboxMapping(const AuditUser& actor, const AuditSandboxMapping& mapping) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " setSandboxMapping ('" << Escaped{mapping.userName} << "', {";
    bool first = true;
    for (const AuditSandboxRoot& root : mapping.roots) {
        if (!first)
            out << ", ";
        first = false;
        out << '\'' << Escaped{root.name} << "':'" << Escaped{root.path} << '\'';
    }
    out << "})";
    endRecord(out);
}

void auditDeleteSandboxMapping(const AuditUser& actor, const std::string& userName) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " deleteSandboxMapping ('" << Escaped{userName} << "')";
    endRecord(out);
}

void auditAddWrangler(const AuditUser& actor, const std::string& name, bool isGroup) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " addWrangler ('" << Escaped{name} << "') [" << (isGroup ? "group" : "user") << ']';
    endRecord(out);
}

void auditDeleteWrangler(const AuditUser& actor, const std::string& name, bool isGroup) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " deleteWrangler ('" << Escaped{name} << "') [" << (isGroup ? "group" : "user")
        << ']';
    endRecord(out);
}

void auditCreateSharedToken(const AuditUser& actor, const AuditTokenParameters& parameters,
                            const AuditFileList& files) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " createSharedToken ";
    writeTokenParameters(out, parameters);
    out << ' ';
    writeFileList(out, files);
    endRecord(out);
}

void auditCreateAPIToken(const AuditUser& actor, const AuditTokenParameters& parameters) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " createAPIToken ";
    writeTokenParameters(out, parameters);
    endRecord(out);
}

// Takes the full token text but records only its tokenIdentifier.
void auditDeleteSharedToken(const AuditUser& actor, std::string_view tokenText) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " deleteSharedToken (" << tokenIdentifier(tokenText) << ')';
    endRecord(out);
}

void auditSendTransferCreated(const AuditUser& actor, const std::string& transferId,
                              const AuditFileList& files) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << " send transfer created (" << Escaped{transferId} << ") ";
    writeFileList(out, files);
    endRecord(out);
}

// This record carries no actor and no transfer id, only the common prefix; the two failure records
// for transfers add just their message.
void auditSendTransferComplete() {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    out << "send transfer complete";
    endRecord(out);
}

void auditSendTransferFailed(const std::string& message) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    out << "send transfer failed: " << Escaped{message};
    endRecord(out);
}

void auditReceiveTransferStarted(const AuditReceivedManifest& manifest) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, manifest.user);
    out << " recv transfer started; size: " << manifest.totalSize << " bytes; [";
    bool first = true;
    // One flag serves all three groups, so commas come out right even when the files group is
    // empty. Files appear as ['path',size], empty files and empty directories as a bare 'path', so
    // a reader cannot tell the last two apart.
    auto separate = [&] {
        if (!first)
            out << ", ";
        first = false;
    };
    for (const AuditFileEntry& e : manifest.files) {
        separate();
        writeEntry(out, e);
    }
    for (const std::string& p : manifest.emptyFiles) {
        separate();
        out << '\'' << Escaped{p} << '\'';
    }
    for (const std::string& p : manifest.emptyDirectories) {
        separate();
        out << '\'' << Escaped{p} << '\'';
    }
    out << ']';
    endRecord(out);
}

void auditReceiveTransferFailed(const std::string& message) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    out << "recv transfer failed: " << Escaped{message};
    endRecord(out);
}

// The action is free text placed after the actor: "login" gives "[name(sid)] login successful".
// auditFailure writes the same form ending in "fail".
void auditSuccess(const std::string& action, const AuditUser& actor) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << ' ' << Escaped{action} << " successful";
    endRecord(out);
}

void auditFailure(const std::string& action, const AuditUser& actor) {
    if (!isAuditEnabled())
        return;
    auto out = beginRecord();
    writeActor(out, actor);
    out << ' ' << Escaped{action} << " fail";
    endRecord(out);
}

} // namespace w4
