// The settings records that the server command fills from its options and hands to the API
// manager: ServerConfig for the server as a whole, ReceiverConfig for every receiver.
//
// Plain values, filled on the main thread before the server starts and copied by their users.
// Paths are UTF-8. Rate limits are kilobits per second; a negative value means no cap.
#pragma once

#include <string>
#include <vector>

#include "apisocket/src/hostandport.h"
#include "arch/types.h"
#include "server/files/filecreatelog.h"  // setLogFileCreates, logFileCreates

namespace vq {

struct ServerConfig {
    u32 revision = 0;
    std::string buildDate;
    std::string apiHost;
    u16 apiPort = 8886;
    bool apiAllowRemoteControl = false;
    std::string apiSslCertPath;
    std::string apiSslKeyPath;
    std::vector<HostAndPort> apiConnect;
    std::string persistentStateDir;  // canonical, or empty
    std::string triggerDir;          // canonical, or empty
    std::string atRestKeyFile;       // empty: at_rest.key in the persistent state directory
    std::string name;
    std::string externalAddress;
    u32 readDriver = 0;   // mem_map
    u32 writeDriver = 1;  // raw
    std::string websocketOriginKeyword;
    bool persistentDestinations = true;
    bool persistentTransfers = true;
    bool disableSharedTokens = false;
    bool disableApiTokens = false;
    bool disablePortMultiplex = false;
    std::string sendHost;
    std::string sendDefaultRelayHost;
    u16 sendDefaultRelayPort = 8887;
    std::vector<float> incomingRateLimits{-1.0f};
    float outgoingRateLimit = -1.0f;
    bool borrowIncomingRate = false;
    bool borrowOutgoingRate = false;
    u32 minCipher = 0;
    u32 maxBlocksPerTransfer = 0;  // 0: no limit
    u32 maxCloudConnections = 16;
    u32 maxCloudRetry = 6;
    std::string cloudCacheFile;
    u64 maxCloudCacheSize = 4294967296ull;
    u64 maxCloudCacheDownloadSize = 52428800ull;
    u64 maxCloudCacheUploadSize = 4242538496ull;
    u32 maxFileWriteThreads = 4;
    u64 maxFileWriteCacheSize = 4294967296ull;
};

struct ReceiverConfig {
    std::string recvHost;
    std::vector<u16> ports{8886};
    bool natTraversal = false;
    bool encryptionEnabled = true;
    u32 minCipher = 0;
    bool authRequired = true;
    bool preEstablishedRecvToken = false;
    std::string relayHost;
    u16 relayPort = 8887;
    bool relayMultiplex = true;
    bool allowDiscovery = true;
    bool lifetimeFlag = false;
};

} // namespace vq
