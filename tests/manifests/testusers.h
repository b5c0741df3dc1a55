// Process-account users for the manifest tests, logged on with an empty password.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "server/users/sandbox.h"
#include "server/users/user.h"

namespace vq::testusers {

// Sandboxed into the one directory `root`; an empty root: not sandboxed.
inline User::Ptr processUser(const std::string& root = std::string()) {
    RootPath confined;
    confined.path = root;
    User::Ptr u = User::makeProcessUser(confined);
    EXPECT_TRUE(u->authenticate(""));
    return u;
}

// One S3 root, bucket "bucket" under the key prefix "/prefix".
inline User::Ptr s3User() {
    User::Ptr u = User::makeProcessUser(RootPath());
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.path = "/prefix";
    spec.s3.bucketName = "bucket";
    u->getRoots().emplace("", SandboxRoot(spec));
    EXPECT_TRUE(u->authenticate(""));
    return u;
}

// One S3 root over the given store, under the key prefix keyPrefix ("" for the whole bucket).
inline User::Ptr s3User(const S3Settings& s3, const std::string& keyPrefix) {
    User::Ptr u = User::makeProcessUser(RootPath());
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.path = keyPrefix;
    spec.s3 = s3;
    u->getRoots().emplace("", SandboxRoot(spec));
    EXPECT_TRUE(u->authenticate(""));
    return u;
}

} // namespace vq::testusers
