/*
 * Exercises BasicFile, which opens a path in a numbered mode and reads it in blocks or lines
 * through a read-ahead. It also writes, seeks and reports its position. A failing call returns
 * false (or an empty line) and leaves a code for getError, and the tests check those codes.
 * TempDir supplies real files, pattern supplies their content, and FaultyFileSystem makes a chosen
 * file call fail with a given errno.
 */
#include "common/BasicFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "FileTestSupport.h"
#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

namespace {

using UlmaroTest::pattern;

using Ulmaro::BasicFile;
using UlmaroTest::TempDir;

TEST(BasicFileTest, ReadsBlocksAcrossBufferSizes) {
    TempDir dir;
    // The sizes 1023, 1024 and 1025 sit on both sides of 1024, and 70000 spans many reads. The
    // steps run from 1 byte up to more than 1024. For size 0, isEof must already be true after
    // open, or readBlock would have to return an empty block.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{70000}}) {
        const std::string content = pattern(size);
        const std::string path = dir.write("f" + std::to_string(size), content);
        for (int64_t step : {int64_t{1}, int64_t{7}, int64_t{1024}, int64_t{5000}}) {
            BasicFile file;
            ASSERT_TRUE(file.open(path, BasicFile::MODE_READ));
            std::string all;
            std::string block;
            // isEof turns true as soon as the last byte has been handed out, so the loop never
            // makes an empty final read. For example, 1025 bytes read with step 1024 take exactly
            // two reads: 1024 bytes, then 1.
            while (!file.isEof()) {
                ASSERT_TRUE(file.readBlock(block, step));
                ASSERT_FALSE(block.empty());
                all += block;
            }
            EXPECT_EQ(all, content) << size << "/" << step;
            EXPECT_EQ(file.getPosition(), static_cast<int64_t>(size));
        }
    }
}

TEST(BasicFileTest, ReadsLinesWithoutCarriageReturns) {
    TempDir dir;
    std::string longLine;
    for (int i = 0; i < 3000; ++i) longLine.push_back(static_cast<char>('a' + i % 26));
    // A carriage return is dropped wherever it stands, not only before a newline, so "a\rb\r\n"
    // reads as "ab". The last line has no newline; it still comes back, and only then does isEof
    // turn true.
    const std::string path = dir.write("lines", "a\rb\r\n\n" + longLine + "\nlast");
    BasicFile file;
    ASSERT_TRUE(file.open(path, BasicFile::MODE_READ));
    std::string line;
    EXPECT_EQ(file.readLine(line), "ab");
    EXPECT_EQ(file.readLine(line), "");
    EXPECT_EQ(file.readLine(line), longLine);
    EXPECT_FALSE(file.isEof());
    EXPECT_EQ(file.readLine(line), "last");
    EXPECT_TRUE(file.isEof());
    EXPECT_EQ(file.getError(), BasicFile::ERROR_NONE);
}

TEST(BasicFileTest, ModesDecideWhatIsAllowed) {
    TempDir dir;
    const std::string path = dir.write("f", "old");
    BasicFile file;
    std::string text;
    // MODE_CLOSED opens successfully but allows nothing. Reading reports ERROR_NOT_READABLE,
    // seeking reports ERROR_NOT_OPEN, and the position is -1.
    EXPECT_TRUE(file.open(path, BasicFile::MODE_CLOSED));
    EXPECT_FALSE(file.readBlock(text, 1));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_NOT_READABLE);
    EXPECT_FALSE(file.seek(0, BasicFile::ORIGIN_BEGIN));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_NOT_OPEN);
    EXPECT_EQ(file.getPosition(), -1);
    EXPECT_FALSE(file.open(path, 7));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_BAD_MODE);
    EXPECT_FALSE(file.open(dir.path(), BasicFile::MODE_READ));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_OPEN);
    EXPECT_FALSE(file.open(dir.file("missing"), BasicFile::MODE_READ));

    // A second open on an open file fails with ERROR_ALREADY_OPEN and keeps the append handle.
    // Reading in append mode fails and isEof reports true. writeLine adds the newline, which gives
    // "oldnew\n".
    ASSERT_TRUE(file.open(path, BasicFile::MODE_APPEND));
    EXPECT_FALSE(file.open(path, BasicFile::MODE_READ));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_ALREADY_OPEN);
    EXPECT_FALSE(file.readBlock(text, 1));
    EXPECT_TRUE(file.isEof());
    EXPECT_TRUE(file.writeLine("new"));
    EXPECT_TRUE(file.flush());
    file.close();
    EXPECT_EQ(TempDir::read(path), "oldnew\n");

    ASSERT_TRUE(file.open(path, BasicFile::MODE_READ));
    EXPECT_FALSE(file.writeText("x"));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_NOT_WRITABLE);
    EXPECT_FALSE(file.flush());
    // Origin 3 is none of the ORIGIN_ values.
    EXPECT_FALSE(file.seek(0, 3));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_BAD_ORIGIN);
    file.close();

    // MODE_WRITE truncates the file, so the file is empty even though nothing was written.
    ASSERT_TRUE(file.open(path, BasicFile::MODE_WRITE));
    file.close();
    EXPECT_EQ(TempDir::read(path), "");
}

