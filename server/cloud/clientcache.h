// The process-wide cache of S3 clients: one Client per distinct client configuration, shared by
// every listing, download and upload that uses it, and dropped a purge after its last user went.
//
// Clients are found by hashS3Settings, and each hash maps to a list of (settings, client): a
// hit compares every field the hash covers plus the proxy port, so two configurations that
// happen to share a hash never share a client. The bucket plays no part: roots on different
// buckets with equal settings share one client.
//
// Thread safety: everything here may be called from any thread. The cache's mutex guards the
// table and the purge candidates; a handle is a plain value (its reference count is atomic)
// and takes the mutex only when it lets go of a client that may have fallen out of use.
#pragma once

#include <memory>
#include <string>

#include "arch/types.h"
#include "server/cloud/s3client.h"
#include "server/framework/response.h"
#include "server/users/pathresolution.h"
#include "server/users/sandbox.h"

namespace vq::s3 {

// A client for one operation, or for the life of one upload's file. Copies share the client.
class ClientHandle {
public:
    ClientHandle() = default;
    ClientHandle(std::shared_ptr<const Client> c, u64 hash) : client(std::move(c)), configHash(hash) {}
    ClientHandle(const ClientHandle&) = default;
    ClientHandle(ClientHandle&& other) noexcept;
    ClientHandle& operator=(const ClientHandle& other);
    ClientHandle& operator=(ClientHandle&& other) noexcept;
    // Marks the client as a purge candidate when, once this handle let go, only the cache
    // holds it.
    ~ClientHandle();

    explicit operator bool() const { return client != nullptr; }
    const Client* operator->() const { return client.get(); }
    const Client& operator*() const { return *client; }

    std::shared_ptr<const Client> client;
    u64 configHash = 0;

private:
    void release();
};

class ClientCache {
public:
    // Never fails: builds the client when none is cached (under the mutex, so two threads
    // asking for one new configuration make one client). Bad settings show up as request errors.
    static ClientHandle get(const S3Settings& settings);

    // Destroys the clients that nobody but the cache holds among the purge candidates, then
    // forgets the candidates. Runs on the cloud pool every PURGE_INTERVAL_MS.
    static void purgeUnused();

    // Drops every client from the table; clients still held by handles live until their last
    // handle goes. The candidates are left alone.
    static void clear();

    // The user-agent text new clients send; set once by the S3 manager.
    static void setUserAgent(const std::string& text);
    static std::string userAgent();

    // For tests and diagnostics.
    static size_t clientCount();
    static size_t purgeCandidateCount();

    static constexpr u32 PURGE_INTERVAL_MS = 180000;
};

// 64-bit FNV-1a over the configuration texts in a fixed order, then the proxy port. The value
// lives only in memory.
u64 hashS3Settings(const S3Settings& settings);

// Fills a default configuration and empty credentials from a root's settings; a text setting
// applies only when it is not empty.
void applyS3Settings(const S3Settings& settings, ClientConfiguration& config,
                     Credentials& credentials);

// True when two settings need the same client: every field but the bucket.
bool sameClientSettings(const S3Settings& a, const S3Settings& b);

// The object key of a path resolved inside an S3 root: the path without its leading '/', "."
// meaning the top of the bucket and a trailing "/." cut to "/". Outside an S3 root: "No such
// file or directory: <path>", code 1.
vq::Outcome<std::string> objectKeyFor(const ResolvedPath& path);

} // namespace vq::s3
