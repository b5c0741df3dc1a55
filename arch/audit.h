// Audit records: the AUDIT lines that record security-relevant actions (authentication,
// network-share access, sandbox mappings, wranglers, tokens, transfers). Each record has a
// fixed format and goes straight to the log writer as one queued piece:
//
//   <formatLogPrefix at AUDIT><record text>\n
//
// The formatters take small plain views that the callers fill from their own types. Fields
// that come from clients and peers (names, paths, messages, transfer ids) are escaped with
// auditEscape, so that a line feed or a control character in them cannot forge a record;
// our own fields (SID texts, token identifiers, numbers, action names) are written as they are.
// Tokens are named by tokenIdentifier, never by their text; passwords are never written.
//
// Every formatter does nothing unless the AUDIT bit is in sLogConfig.levelMask and a log
// writer is installed. Any thread may call them; each builds its line locally and the log
// writer's queue orders the records of different threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arch/types.h"

namespace w4 {

// The identifier of a shared or API token in logs and records: the first 12 lower-case hex
// digits of the SHA-256 of the token text. The one place that derives it.
std::string tokenIdentifier(std::string_view tokenText);
constexpr size_t TOKEN_IDENTIFIER_LENGTH = 12;

// Bytes below 0x20 and 0x7F as "\xHH" (upper-case hex), a backslash as "\\"; every other byte
// (UTF-8 included) as it is.
std::string auditEscape(std::string_view text);

// The actor of a record. `present` false is "no user".
struct AuditUser {
    bool present = false;
    bool isToken = false;        // authenticated by a shared or API token
    std::string tokenId;         // tokenIdentifier(token text) for a token user
    std::string name;            // account name (from outside)
    std::string sid;             // the SID text
};

// Parameters of a new shared or API token.
struct AuditTokenParameters {
    std::string path;            // from outside
    u64 limit = 0;               // 0: no limit
    bool hasExpiry = false;
    i64 expiryMicros = 0;        // microseconds since 1970
    bool hasPassword = false;    // only the fact; the password itself never comes here
};

struct AuditFileEntry {
    std::string path;            // UTF-8, from outside
    u64 size = 0;
};

// The manifest record a transfer or shared token is made from.
struct AuditFileList {
    bool present = false;        // false: no record
    u32 state = 0;               // the record's state word; 0 writes nothing
    u64 totalSize = 0;
    std::vector<AuditFileEntry> firstList;
    std::vector<AuditFileEntry> secondList;
};

struct AuditSandboxRoot {
    std::string name;
    std::string path;            // the root's path specification
};

struct AuditSandboxMapping {
    std::string userName;
    std::vector<AuditSandboxRoot> roots;   // in the mapping's order
};

struct AuditNetworkShare {
    std::string path;
    std::string user;
};

// A received manifest: its user, total size and destination paths.
struct AuditReceivedManifest {
    AuditUser user;
    u64 totalSize = 0;
    std::vector<AuditFileEntry> files;
    std::vector<std::string> emptyFiles;
    std::vector<std::string> emptyDirectories;
};

// "[<no user>]", "[<token id> -> <name>(<sid>)]" or "[<name>(<sid>)]".
std::string formatAuditActor(const AuditUser& user);
// "(<path>[, limit=<n>][, expiry='<%m-%d-%y %H:%M:%S local>'][, password])".
std::string formatTokenAuditParameters(const AuditTokenParameters& parameters);
// "" or "size: <n> bytes; [['<path>',<size>], ...]" over both lists.
std::string formatAuditFileList(const AuditFileList& list);

// True when a record would be written now.
bool isAuditEnabled();

void auditAuthentication(const AuditUser& user);
void auditNetworkShareAccess(const std::string& userName, const AuditNetworkShare& share,
                             bool succeeded, const std::string& message);
void auditSetSandboxMapping(const AuditUser& actor, const AuditSandboxMapping& mapping);
void auditDeleteSandboxMapping(const AuditUser& actor, const std::string& userName);
void auditAddWrangler(const AuditUser& actor, const std::string& name, bool isGroup);
void auditDeleteWrangler(const AuditUser& actor, const std::string& name, bool isGroup);
void auditCreateSharedToken(const AuditUser& actor, const AuditTokenParameters& parameters,
                            const AuditFileList& files);
void auditCreateAPIToken(const AuditUser& actor, const AuditTokenParameters& parameters);
// Takes the token text and writes its identifier.
void auditDeleteSharedToken(const AuditUser& actor, std::string_view tokenText);
void auditSendTransferCreated(const AuditUser& actor, const std::string& transferId,
                              const AuditFileList& files);
void auditSendTransferComplete();
void auditSendTransferFailed(const std::string& message);
void auditReceiveTransferStarted(const AuditReceivedManifest& manifest);
void auditReceiveTransferFailed(const std::string& message);
void auditSuccess(const std::string& action, const AuditUser& actor);
void auditFailure(const std::string& action, const AuditUser& actor);

} // namespace w4
