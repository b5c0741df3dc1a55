// Set-up of the tests that move a sender's blocks into a receiving file manager: a trigger
// manager, users logged on as the process's own account with no superusers, and a source
// folder in a temp dir.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "server/events/triggermanager.h"
#include "server/files/filemanager.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq::testfiles {


class ReceiverTest : public testusers::ProcessUserTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        ProcessUserTest::SetUp();
    }
    void TearDown() override
    {
        ProcessUserTest::TearDown();
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
    }

    // Blocks [first, last) of `from` into `to` as the receiver accepts them, each tried again
    // while its file is not created or the cloud cache is full; the first failure ends it.
    // releaseEvery > 0: the files are released after every that many blocks, as the receiver
    // does between bursts.
    static StreamStatus copyBlocks(DataStream& from, ReceiverFileManager& to, u64 first = 0,
                                   u64 last = ~u64(0), u64 releaseEvery = 0)
    {
        u8 block[DataStream::BLOCK_SIZE];
        for (u64 b = first; b < std::min<u64>(last, from.blockCount()); ++b) {
            u32 length = 0;
            StreamStatus status = from.readBlock(u32(b), block, &length, false);
            if (!status.ok())
                return status;
            if (!qvtest::eventually([&] { return to.canAcceptData(); }))
                return StreamStatus(StreamError_NotReady, "never ready");
            for (;;) {
                status = to.writeBlock(u32(b), block);
                if (status.code != StreamError_CreationPending &&
                    status.code != StreamError_CacheFull)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!status.ok())
                return status;
            if (releaseEvery > 0 && (b + 1) % releaseEvery == 0)
                to.releaseFiles();
        }
        return StreamStatus();
    }

    // The receiver transfer's release once its data is complete.
    static void releaseWhenComplete(ReceiverFileManager& receiver)
    {
        CreateFilesTask& task = receiver.createFilesTask();
        const u64 units = task.finalizeCount() + (task.triggersEnabled() ? 1 : 0);
        if (units > 0)
            task.releaseFinalization(units - 1);
    }

};

} // namespace vq::testfiles
