/*
 * Loads and saves the two JSON state files, one for the server's settings and one for its keys,
 * and decides at start-up whether what was found is usable. The free functions work on bundles of
 * references into APIManager, so a load writes straight into the live object. At start a missing
 * file means new identity or keys, while an existing but unusable one refuses the start.
 * Encryption state comes up in a fixed order: key pair, table key, at-rest server key, save.
 * Members that other threads share are read and written under the mutex passed in the bundle.
 */
#include "server/api/apimanagerstate.h"

#include "server/api/apimanager.h"

#include <crypto++/randpool.h>

#include <boost/filesystem/path.hpp>

#include <cstring>
#include <exception>
#include <vector>

#include "arch/crypto.h"
#include "arch/jsonfile.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/secure/securekeys.h"
#include "server/users/atrest.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"

namespace vq {

namespace {

boost::filesystem::path statePath(const std::string& dir, const char* name) {
    return boost::filesystem::path(dir) / name;
}

// Lets the loader tell an absent optional key from one that is present but unreadable, on which
// the reader raises.
bool hasKey(const w4::JsonNode& node, const char* key) {
    return node.keys().count(key) != 0;
}

// The flag marks the address as one to keep: saveServerStateFile writes it only when the flag is
// set.
void storeExternal(const ServerStateRefs& state, const std::string& address) {
    w4::MutexLock lock(state.externalAddressMutex);
    state.externalAddress = address;
    state.externalAddressSet = true;
}

// Roots of the file's mapping are added to one set at launch; a root the launch gave under the
// same name wins.
[[nodiscard]] bool installSandboxMapping(const SandboxMapping& fromFile,
                                         const SandboxMappings::Table& current) {
    // Suppose the launch gave root a as X and the file has a as Y and b as Z. The result is a as X
    // and b as Z, with a logged error for a. A user the launch did not mention gets the file's
    // mapping whole.
    auto existing = current.find(fromFile.name);
    SandboxMapping merged;
    if (existing == current.end()) {
        merged = fromFile;
    } else {
        merged = existing->second;
        bool added = false;
        for (const auto& [rootName, spec] : fromFile.roots) {
            auto have = merged.roots.find(rootName);
            if (have == merged.roots.end()) {
                merged.roots.emplace(rootName, spec);
                added = true;
            } else if (!(have->second == spec)) {
                // An empty name stands for the system user, which changes the wording of the
                // message.
                const bool system = fromFile.name.empty();
                const std::string who = system ? std::string() : " " + fromFile.name;
                QV_LOG_ERROR("Loading server state: ignoring sandbox mapping \"%s\" for %suser%s "
                             "since a mapping already exists.",
                             rootName.c_str(), system ? "system " : "", who.c_str());
            }
        }
        // Nothing new to install, so the current mapping is left untouched. Conflicts alone do not
        // count as a failure.
        if (!added)
            return true;
    }
    std::string error;
    if (!SandboxMappings::set(merged, &error)) {
        QV_LOG_ERROR("Failed to set sandbox: %s", error.c_str());
        return false;
    }
    return true;
}

// Entries marked superuser are left out of the file. One entry can hold several names, and all of
// them are listed.
std::vector<std::string> savedWranglerNames(const Wranglers::Map& map) {
    std::vector<std::string> names;
    for (const auto& [sid, entry] : map) {
        if (entry.superuser)
            continue;
        names.insert(names.end(), entry.names.begin(), entry.names.end());
    }
    return names;
}

// The server uid is the one key that must be there. An Incomplete result makes startServerState
// refuse the start, though values applied before the failing key stay in place. The optional parts
// differ: bad bandwidth limits are logged and passed over, whereas unreadable sandbox mappings end
// the load.
u32 applyServerState(const ServerStateRefs& state, const w4::JsonNode& root) {
    if (!root.isMapping())
        return JsonFileResult_Incomplete;
    std::string uidText;
    if (!hasKey(root, "serverUID"))
        return JsonFileResult_Incomplete;
    root.get<std::string>("serverUID", uidText);
    // Parsed into a local array first, so a malformed uid leaves the live one unchanged.
    u8 uid[ServerUidBytes];
    if (!parseServerUid(uidText, uid))
        return JsonFileResult_Incomplete;
    std::memcpy(state.serverUid, uid, ServerUidBytes);

    // Limits locked at launch win over the file. Without a lock setLimits runs even when the file
    // has no limits, and then installs the defaults.
    if (state.rateBalancer && !state.rateBalancer->installed().locked) {
        BandwidthLimits limits;
        if (hasKey(root, "bandwidthLimits")) {
            // The lookup has said what it could not read; the rest of the record still counts.
            try {
                readBandwidthLimits(root["bandwidthLimits"], limits);
            } catch (const std::exception&) {
            }
        }
        std::string message;
        if (!state.rateBalancer->setLimits(limits, {}, &message))
            QV_LOG_ERROR("Failed to load bandwidth limits: %s", message.c_str());
    }

    if (hasKey(root, "sandboxMappings")) {
        SandboxMappings::Table fromFile;
        if (!SandboxMappings::parseAll(root["sandboxMappings"], fromFile)) {
            QV_LOG_ERROR("Failed to load server state file: %s",
                         "the sandbox mappings cannot be read.");
            return JsonFileResult_Incomplete;
        }
        QV_LOG_DEBUG_INFO("Loading persistent sandbox mappings ...");
        for (const auto& [userName, mapping] : fromFile) {
            // Copied afresh for every user, so each merge sees what the previous rounds have
            // installed.
            SandboxMappings::Table current;
            SandboxMappings::copy(current, false);
            SandboxMapping named = mapping;
            // The table key is the authoritative name; installSandboxMapping looks up and installs
            // under it.
            named.name = userName;
            if (!installSandboxMapping(named, current))
                return JsonFileResult_Incomplete;
        }
    }

    if (hasKey(root, "garbageCollect")) {
        // Without the bounds: on this raising tree an interval below a minute would stop the
        // start; it is clamped instead.
        readGarbageCollectRecord(root["garbageCollect"], state.gcIntervalSeconds,
                                 state.gcTimeLimitSeconds, false);
        // The clamped value is what startServerState writes back, so an out-of-range interval in
        // the file is corrected by the save that follows the load.
        clampGarbageCollectInterval(state.gcIntervalSeconds);
    }

    std::vector<std::string> names;
    if (root.get<std::vector<std::string>>("wranglerUsers", names))
        for (const std::string& name : names)
            (void)Wranglers::addUser(name);  // an account that no longer resolves is dropped
    // The vector is reused, so it is emptied to keep user names from being added as groups should
    // the second key be absent.
    names.clear();
    if (root.get<std::vector<std::string>>("wranglerGroups", names))
        for (const std::string& name : names)
            (void)Wranglers::addGroup(name);

    std::string address;
    if (root.get<std::string>("externalAddress", address))
        storeExternal(state, address);
    return JsonFileResult_Success;
}

} // namespace

// Both values are in-out. The two callers differ in declaredBounds: readGarbageCollectSettings
// passes true, while the state file load passes false and clamps the interval afterwards. The
// upper bound, 4294967295, is the largest u32.
void readGarbageCollectRecord(const w4::JsonNode& node, u32& intervalSeconds,
                              u32& timeLimitSeconds, bool declaredBounds) {
    const w4::JsonNode::Limits<u32> interval{kMinGarbageCollectIntervalSeconds, 4294967295u,
                                             !declaredBounds};
    const w4::JsonNode::Limits<u32> limit{0, 4294967295u, !declaredBounds};
    node.get<u32>("intervalSeconds", intervalSeconds, interval);
    node.get<u32>("timeLimitSeconds", timeLimitSeconds, limit);
}

// Counterpart of readGarbageCollectRecord: the key names must match there, since the state file
// written with them is read back at the next start.
void writeGarbageCollectRecord(w4::json::Writer& writer, u32 intervalSeconds,
                               u32 timeLimitSeconds) {
    writer << w4::json::StartObject << "intervalSeconds" << intervalSeconds << "timeLimitSeconds"
           << timeLimitSeconds << w4::json::EndObject;
}

// Returns true only when the value was changed. An interval of 5000000000 cannot occur in a u32,
// but one above the maximum is cut to it and one below the minimum is raised to it.
bool clampGarbageCollectInterval(u32& intervalSeconds) {
    u32 bounded = intervalSeconds;
    if (bounded < kMinGarbageCollectIntervalSeconds)
        bounded = kMinGarbageCollectIntervalSeconds;
    else if (bounded > kMaxGarbageCollectIntervalSeconds)
        bounded = kMaxGarbageCollectIntervalSeconds;
    if (bounded == intervalSeconds)
        return false;
    // Logged before the assignment below, while intervalSeconds still holds the rejected value.
    QV_LOG_WARNING("Garbage collection interval of %u seconds is out of range; using %u seconds.",
                   intervalSeconds, bounded);
    intervalSeconds = bounded;
    return true;
}

// Without a state directory the answer is NotFound, the same as for a missing file, so
// startServerState makes a uid for this run.
u32 loadServerStateFile(const ServerStateRefs& state) {
    if (state.stateDir.empty())
        return JsonFileResult_NotFound;
    // The reader raises on every key it cannot read, and on a syntax error.
    try {
        // Exceptions from the reader and from applyServerState both end in the catch below and
        // become Incomplete; none leaves this function.
        w4::JsonReader reader(true);
        const u32 read = readJsonFile(statePath(state.stateDir, kServerStateFileName), reader);
        if (read != JsonFileResult_Success)
            return read;
        return applyServerState(state, reader.root());
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to load server state file: %s", e.what());
        return JsonFileResult_Incomplete;
    }
}

// The document is built completely in memory and written in one call at the end. Optional parts
// are left out when empty or at their defaults, which the loader accepts; the uid and the garbage
// collection record are always written.
u32 saveServerStateFile(const ServerStateRefs& state) {
    if (state.stateDir.empty())
        return JsonFileResult_NotFound;
    w4::json::Writer w;
    w << w4::json::StartObject << "serverUID" << formatServerUid(state.serverUid);

    SandboxMappings::Table mappings;
    SandboxMappings::copy(mappings, true);
    if (!mappings.empty()) {
        w << "sandboxMappings";
        SandboxMappings::write(w, mappings, true);
    }

    if (state.rateBalancer) {
        // One snapshot serves both the lock test and the values, so they belong together. Locked
        // limits came from the launch configuration and are not saved, and default limits need no
        // entry.
        const RateBalancer::Installed installed = state.rateBalancer->installed();
        // Float fields compare with ==, so a NaN rate always counts as changed.
        if (!installed.locked && !(installed.limits == BandwidthLimits{})) {
            w << "bandwidthLimits";
            writeBandwidthLimits(w, installed.limits);
        }
    }

    w << "garbageCollect";
    writeGarbageCollectRecord(w, state.gcIntervalSeconds, state.gcTimeLimitSeconds);

    const Wranglers::Lists wranglers = Wranglers::snapshot();
    const std::vector<std::string> users = savedWranglerNames(wranglers.users);
    const std::vector<std::string> groups = savedWranglerNames(wranglers.groups);
    if (!users.empty())
        w << "wranglerUsers" << users;
    if (!groups.empty())
        w << "wranglerGroups" << groups;

    {
        // Covers just the address and its flag, so both are read as one consistent pair.
        w4::MutexLock lock(state.externalAddressMutex);
        if (state.externalAddressSet)
            w << "externalAddress" << state.externalAddress;
    }
    w << w4::json::EndObject;
    // An unbalanced document never reaches the file, so the previous one stays in place.
    if (!w.IsComplete())
        return JsonFileResult_Incomplete;
    return writeJsonFile(statePath(state.stateDir, kServerStateFileName), w);
}

// Everything is read into locals and checked before the lock is taken, so a failed load leaves the
// live keys and client list as they were.
u32 loadEncryptionStateFile(const EncryptionStateRefs& state) {
    if (state.stateDir.empty())
        return JsonFileResult_NotFound;
    try {
        w4::JsonReader reader(true);
        const u32 read =
            readJsonFile(statePath(state.stateDir, kEncryptionStateFileName), reader);
        if (read != JsonFileResult_Success)
            return read;
        const w4::JsonNode& root = reader.root();
        if (!root.isMapping())
            return JsonFileResult_Incomplete;

        std::string privateKey;
        root.get<std::string>("privateKey", privateKey);
        std::string atRestKey;
        const bool hasAtRestKey = root.get<std::string>("atRestPrivateKey", atRestKey);
        std::string publicKey;
        // The public key is not in the file: it is derived again from the private key, so the two
        // cannot disagree. The random pool must be seeded first, as parsing and deriving both use
        // it.
        if (!privateKey.empty()) {
            CryptoPP::RandomPool pool;
            IdentityPrivateKey key;
            u8 point[kPublicPointSize];
            if (!seedRandomPool(pool) || !parsePrivateKeyText(privateKey, key, pool, true) ||
                !derivePublicKey(point, key, pool))
                return JsonFileResult_Incomplete;
            publicKeyText(point, publicKey);
        } else if (!hasAtRestKey || atRestKey.empty()) {
            // Only a server without a key pair saves the file without one, and it always has
            // an at-rest key by then.
            return JsonFileResult_Incomplete;
        }

        std::set<std::string> clients;
        const bool hasClients = root.get<std::set<std::string>>("authorizedClients", clients);
        bool only = false;
        const bool hasOnly = root.get<bool>("onlyAuthorizedClientsAllowed", only);

        // All values are replaced under one lock, so no reader sees a new private key beside an
        // old public one. The optional keys overwrite only when the file has them.
        w4::MutexLock lock(state.mutex);
        state.privateKey = privateKey;
        state.publicKey = publicKey;
        if (hasAtRestKey)
            state.atRestPrivateKey = atRestKey;
        if (hasClients)
            state.authorizedClients = std::move(clients);
        if (hasOnly)
            state.onlyAuthorizedClientsAllowed = only;
        // Memory now matches the file, so the next save has nothing to write until something sets
        // the flag again.
        state.changed = false;
        return JsonFileResult_Success;
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to load encryption state file: %s", e.what());
        return JsonFileResult_Incomplete;
    }
}

// The mutex is held while the text is built and released before the disk write, so a slow disk
// does not hold up users of the keys.
u32 saveEncryptionStateFile(const EncryptionStateRefs& state) {
    if (state.stateDir.empty())
        return JsonFileResult_NotFound;
    w4::json::Writer w;
    {
        w4::MutexLock lock(state.mutex);
        // Unchanged state counts as a success without touching the file.
        if (!state.changed)
            return JsonFileResult_Success;
        w << w4::json::StartObject;
        // An empty key would make the next start refuse the file; without one the next start
        // with encryption makes a pair.
        if (!state.privateKey.empty())
            w << "privateKey" << state.privateKey;
        w << "atRestPrivateKey" << state.atRestPrivateKey << "authorizedClients"
          << w4::json::StartArray;
        for (const std::string& client : state.authorizedClients)
            w << client;
        w << w4::json::EndArray << "onlyAuthorizedClientsAllowed"
          << state.onlyAuthorizedClientsAllowed << w4::json::EndObject;
    }
    if (!w.IsComplete())
        return JsonFileResult_Incomplete;
    return writeJsonFile(statePath(state.stateDir, kEncryptionStateFileName), w);
}

// Returns false when the server must not start. On success the key pair, the table key and the
// at-rest server key are ready, unless encryptionAvailable was cleared, in which case the key pair
// is missing.
bool startEncryptionState(const EncryptionStateRefs& state, EncryptionStartup& startup) {
    const u32 loaded = loadEncryptionStateFile(state);
    if (loaded == JsonFileResult_InvalidPermissions) {
        QV_LOG_ERROR("Failed to load encryption state file: incorrect file permissions.");
        return false;
    }
    // NotFound is the normal first start. Any other failure stops here, because going on would
    // make new keys and save them over a file that exists.
    if (loaded != JsonFileResult_Success && loaded != JsonFileResult_NotFound) {
        QV_LOG_ERROR("Failed to load encryption state file.");
        return false;
    }

    // Runs only when the load brought no private key: on a first start, or for a file saved while
    // encryption was not available.
    if (startup.encryptionAvailable && state.privateKey.empty()) {
        QV_LOG_INFO("Generating public/private key pair...");
        CryptoPP::RandomPool pool;
        IdentityPrivateKey key;
        u8 point[kPublicPointSize];
        std::string privateText;
        if (seedRandomPool(pool) && generateKeyPair(key, point, pool) &&
            privateKeyText(key, privateText)) {
            std::string publicText;
            publicKeyText(point, publicText);
            w4::MutexLock lock(state.mutex);
            state.privateKey = std::move(privateText);
            state.publicKey = std::move(publicText);
            state.changed = true;
        } else {
            QV_LOG_ERROR("Failed to generate public/private key pair. Encryption is not "
                         "available.");
            // Without a key pair, receivers that require encryption stop the start; otherwise the
            // server goes on unencrypted and start() learns of it through this flag.
            if (startup.receiversRequireEncryption)
                return false;
            startup.encryptionAvailable = false;
        }
    }

    // Secrets already sealed need the same table key: a state that holds an at-rest key refuses
    // to start without its key file.
    const bool stateHasKey = !state.atRestPrivateKey.empty();
    std::string error;
    if (!startup.atRestKeyFile.empty() || !state.stateDir.empty()) {
        // A configured key file wins, even without a state directory; otherwise the default path
        // inside the state directory is used.
        const std::string path = startup.atRestKeyFile.empty()
                                     ? defaultAtRestKeyFilePath(state.stateDir)
                                     : startup.atRestKeyFile;
        if (!loadAtRestKeyFile(path, stateHasKey, &error)) {
            QV_LOG_ERROR("%s", error.c_str());
            return false;
        }
    } else {
        // Nothing is kept without a state directory: a key for this run only.
        u8 tableKey[AT_REST_KEY_SIZE];
        if (!systemRandomBytes(tableKey, sizeof tableKey)) {
            QV_LOG_ERROR("Failed to load encryption key.");
            return false;
        }
        // The local copy is wiped as soon as the key has been handed over.
        setAtRestTableKey(tableKey);
        secureWipe(tableKey, sizeof tableKey);
    }

    // Relies on the table key having been set up by one of the branches above. A new server key
    // sets changed, so that the save below writes it; a loaded key that is not accepted refuses
    // the start and is not replaced.
    if (!stateHasKey) {
        std::string text;
        if (!makeAtRestServerKey(&text)) {
            QV_LOG_ERROR("Failed to load encryption key.");
            return false;
        }
        w4::MutexLock lock(state.mutex);
        state.atRestPrivateKey = std::move(text);
        state.changed = true;
    } else if (!setAtRestServerKeyText(state.atRestPrivateKey)) {
        QV_LOG_ERROR("Failed to load encryption key.");
        return false;
    }

    (void)saveEncryptionStateFile(state);
    // The outcome of the save does not affect the start. New keys keep changed set, so
    // persistEncryptionState at shut-down writes them again.
    return true;
}

// Separates a missing state file, which gets a new uid, from one that exists but cannot be used,
// which stops the start so that the server does not silently take on another identity.
bool startServerState(const ServerStateRefs& state) {
    const u32 loaded = loadServerStateFile(state);
    if (loaded == JsonFileResult_InvalidPermissions) {
        QV_LOG_ERROR("Failed to load server state file: incorrect file permissions.");
        return false;
    }
    if (loaded == JsonFileResult_NotFound) {
        QV_LOG_INFO("Generating server UID...");
        makeServerUid(state.serverUid);
    } else if (loaded != JsonFileResult_Success) {
        QV_LOG_ERROR("Failed to load server state file.");
        return false;
    }
    (void)saveServerStateFile(state);
    // The save just above puts a newly made uid on disk right away, so the next start finds the
    // same one. Its failure does not stop the start.
    return true;
}

boost::filesystem::path serverStateFileName() { return kServerStateFileName; }
boost::filesystem::path encryptionStateFileName() { return kEncryptionStateFileName; }

void readGarbageCollectSettings(const w4::JsonNode& node,
                                APIManager::GarbageCollectSettings& settings) {
    // Passes true for the bounds, unlike the state file load, and does not clamp afterwards.
    readGarbageCollectRecord(node, settings.intervalSeconds, settings.timeLimitSeconds, true);
}

void writeGarbageCollectSettings(w4::json::Writer& writer,
                                 const APIManager::GarbageCollectSettings& settings) {
    writeGarbageCollectRecord(writer, settings.intervalSeconds, settings.timeLimitSeconds);
}

// The bundle refers to this object's members and owns none of them, so it must not outlive the
// manager. The balancer pointer is null until start() has created it; loading and saving then skip
// the bandwidth limits.
ServerStateRefs APIManager::serverStateRefs() {
    APIManager& m = *this;
    return ServerStateRefs{m.mConfig.persistentStateDir,       m.mServerUid.data(),
                           m.mGarbageCollectSettings.intervalSeconds,
                           m.mGarbageCollectSettings.timeLimitSeconds,
                           m.mExternalAddressMutex,            m.mExternalAddress,
                           m.mExternalAddressSet,              m.mRateBalancer.get()};
}

// Carries the mutex along with the fields it guards, so the free functions can lock for
// themselves. A caller must therefore not already hold mEncryptionStateMutex.
EncryptionStateRefs APIManager::encryptionStateRefs() {
    APIManager& m = *this;
    return EncryptionStateRefs{m.mConfig.persistentStateDir, m.mEncryptionStateMutex,
                               m.mPrivateKey,                m.mPublicKey,
                               m.mAtRestPrivateKey,          m.mAuthorizedClients,
                               m.mOnlyAuthorizedClientsAllowed, m.mEncryptionStateChanged};
}

JsonFileResult APIManager::loadServerState() {
    return static_cast<JsonFileResult>(loadServerStateFile(serverStateRefs()));
}

JsonFileResult APIManager::saveServerState() {
    return static_cast<JsonFileResult>(saveServerStateFile(serverStateRefs()));
}

JsonFileResult APIManager::loadEncryptionState() {
    return static_cast<JsonFileResult>(loadEncryptionStateFile(encryptionStateRefs()));
}

JsonFileResult APIManager::saveEncryptionState() {
    return static_cast<JsonFileResult>(saveEncryptionStateFile(encryptionStateRefs()));
}

// Returns a default result whether or not the save worked. shutDown() calls it once more after the
// serializer has stopped.
RequestHandlerResult APIManager::persistServerState() {
    (void)saveServerState();  // a failed save keeps the previous file and has logged why
    return RequestHandlerResult();
}

// Cheap to call when nothing changed, as the save checks the changed flag before building
// anything.
RequestHandlerResult APIManager::persistEncryptionState() {
    (void)saveEncryptionState();
    return RequestHandlerResult();
}

// Changes memory only; the flag makes the next server state save include the address, and the load
// at the next start brings it back over the configured one.
void APIManager::storeExternalAddress(const std::string& address) {
    w4::MutexLock lock(mExternalAddressMutex);
    mExternalAddress = address;
    mExternalAddressSet = true;
}

} // namespace vq
