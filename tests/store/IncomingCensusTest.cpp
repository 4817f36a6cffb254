/*
 * Tests IncomingCensus, which counts stored files per watched directory, reports how old the
 * oldest one is, and reports free bytes on each directory's volume. The census takes a lambda that
 * returns the directory list, and calls it again on each scanNow. FakeClock drives ages. While a
 * FaultyFileSystem object is alive it replaces the process file system, so it can inject
 * free-space figures and failures. The last test starts the census's own thread and checks the
 * gauges on the rendered MetricsRegistry page.
 */
#include "store/IncomingCensus.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/MetricsRegistry.h"
#include "platform/PlatformServices.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/ProcessProbe.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::TempDir;

namespace {

// The clock is in seconds here; the FakeClock below is built from the same instant in
// milliseconds.
constexpr int64_t kNow = 1700000000;

// A file changed that many seconds before the fake clock's now.
void writeAged(TempDir& dir, const std::string& name, int64_t age) {
    const std::string path = dir.write(name, "content");
    // Both the access time and the modification time are set. AT_SYMLINK_NOFOLLOW keeps the time
    // change off a link's target.
    const timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Flattens each sample to "label=value" with its value, so a whole result compares in one
// EXPECT_EQ; each sample must carry exactly one label.
std::vector<std::pair<std::string, double>> shown(const std::vector<MetricSample>& samples) {
    std::vector<std::pair<std::string, double>> result;
    for (const MetricSample& sample : samples) {
        EXPECT_EQ(sample.labels.size(), 1u);
        result.emplace_back(sample.labels.at(0).first + "=" + sample.labels.at(0).second, sample.value);
    }
    return result;
}

using Shown = std::vector<std::pair<std::string, double>>;

class IncomingCensusTest : public ::testing::Test {
protected:
    IncomingCensusTest() {
        std::filesystem::create_directory(dir_.file("archiver"));
        // The trailing slash checks that the census reports the directory without it.
        incoming_ = dir_.path() + "/";
        archiver_ = dir_.file("archiver");
    }

    // The census reads the clock it is handed; the file system is the
    // process's, where a test's faulty one stands in while it lives.
    Platform::PlatformServices services() { return Platform::PlatformServices::process().withClock(clock_); }

    UlmaroTest::FakeClock clock_{kNow * 1000};
    TempDir dir_;
    std::string incoming_;
    std::string archiver_;
};

TEST_F(IncomingCensusTest, CountsStoredFilesAndTheOldestPerDirectory) {
    writeAged(dir_, "data-1.in", 60);
    writeAged(dir_, "data-2.in.gz", 3600);
    writeAged(dir_, "data-3.in", 10);
    // Not stored files: a working file, other names, a directory and a link.
    writeAged(dir_, "data-4.in.tmp", 99999);
    writeAged(dir_, "notes.txt", 99999);
    std::filesystem::create_directory(dir_.file("odd.in"));
    std::filesystem::create_symlink(dir_.file("data-1.in"), dir_.file("link.in"));
    writeAged(dir_, "archiver/archiver-1.in", 120);
    // The missing directory yields no sample at all, rather than a zero.
    IncomingCensus census([&] { return std::vector<std::string>{incoming_, archiver_, dir_.file("missing")}; },
                          services());
    census.scanNow();

    const std::string incoming = "directory=" + dir_.path();
    const std::string archiver = "directory=" + archiver_;
    // Three files count: data-1.in, data-2.in.gz and data-3.in. The .tmp file, notes.txt, the
    // odd.in directory and the link.in symlink are not counted.
    EXPECT_EQ(shown(census.fileSamples()), (Shown{{incoming, 3}, {archiver, 1}}));
    // 3600 comes from data-2.in.gz; the 99999-second files are not stored files, so they do not
    // set the oldest age.
    EXPECT_EQ(shown(census.oldestAgeSamples()), (Shown{{incoming, 3600}, {archiver, 120}}));
    // The age grows with the clock between scans.
    clock_.advance(5000);
    // advance(5000) is 5000 ms, so 3600 becomes 3605 without a rescan: the age is taken against
    // the clock when read.
    EXPECT_EQ(shown(census.oldestAgeSamples()), (Shown{{incoming, 3605}, {archiver, 125}}));
    {
        UlmaroTest::FaultyFileSystem fs;
        fs.setFreeSpace(123456789);
        EXPECT_EQ(shown(census.freeByteSamples()), (Shown{{incoming, 123456789}, {archiver, 123456789}}));
        // A volume that cannot tell leaves its directory out.
        fs.fail(UlmaroTest::FileCall::FreeSpace, EIO, "archiver");
        EXPECT_EQ(shown(census.freeByteSamples()), (Shown{{incoming, 123456789}}));
    }
}

TEST_F(IncomingCensusTest, AScanFollowsWhatTheConsumerTookAndWhereTheDirectoriesMoved) {
    writeAged(dir_, "data-1.in", 600);
    writeAged(dir_, "data-2.in", 60);
    std::vector<std::string> directories{incoming_};
    // The lambda captures by reference, so reassigning directories below changes what the next
    // scan sees.
    IncomingCensus census([&] { return directories; }, services());
    census.scanNow();
    const std::string incoming = "directory=" + dir_.path();
    EXPECT_EQ(shown(census.fileSamples()), (Shown{{incoming, 2}}));
    // The consumer takes the oldest; the next scan sees it gone.
    std::filesystem::remove(dir_.file("data-1.in"));
    census.scanNow();
    EXPECT_EQ(shown(census.fileSamples()), (Shown{{incoming, 1}}));
    EXPECT_EQ(shown(census.oldestAgeSamples()), (Shown{{incoming, 60}}));
    std::filesystem::remove(dir_.file("data-2.in"));
    census.scanNow();
    // An empty directory still appears, with age 0.
    EXPECT_EQ(shown(census.oldestAgeSamples()), (Shown{{incoming, 0}}));
    // A reload moved the incoming directory.
    directories = {archiver_ + "/"};
    census.scanNow();
    EXPECT_EQ(shown(census.fileSamples()), (Shown{{"directory=" + archiver_, 0}}));
    // A directory that cannot be read is left out, not shown as empty.
    UlmaroTest::FaultyFileSystem fs;
    // No path filter is given, so every listing fails.
    fs.fail(UlmaroTest::FileCall::ListDirectory, EACCES);
    census.scanNow();
    EXPECT_TRUE(census.fileSamples().empty());
}

TEST(IncomingCensusPauseTest, TheNextScanWaitsLongerTheLongerTheLastTook) {
    const struct {
        int64_t scanMs;
        int64_t pauseMs;
    } cases[] = {{0, IncomingCensus::kMinPauseMs}, {500, IncomingCensus::kMinPauseMs}, {2000, 40000}};
    for (const auto& c : cases) EXPECT_EQ(IncomingCensus::pauseAfter(c.scanMs), c.pauseMs) << c.scanMs;
}

TEST(IncomingCensusThreadTest, StartedItCountsOnItsOwnThreadAndShowsOnTheMetricsPage) {
    TempDir dir;
    dir.write("data-1.in", "content");
    IncomingCensus census([&] { return std::vector<std::string>{dir.path()}; }, Platform::PlatformServices::process());
    MetricsRegistry registry;
    ASSERT_TRUE(census.start(registry));
    // eventually polls until the background thread's first scan has filled counts.
    EXPECT_TRUE(UlmaroTest::eventually([&] { return !census.counts().empty(); }));
    const std::string page = registry.render();
    // The surrounding newlines make the whole metric line match, value 1 included, not just a
    // prefix.
    EXPECT_NE(page.find("\nulmaro_incoming_files{directory=\"" + dir.path() + "\"} 1\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\nulmaro_incoming_free_bytes{directory=\"" + dir.path() + "\"} "), std::string::npos);
    EXPECT_NE(page.find("\n# TYPE ulmaro_incoming_oldest_file_age_seconds gauge\n"), std::string::npos);
    // Stopping ends the scanning thread while the census and its directory still exist.
    census.stop();
}

}  // namespace
