/*
 * Tests FileGZ, whose files hold gzip-compressed data while positions, seeks and lengths count
 * uncompressed bytes. Each test uses a temporary directory, and readAll opens a file, reads blocks
 * until isEof and closes it. Written data replaces the target only at close, with a .lock file
 * beside it meanwhile. Appending recompresses the old content into one member. Reading accepts
 * several concatenated members and throws FileException on truncated or corrupt data.
 */
#include "common/FileGZ.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "common/FileException.h"
#include "support/Gzip.h"
#include "support/TempDir.h"

namespace {

using UlmaroTest::exceptionOf;
using UlmaroTest::gzipped;
using UlmaroTest::pattern;

using Ulmaro::FileBase;
using Ulmaro::FileException;
using Ulmaro::FileGZ;
using UlmaroTest::TempDir;

constexpr uint16_t kRead = FileBase::ACCESS_READ;
// The mode these tests use to write a file anew, whether or not it exists.
constexpr uint16_t kReceive = 0x0E;

// Everything the file yields through read until isEof.
std::string readAll(const std::string& path, int64_t block = 1000) {
    FileGZ file(path);
    file.open(kRead);
    std::string all;
    // read returns how many bytes it gave, which can be fewer than block near the end, so the loop
    // appends only that many.
    std::vector<char> buffer(static_cast<size_t>(block));
    while (!file.isEof()) all.append(buffer.data(), static_cast<size_t>(file.read(buffer.data(), block)));
    file.close();
    return all;
}

class FileGZTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string path_ = dir_.file("data.in.gz");
};

TEST_F(FileGZTest, RoundTripsAcrossBufferSizes) {
    // Empty, single-byte, around-1024 and large contents are each written in one call and read
    // back with several block sizes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{200000}}) {
        const std::string content = pattern(size);
        {
            FileGZ file(path_);
            file.open(kReceive);
            file.writeText(content);
            // After writing, the position is the uncompressed length, and the writer stands at its
            // end.
            EXPECT_EQ(file.getPosition(), static_cast<int64_t>(size));
            EXPECT_TRUE(file.isEof());
            file.close();
        }
        // "\x1f\x8b" are the gzip magic bytes, so the data on disk is compressed.
        EXPECT_EQ(TempDir::read(path_).substr(0, 2), "\x1f\x8b");
        for (int64_t block : {int64_t{1}, int64_t{1000}, int64_t{65536}}) {
            // Byte-by-byte reading of the large content is skipped to keep the test short.
            if (block == 1 && size > 5000) continue;
            EXPECT_EQ(readAll(path_, block), content) << size << "/" << block;
        }
        FileGZ file(path_);
        file.open(kRead);
        std::string all;
        if (size > 0) {
            EXPECT_EQ(file.readBlock(all, static_cast<int64_t>(size)), true);
            EXPECT_EQ(all, content);
        }
        EXPECT_TRUE(file.isEof());
        char c = 0;
        // Once everything is read, a further read throws FL_EOF instead of returning 0.
        EXPECT_EQ(exceptionOf([&] { file.read(&c, 1); }).getCode(), FileException::FL_EOF);
    }
    // Only the target is left in the directory, so no lock or temporary file outlives close.
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in.gz"});
}

TEST_F(FileGZTest, ReadsLinesAndKeepsInnerCarriageReturns) {
    {
        FileGZ file(path_);
        file.open(kReceive);
        file.writeLine("first");
        file.writeLine("a\rb\r");
        file.writeText(std::string(3000, 'x') + "\n");
        file.writeText("last");
        file.close();
    }
    FileGZ file(path_);
    file.open(kRead);
    std::string line;
    // readLine drops the "\n" that writeLine adds and one "\r" before it, but keeps inner ones:
    // "a\rb\r" reads back as "a\rb". After "first" the position is 6, counting its newline.
    EXPECT_EQ(file.readLine(line), "first");
    EXPECT_EQ(file.getPosition(), 6);
    EXPECT_EQ(file.readLine(line), "a\rb");
    EXPECT_EQ(file.readLine(line), std::string(3000, 'x'));
    EXPECT_FALSE(file.isEof());
    // A last line without a newline is still returned, and only after it is isEof true.
    EXPECT_EQ(file.readLine(line), "last");
    EXPECT_TRUE(file.isEof());
    EXPECT_EQ(exceptionOf([&] { file.readLine(line); }).getCode(), FileException::FL_EOF);
}

TEST_F(FileGZTest, ReadsEveryMemberWhateverTheTrailerSays) {
    // The last member's trailer says 0 or 5 bytes; the file holds far more.
    const std::string first = pattern(50000);
    dir_.write("data.in.gz", gzipped(first) + gzipped("") + gzipped("tail\n"));
    // The empty middle member must not end reading, and the length comes from the data read, not
    // from the last member's trailer.
    EXPECT_EQ(readAll(path_), first + "tail\n");
    dir_.write("data.in.gz", gzipped(first) + gzipped(""));
    EXPECT_EQ(readAll(path_), first);

    FileGZ file(path_);
    file.open(kRead);
    // Origin 2 counts back from the end, so 10 from the end of 50000 bytes is 49990.
    EXPECT_EQ(file.seek(10, 2), 49990);
    std::string rest;
    EXPECT_TRUE(file.readBlock(rest, 10));
    EXPECT_EQ(rest, first.substr(49990));
}