TEST(BasicFileTest, SeeksFromEachOrigin) {
    TempDir dir;
    const std::string path = dir.write("f", "0123456789");
    BasicFile file;
    ASSERT_TRUE(file.open(path, BasicFile::MODE_READ));
    std::string text;
    ASSERT_TRUE(file.readBlock(text, 2));
    // After two bytes have been read the position is 2, and +3 from the current position gives 5.
    // Later, -2 from the end of 10 bytes gives 8, so a 5-byte read returns only "89".
    ASSERT_TRUE(file.seek(3, BasicFile::ORIGIN_CURRENT));
    EXPECT_EQ(file.getPosition(), 5);
    ASSERT_TRUE(file.readBlock(text, 1));
    EXPECT_EQ(text, "5");
    ASSERT_TRUE(file.seek(-2, BasicFile::ORIGIN_END));
    ASSERT_TRUE(file.readBlock(text, 5));
    EXPECT_EQ(text, "89");
    EXPECT_FALSE(file.seek(-1, BasicFile::ORIGIN_BEGIN));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_POSITION);
}

// Update mode writes at the logical position, not at the end of the read-ahead. "ab" overwrites
// bytes 3 and 4, the next read resumes at 5, and a write at the end appends and leaves isEof true.
TEST(BasicFileTest, UpdateModesWriteWhereTheReaderStands) {
    TempDir dir;
    const std::string path = dir.write("f", "0123456789");
    BasicFile file;
    ASSERT_TRUE(file.open(path, BasicFile::MODE_READ_UPDATE));
    std::string text;
    ASSERT_TRUE(file.readBlock(text, 3));
    // The rest of the file sits in the read-ahead; the write still lands at 3.
    ASSERT_TRUE(file.writeText("ab"));
    EXPECT_EQ(file.getPosition(), 5);
    EXPECT_FALSE(file.isEof());
    ASSERT_TRUE(file.readBlock(text, 100));
    EXPECT_EQ(text, "56789");
    ASSERT_TRUE(file.writeText("XYZ"));
    EXPECT_TRUE(file.isEof());
    file.close();
    EXPECT_EQ(TempDir::read(path), "012ab56789XYZ");
}

TEST(BasicFileTest, ReportsFailingCallsAsCodes) {
    TempDir dir;
    const std::string path = dir.write("f", "some text");
    UlmaroTest::FaultyFileSystem fs;
    BasicFile file;
    // The injected read failure surfaces as an empty line and ERROR_READ. A write hitting ENOSPC
    // is reported as ERROR_SHORT_WRITE.
    fs.fail(UlmaroTest::FileCall::Read, EIO, "/f", 1);
    ASSERT_TRUE(file.open(path, BasicFile::MODE_READ_UPDATE));
    std::string line = "previous";
    EXPECT_EQ(file.readLine(line), "");
    EXPECT_EQ(file.getError(), BasicFile::ERROR_READ);
    fs.fail(UlmaroTest::FileCall::Write, ENOSPC, "/f", 1);
    EXPECT_FALSE(file.writeText("more"));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_SHORT_WRITE);
    // The next write succeeds and resets the code to ERROR_NONE, so getError tells only about the
    // latest call.
    EXPECT_TRUE(file.writeText("more"));
    EXPECT_EQ(file.getError(), BasicFile::ERROR_NONE);
}

}  // namespace
