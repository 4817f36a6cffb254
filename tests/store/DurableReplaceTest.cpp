#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/ErrorText.h"
#include "store/DurableReplace.h"
#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::TempDir;

namespace {

// The new content is synced, closed, renamed and its directory synced, in
// that order; readers see the old content or the new, never half of one.
TEST(DurableReplaceTest, WritesSyncsRenamesAndSyncsTheDirectoryInThatOrder) {
    TempDir dir;
    dir.write("state.json", "old");
    FaultyFileSystem faults;
    std::vector<std::string> order;
    faults.watch([&](FileCall call, const std::vector<std::string>& paths, bool done) {
        if (done) return 0;
        const bool temporary = !paths.empty() && paths.front().find(".tmp-") != std::string::npos;
        switch (call) {
            case FileCall::Write: order.push_back("write"); break;
            case FileCall::Sync: order.push_back(temporary ? "sync file" : "sync directory"); break;
            case FileCall::Close: if (temporary) order.push_back("close"); break;
            case FileCall::Rename: order.push_back("rename"); break;
            default: break;
        }
        return 0;
    });
    DurableReplaceOptions options;
    options.permissions = 0600;
    DurableReplaceResult result;
    ASSERT_TRUE(durableReplace(dir.file("state.json"), "new", options, &result).ok());
    EXPECT_EQ(order, (std::vector<std::string>{"write", "sync file", "close", "rename", "sync directory"}));
    EXPECT_EQ(TempDir::read(dir.file("state.json")), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});
    EXPECT_TRUE(result.temporaryCreated);
    Platform::FileStatus now;
    ASSERT_EQ(Platform::currentFileSystem().pathStatus(dir.file("state.json"), false, now), 0);
    EXPECT_TRUE(now.isSameFile(result.written));
    EXPECT_EQ(now.permissions, 0600u);
}

// Any step that fails leaves the old content and no temporary file; a
// failed sync of the directory comes after the rename, so the new content
// is there but the call still fails. EINVAL is a sync the file system
// cannot do: done.
TEST(DurableReplaceTest, AFailedStepKeepsTheOldContentAndLeavesNoTemporaryFile) {
    struct Case {
        FileCall call;
        int error;
        int expected;
        const char* content;
    };
    const Case cases[] = {
        {FileCall::Open, EACCES, EACCES, "old"},     {FileCall::Write, ENOSPC, ENOSPC, "old"},
        {FileCall::Sync, EIO, EIO, "old"},           {FileCall::Close, EIO, EIO, "old"},
        {FileCall::Rename, EXDEV, EXDEV, "old"},     {FileCall::Sync, EINVAL, 0, "new"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("state.json", "old");
        FaultyFileSystem faults;
        faults.fail(c.call, c.error, c.call == FileCall::Open ? ".tmp-" : "");
        const Status status = durableReplace(dir.file("state.json"), "new", DurableReplaceOptions());
        EXPECT_EQ(status.errorNumber(), c.expected) << static_cast<int>(c.call) << " " << c.error;
        EXPECT_EQ(status.ok(), c.expected == 0) << static_cast<int>(c.call);
        if (!status.ok()) {
            EXPECT_TRUE(status.isIoError());
            EXPECT_EQ(status.message(), "cannot write " + dir.file("state.json") + ": " +
                                            Platform::errorDescription(c.expected));
        }
        EXPECT_EQ(TempDir::read(dir.file("state.json")), c.content) << static_cast<int>(c.call);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"}) << static_cast<int>(c.call);
    }
    // The directory's sync, after the rename.
    TempDir dir;
    dir.write("state.json", "old");
    FaultyFileSystem faults;
    faults.fail(FileCall::Sync, EIO, "", FaultyFileSystem::kForever, 1);
    EXPECT_EQ(durableReplace(dir.file("state.json"), "new", DurableReplaceOptions()).errorNumber(), EIO);
    EXPECT_EQ(TempDir::read(dir.file("state.json")), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});
}

// Without replace an existing file is kept; a fixed temporary name is used
// as given.
TEST(DurableReplaceTest, WithoutReplaceAnExistingFileStaysAndAFixedTemporaryNameIsUsed) {
    TempDir dir;
    dir.write("unit", "installed");
    DurableReplaceOptions options;
    options.replace = false;
    DurableReplaceResult result;
    EXPECT_EQ(durableReplace(dir.file("unit"), "mine", options, &result).errorNumber(), EEXIST);
    EXPECT_TRUE(result.temporaryCreated);
    EXPECT_EQ(TempDir::read(dir.file("unit")), "installed");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"unit"});

    FaultyFileSystem faults;
    options = DurableReplaceOptions();
    options.temporaryName = "unit.temp";
    dir.write("unit.temp", "left from before");
    EXPECT_TRUE(durableReplace(dir.file("unit"), "mine", options).ok());
    EXPECT_EQ(faults.count(FileCall::Open, "unit.temp"), 1);
    EXPECT_EQ(TempDir::read(dir.file("unit")), "mine");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"unit"});
}

}  // namespace
