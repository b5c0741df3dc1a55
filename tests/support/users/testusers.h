// Process-account users for the tests, logged on with an empty password, the fixture that
// gives each test a fresh user state, and the one that adds such a user and a temp tree.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "server/users/atrest.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/testsupport.h"

namespace vq::testusers {

// Fixed at-rest keys made from one byte, so that sealed texts are the same in every run; the
// test wipes them (wipeAtRestKeys) when it ends.
inline void setAtRestKeys(u8 fill) {
    u8 key[AT_REST_KEY_SIZE];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<u8>(fill + i);
    setAtRestTableKey(key);
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<u8>(fill * 3 + i * 7 + 1);
    setAtRestServerKey(key);
}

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

// The process's own account logged on (not sandboxed) and a temp dir with an empty "src"
// folder: root is the temp dir's canonical path. The thread's impersonation is reverted after
// each test.
class ProcessUserTest : public UserStateTest {
protected:
    void SetUp() override {
        UserStateTest::SetUp();
        user = processUser();
        root = boost::filesystem::canonical(tmp.path()).string();
        src = root + "/src";
        boost::filesystem::create_directories(src);
    }
    void TearDown() override {
        (void)revertThreadImpersonation();
        UserStateTest::TearDown();
    }

    qvtest::TempDir tmp;
    User::Ptr user;
    std::string root;
    std::string src;
};

} // namespace vq::testusers
