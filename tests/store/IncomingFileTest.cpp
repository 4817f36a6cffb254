#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/FileException.h"
#include "store/IncomingFile.h"
#include "support/DataRecords.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/Gzip.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::TempDir;

namespace {

uint64_t sizeOf(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::file_size(path, ignored);
}

class IncomingFileTest : public ::testing::Test {
protected:
    // Receives the content into the file in blocks, as a transfer does.
    static void receive(IncomingFile& file, const std::string& content, size_t block) {
        const Status admitted = file.admit(content.size());
        ASSERT_TRUE(admitted.ok()) << admitted.toString();
        file.begin(UlmaroTest::isGzip(content));
        for (size_t at = 0; at < content.size(); at += block) {
            file.write(content.data() + at, std::min(block, content.size() - at));
        }
    }

    UlmaroTest::FakeClock clock_;
    TempDir dir_;
};

// Nothing is gathered: each block is on the disk once written, so a
// transfer that stalls holds no more than its own block.
TEST_F(IncomingFileTest, EachBlockGoesStraightToTheWorkingFile) {
    IncomingFile file(dir_.file("data.in"), Durability::Batch);
    file.open();
    EXPECT_EQ(file.blockBytes(), IncomingFile::kTransferBytes);
    ASSERT_TRUE(file.admit(3000).ok());
    file.begin(false);
    const std::string content = UlmaroTest::dataRecords(3000);
    for (size_t at = 0; at < content.size(); at += 1000) {
        file.write(content.data() + at, 1000);
        EXPECT_EQ(sizeOf(dir_.file("data.in.tmp")), at + 1000);
    }
    file.commit();
    EXPECT_EQ(TempDir::read(dir_.file("data.in")), content);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("data.in.tmp")));
}

// A plain stream to a ".gz" target is compressed by a state sized for the
// announced size, never larger than the bound, and its output goes out as
// it fills a block; a gzip stream is stored as it came.
TEST_F(IncomingFileTest, CompressionHoldsAStateSizedForTheFileAndBounded) {
    const size_t sizes[] = {0, 300, 4096, 1u << 20};
    size_t smallest = 0;
    for (const size_t size : sizes) {
        const std::string target = dir_.file("data-" + std::to_string(size) + ".in.gz");
        IncomingFile file(target, Durability::Batch);
        file.open();
        // Block and state together stay within one transfer's memory.
        EXPECT_EQ(file.blockBytes() + IncomingFile::kCompressorBytes, IncomingFile::kTransferBytes);
        const std::string content = UlmaroTest::dataRecords(size);
        receive(file, content, file.blockBytes());
        EXPECT_GT(file.compressionMemory(), 0u) << size;
        EXPECT_LE(file.compressionMemory(), IncomingFile::kCompressorBytes) << size;
        if (size == 300) smallest = file.compressionMemory();
        if (size == (1u << 20)) {
            EXPECT_LT(smallest, file.compressionMemory());
            // Written while it arrives, not at the end.
            EXPECT_GT(sizeOf(target + ".tmp"), 0u);
        }
        file.commit();
        EXPECT_TRUE(UlmaroTest::isGzip(TempDir::read(target))) << size;
        EXPECT_EQ(UlmaroTest::contentOf(target), content) << size;
    }
    const std::string packed = UlmaroTest::gzipped(UlmaroTest::dataRecords(5000));
    IncomingFile file(dir_.file("sent.in.gz"), Durability::Batch);
    file.open();
    receive(file, packed, 4096);
    EXPECT_EQ(file.compressionMemory(), 0u);
    file.commit();
    EXPECT_EQ(TempDir::read(dir_.file("sent.in.gz")), packed);
}

