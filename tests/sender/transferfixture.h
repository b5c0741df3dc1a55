// Set-up of the tests that build whole transfer records: at-rest keys, the process's own
// account logged on, source files in a temp dir cut into manifest sets the way the maker's
// simplest split does, and the records made from them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "server/manifests/manifest.h"
#include "server/sender/senderdestination.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferdata.h"
#include "server/users/atrest.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq::testsender {

inline const std::string kTransferId = "0123456789abcdef20000000000000a7";
inline const std::string kDestinationId = "00000000000000013000000000000002";

using testusers::setAtRestKeys;

// A source file: its name below the source folder, its size and its "ff" word.
struct SourceFile {
    std::string name;
    u64 size = 0;
    u32 flags = 0;
};

// The sets of a transfer, files in order, each set full (splitSize bytes) before the next
// begins, a file larger than the split size marked as split; the empty directories go into
// the first set after its files. `full` is the whole transfer for the completion pair.
struct Split {
    std::vector<ManifestSet> sets;
    ManifestSet full;
    u64 entryCount = 0;
};

inline Split splitSources(const std::string& sourceRoot, const std::vector<SourceFile>& files,
                          const std::vector<std::string>& emptyDirs, u64 splitSize) {
    Split split;
    split.full.type = 0;
    split.sets.emplace_back();
    split.sets.back().type = 0;
    u64 index = 0;
    for (const SourceFile& f : files) {
        const u32 flags = f.flags | (f.size > splitSize ? u32(Manifest::FileFlags_MultipartSplit) : 0u);
        const std::string source = sourceRoot + "/" + f.name;
        split.full.sources.push_back(source);
        split.full.destinations.push_back(f.name);
        split.full.sizes.push_back(f.size);
        split.full.times.push_back(1000 + index);
        split.full.flags.push_back(flags);
        split.full.indexes.push_back(index);
        split.full.size += f.size;
        u64 placed = 0;
        while (placed < f.size) {
            if (split.sets.back().size == splitSize) {
                split.sets.emplace_back();
                split.sets.back().type = 0;
                split.sets.back().offset = placed;
            }
            ManifestSet& set = split.sets.back();
            set.sources.push_back(source);
            set.destinations.push_back(f.name);
            set.sizes.push_back(f.size);
            set.times.push_back(1000 + index);
            set.flags.push_back(flags);
            set.indexes.push_back(index);
            const u64 take = std::min(splitSize - set.size, f.size - placed);
            set.size += take;
            placed += take;
        }
        ++index;
    }
    ManifestSet& first = split.sets.front();
    for (const std::string& d : emptyDirs) {
        first.emptyDirs.push_back(d);
        first.emptyDirTimes.push_back(0);
        first.flags.push_back(0);
        first.indexes.push_back(index);
        split.full.emptyDirs.push_back(d);
        split.full.emptyDirTimes.push_back(0);
        split.full.emptyDirFlags.push_back(0);
        split.full.emptyDirIndexes.push_back(index);
        ++index;
    }
    split.entryCount = index;
    return split;
}

class TransferFixture : public testusers::ProcessUserTest {
protected:
    void SetUp() override {
        setAtRestKeys(23);
        ProcessUserTest::SetUp();
    }
    void TearDown() override {
        ProcessUserTest::TearDown();
        wipeAtRestKeys();
    }

    // Writes the files (bytes 'a' + their index) and cuts them into sets.
    Split makeSources(const std::vector<SourceFile>& files, u64 splitSize,
                      const std::vector<std::string>& emptyDirs = {}) {
        for (size_t i = 0; i < files.size(); ++i)
            qvtest::writeFile(src + "/" + files[i].name, std::string(files[i].size, char('a' + i)));
        return splitSources(src, files, emptyDirs, splitSize);
    }

    ManifestOptions options() const {
        ManifestOptions o;
        o.destinationRoot = root + "/dst";
        o.transferId = kTransferId;
        o.partFiles = 1;
        o.overwriteMode = 3;
        o.creationTime = 1700000000000000;
        return o;
    }

    std::vector<ManifestPair> setPairs(const Split& split) const {
        std::vector<ManifestPair> pairs;
        const u32 count = u32(split.sets.size());
        for (u32 i = 0; i < count; ++i)
            pairs.push_back(writeSetManifests(split.sets[i], options(), i, count));
        return pairs;
    }

    ManifestPair completionPair(const Split& split) const {
        return writeCompletionManifests(split.full, u32(split.sets.size()), options());
    }

    // The manifests of a split as the source of transfer `id`, owned by the process's account.
    SenderDestination::TransferSource transferSource(const Split& split,
                                                     const std::string& id) const {
        ManifestOptions o = options();
        o.transferId = id;
        SenderDestination::TransferSource source;
        const u32 count = u32(split.sets.size());
        for (u32 i = 0; i < count; ++i)
            source.sets.push_back(writeSetManifests(split.sets[i], o, i, count));
        source.completion = writeCompletionManifests(split.full, count, o);
        source.fileCount = split.entryCount;
        source.user = user;
        return source;
    }

    TransferRequest request() const {
        TransferRequest r;
        r.transferId = kTransferId;
        r.destinationId = kDestinationId;
        r.manifestId = "m-1";
        r.destinationPath = root + "/dst";
        r.userName = user->getUserName();
        return r;
    }

    TransferData::Ptr makeRecord(std::unique_ptr<SubTransferHandler> handler, u64 fileCount,
                                 const TransferRequest& req) {
        return TransferData::Ptr(new TransferData(nullptr, kDestinationId, std::move(handler),
                                                  req, nullptr, fileCount, 2, user));
    }

};

} // namespace vq::testsender