TEST_F(FileGZTest, TruncatedOrCorruptFilesAreErrors) {
    const std::string content = pattern(100000);
    const std::string whole = gzipped(content);
    const std::string corrupt = whole.substr(0, 200) + std::string(50, '\x55') + whole.substr(250);
    // The three damaged forms are cut in half, short by the last six bytes, and 50 bytes
    // overwritten at offset 200. Both reading paths must throw; the readLine loop ends only by the
    // throw.
    for (const std::string& bytes : {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 6), corrupt}) {
        dir_.write("data.in.gz", bytes);
        EXPECT_THROW(readAll(path_), FileException);
        FileGZ file(path_);
        file.open(kRead);
        std::string line;
        EXPECT_THROW(
            while (true) file.readLine(line), FileException);
    }
}

TEST_F(FileGZTest, AppendRecompressesTheOldContent) {
    {
        FileGZ file(path_);
        file.open(kReceive);
        file.writeLine("one");
        file.close();
    }
    FileGZ file(path_);
    file.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND);
    // Opening to append starts at the old uncompressed length, 4 bytes for "one\n".
    EXPECT_EQ(file.getPosition(), 4);
    file.writeLine("two");
    file.close();
    EXPECT_EQ(readAll(path_), "one\ntwo\n");
    // One member: the trailer's size is the whole length.
    const std::string bytes = TempDir::read(path_);
    // A gzip trailer ends with the uncompressed length mod 2^32 in little-endian order. Its low
    // byte 8 is the length of "one\ntwo\n", so both writes landed in one member.
    EXPECT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 4]), 8u);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in.gz"});
}

TEST_F(FileGZTest, AppendToACorruptFileFailsAndKeepsIt) {
    const std::string whole = gzipped(pattern(5000));
    dir_.write("data.in.gz", whole.substr(0, whole.size() / 2));
    FileGZ file(path_);
    // The truncated data cannot be recompressed, so opening to append throws, leaves the object
    // closed and keeps the file byte for byte.
    EXPECT_THROW(file.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND), FileException);
    EXPECT_TRUE(file.isClosed());
    EXPECT_EQ(TempDir::read(path_), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in.gz"});
}

TEST_F(FileGZTest, RefusesReadingAndWritingTogether) {
    FileGZ file(path_);
    const FileException both = exceptionOf([&] { file.open(kRead | FileBase::ACCESS_WRITE); });
    EXPECT_EQ(both.getCode(), FileException::FL_ACCESS_COMB);
    // The extra text joins the path and the reason with a tab.
    EXPECT_EQ(both.getExtraText(), "Cannot open gzip file: " + path_ + "\tfor both reading and writing.");
    EXPECT_EQ(exceptionOf([&] { file.open(FileBase::ACCESS_UNSAFE); }).getCode(), FileException::FL_ACCESS_COMB);
    // Nothing has been written at path_ yet, so opening to read fails with FL_EXISTS_NOT.
    EXPECT_EQ(exceptionOf([&] { file.open(kRead); }).getCode(), FileException::FL_EXISTS_NOT);
}

TEST_F(FileGZTest, SeeksWithinTheUncompressedData) {
    dir_.write("data.in.gz", gzipped("0123456789"));
    FileGZ file(path_);
    file.open(kRead);
    std::string block;
    EXPECT_EQ(file.seek(3, 2), 7);
    EXPECT_TRUE(file.readBlock(block, 3));
    EXPECT_EQ(block, "789");
    // Origin 0 counts from the start and 1 from the current position. A seek below 0, or one whose
    // end offset exceeds the length, throws and keeps the position, which is why the next
    // readBlock reads "12" from 1.
    EXPECT_EQ(file.seek(2, 0), 2);
    EXPECT_EQ(file.seek(-1, 1), 1);
    EXPECT_EQ(exceptionOf([&] { file.seek(-5, 1); }).getExtraText(), "FileGZ seek underflow.");
    EXPECT_EQ(exceptionOf([&] { file.seek(11, 2); }).getExtraText(), "FileGZ seek overflow.");
    EXPECT_TRUE(file.readBlock(block, 2));
    EXPECT_EQ(block, "12");
    file.close();

    FileGZ writer(dir_.file("w.gz"));
    writer.open(kReceive);
    writer.writeText("abc");
    const FileException back = exceptionOf([&] { writer.seek(1, 0); });
    EXPECT_EQ(back.getCode(), FileException::FL_ERROR);
    EXPECT_EQ(back.getExtraText(), "FileGZ negative seek for FILE_WRITE.");
    // A writer only moves forward: from 3, a seek of 2 gives 5, and the gap is filled with zero
    // bytes.
    EXPECT_EQ(writer.seek(2, 1), 5);
    writer.writeText("z");
    writer.close();
    EXPECT_EQ(readAll(dir_.file("w.gz")), std::string("abc\0\0z", 6));
}

TEST_F(FileGZTest, WritesReplaceTheFileOnlyAtClose) {
    dir_.write("data.in.gz", gzipped("old"));
    {
        FileGZ file(path_);
        file.open(kReceive);
        file.writeText("new");
        EXPECT_TRUE(std::filesystem::exists(path_ + ".lock"));
        EXPECT_EQ(readAll(path_), "old");
        // discard drops the written data and the lock, keeping the old content.
        file.discard();
    }
    EXPECT_EQ(readAll(path_), "old");
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in.gz"});
    try {
        FileGZ file(path_);
        file.open(kReceive);
        file.writeText("half");
        // The file is destroyed while this exception unwinds, without close, and the old content
        // must survive.
        throw std::runtime_error("connection lost");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(readAll(path_), "old");
    {
        FileGZ file(path_);
        file.open(kReceive);
        file.writeText("new");
    }
    // Leaving the scope normally without close did replace the file.
    EXPECT_EQ(readAll(path_), "new");
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in.gz"});
}

}  // namespace