// A taken name asks the namer for another, which is a file name in the
// directory the file was opened in: a name with a directory in it is never
// followed, whatever appeared meanwhile.
TEST_F(IncomingFileTest, ANamersNameIsAFileNameInTheDirectoryOfTheFirst) {
    dir_.write("in/a.in.tmp", "someone else's");
    dir_.write("in/b.in", "taken");
    std::filesystem::create_directories(dir_.file("in/archiver"));
    std::vector<std::string> names = {"b.in", "c.in"};
    size_t next = 0;
    IncomingFile file(dir_.file("in/a.in"), Durability::File, [&] { return names.at(next++); });
    // a.in.tmp is taken: b.in.tmp is made.
    file.open();
    receive(file, "content", 4096);
    // b.in is taken at the rename: c.in.
    file.commit();
    EXPECT_EQ(file.getTarget(), dir_.file("in/c.in"));
    EXPECT_EQ(TempDir::read(dir_.file("in/c.in")), "content");
    EXPECT_EQ(TempDir::read(dir_.file("in/b.in")), "taken");

    for (const char* name : {"archiver/d.in", "../d.in", "", ".."}) {
        IncomingFile other(dir_.file("in/a.in"), Durability::File, [&] { return std::string(name); });
        EXPECT_EQ(UlmaroTest::thrownCode<FileException>([&] { other.open(); }), FileException::FL_CANNOT_OPEN)
            << name;
    }
    EXPECT_EQ(dir_.names("in/archiver"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir_.file("d.in.tmp")));
}

// Each step of putting the file in place that fails refuses it with its
// code and leaves nothing under either name; a failed sync of the
// directory after the rename removes the new file too.
TEST_F(IncomingFileTest, AFailedStepOfTheCommitLeavesNothing) {
    struct Case {
        FileCall call;
        Durability durability;
        int32_t code;
    };
    const Case cases[] = {
        {FileCall::Write, Durability::File, FileException::FL_WRITE},
        {FileCall::Sync, Durability::File, FileException::FL_FLUSH},
        {FileCall::Close, Durability::File, FileException::FL_CANNOT_CLOSE},
        {FileCall::Rename, Durability::File, FileException::FL_RENAME},
        {FileCall::SyncFileSystem, Durability::Batch, FileException::FL_FLUSH},
    };
    int n = 0;
    for (const Case& c : cases) {
        FaultyFileSystem faults;
        faults.fail(c.call, EIO);
        const std::string name = "f" + std::to_string(n++) + ".in";
        IncomingFile file(dir_.file(name), c.durability, [] { return std::string("other.in"); });
        file.open();
        EXPECT_EQ(UlmaroTest::thrownCode<FileException>([&] {
                      receive(file, "content", 4096);
                      file.commit();
                  }),
                  c.code)
            << static_cast<int>(c.call);
        EXPECT_EQ(dir_.names(), std::vector<std::string>{}) << static_cast<int>(c.call);
    }
}

// A sync the file system cannot do (EINVAL) counts as done.
TEST_F(IncomingFileTest, ASyncAnsweredEinvalStillStoresTheFile) {
    for (const Durability durability : {Durability::File, Durability::Batch}) {
        FaultyFileSystem faults;
        faults.fail(FileCall::Sync, EINVAL);
        faults.fail(FileCall::SyncFileSystem, EINVAL);
        IncomingFile file(dir_.file("e.in"), durability);
        file.open();
        receive(file, "content", 4096);
        file.commit();
        EXPECT_EQ(TempDir::read(dir_.file("e.in")), "content");
    }
}

// Without an upload store, a size must leave the default reserve free.
TEST_F(IncomingFileTest, WithoutAStoreASizeMustLeaveTheDefaultReserve) {
    FaultyFileSystem faults;
    faults.setFreeSpace(IncomingFile::kDefaultReserve + 100);
    IncomingFile file(dir_.file("r.in"), Durability::Batch);
    file.open();
    EXPECT_TRUE(file.admit(99).ok());
    const Status refused = file.admit(100);
    EXPECT_TRUE(refused.isIoError());
    EXPECT_EQ(refused.message(), "100 bytes announced, " + std::to_string(IncomingFile::kDefaultReserve + 100) +
                           " bytes free, " + std::to_string(IncomingFile::kDefaultReserve) + " to be left");
}

}  // namespace
