// Process-account users for the manifest tests, logged on with an empty password, and the
// fixture that gives each test a fresh user state.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "server/users/sandbox.h"
#include "server/users/superusers.h"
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

// No superusers or sandbox mappings left by another test, users initialised plainly, and the
// thread able to impersonate. A derived fixture calls these first in its own SetUp and last in
// its own TearDown.
class UserStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        User::initialize("", {}, {});
        resetThreadImpersonationName();
    }
    void TearDown() override {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
    }
};

} // namespace vq::testusers
