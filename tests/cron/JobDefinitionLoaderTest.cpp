/*
 * Checks JobDefinitionLoader, which finds the "jobs" FileName entry in a configuration built by
 * ConfReader, reads that file plain or gzip-compressed, parses it and stores each definition in a
 * JobDefinitions store. Every test writes its files into a fresh temp directory. Results are read
 * back from the store and from LogCapture, which collects coded messages (with severity, number
 * and parameters) and debug lines. A stopped parse keeps the definitions read before the error and
 * makes configure fail. An unusable entry or file yields a single coded message and an empty
 * store.
 */
#include "cron/JobDefinitionLoader.h"

#include <gtest/gtest.h>

#include <string>

#include "cron/JobDefinitions.h"
#include "logger/ConfReader.h"
#include "logger/CronMessages.h"
#include "logger/LogCommons.h"
#include "support/ConfText.h"
#include "support/Gzip.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::LogCapture;

namespace {

// Two definitions. Send's sendfiles carries a quoted word and the variable str1; these come back
// as "qx" and "s0", after the header operation at index 0.
const char kDefinitions[] = "Send {\nsendfiles \"x\" str1\n}\nClean {\ndeletefiles \"y\"\n}\n";

class JobDefinitionLoaderTest : public ::testing::Test {
protected:
    // capture_ is declared before reader_ and loader_, so it exists when their initialisers use
    // it. loader_ also takes store_, which is declared just before it.
    JobDefinitionLoaderTest() : reader_(capture_.centre()), loader_(capture_.makeUnit(5), store_) {}

    // A configuration whose "jobs" entry is the given one.
    void configure(const std::string& jobsEntry) {
        // Clearing afterward drops whatever the configuration build logged, so tests see only the
        // loader's messages.
        ASSERT_TRUE(reader_.buildTree(dir_.write("server.conf", jobsEntry)));
        capture_.clear();
    }

    // An entry named "jobs", of type FileName, holding the file's full path in the temp directory.
    std::string jobsFile(const std::string& name) { return confEntry("jobs", "FileName", dir_.file(name)); }

    UlmaroTest::TempDir dir_;
    LogCapture capture_;
    ConfReader reader_;
    JobDefinitions store_;
    JobDefinitionLoader loader_;
};

TEST_F(JobDefinitionLoaderTest, ReadsAPlainOrGzipFile) {
    // The store is cleared each round because it keeps the first definition of a name, so the
    // plain-file definitions would otherwise survive into the gzip round.
    for (const bool gzip : {false, true}) {
        store_.clearForTests();
        dir_.write("jobs.def", gzip ? UlmaroTest::gzipped(kDefinitions) : std::string(kDefinitions));
        configure(jobsFile("jobs.def"));
        EXPECT_TRUE(loader_.configure(reader_)) << gzip;
        ASSERT_NE(store_.find("Send"), nullptr) << gzip;
        ASSERT_NE(store_.find("Clean"), nullptr) << gzip;
        EXPECT_EQ(store_.find("Send")->getOperations()[1].getArguments(), (std::vector<std::string>{"qx", "s0"}));
        EXPECT_EQ(store_.size(), 2u);
        // A good file gives no coded message at all, only debug lines.
        EXPECT_TRUE(capture_.coded().empty()) << gzip;
        EXPECT_TRUE(capture_.hasDebug("Cron: Now configuring job definitions..."));
        EXPECT_TRUE(capture_.hasDebug("Cron: Finished configuring job definitions."));
    }
}

TEST_F(JobDefinitionLoaderTest, AStoredNameKeepsItsFirstDefinition) {
    // One text may hold the same name twice; the second A is not stored.
    EXPECT_TRUE(loader_.parse("A {\nsendfiles \"first\"\n}\nA {\nsendfiles \"second\"\n}\n", "one.def"));
    const CronJob* first = store_.find("A");
    ASSERT_NE(first, nullptr);
    const void* data = first->getJobData();
    // A later parse cannot replace A either: the same object and job data stay, still holding
    // "qfirst". The empty B is still added.
    EXPECT_TRUE(loader_.parse("A {\nsendfiles \"third\"\n}\nB {\n}\n", "two.def"));
    EXPECT_EQ(store_.find("A"), first);
    EXPECT_EQ(first->getJobData(), data);
    EXPECT_EQ(CronJob::operationsOf(data)->at(1).getArguments(), std::vector<std::string>{"qfirst"});
    EXPECT_NE(store_.find("B"), nullptr);
    // Lookup is case-sensitive.
    EXPECT_EQ(store_.find("a"), nullptr);
}

TEST_F(JobDefinitionLoaderTest, AStoppedParseKeepsWhatCameBeforeAndIsCritical) {
    dir_.write("jobs.def", "A {\n}\nB {\nsendfiles 12\n}\n");
    configure(jobsFile("jobs.def"));
    EXPECT_FALSE(loader_.configure(reader_));
    EXPECT_NE(store_.find("A"), nullptr);
    EXPECT_EQ(store_.find("B"), nullptr);
    EXPECT_EQ(capture_.parametersOf(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::BAD_ARGUMENT),
              (std::vector<std::string>{dir_.file("jobs.def"), "12", "4"}));
    // The critical PARSE_STOPPED message has no parameters, and configure fails without writing
    // its closing debug line.
    EXPECT_TRUE(capture_.hasCoded(LogCommons::CRITICAL, LogCommons::MODULE_CRON, CronMessages::PARSE_STOPPED));
    EXPECT_TRUE(
        capture_.parametersOf(LogCommons::CRITICAL, LogCommons::MODULE_CRON, CronMessages::PARSE_STOPPED).empty());
    EXPECT_FALSE(capture_.hasDebug("Cron: Finished configuring job definitions."));
}

TEST_F(JobDefinitionLoaderTest, AnUnusableEntryOrFileIsReported) {
    // Passing the length 31 keeps the embedded zero byte, where a plain C string would end.
    dir_.write("broken.gz", std::string("\x1F\x8B\x08\x00garbage that is not deflate", 31));
    // A few kilobytes that inflate to one byte more than a file may hold.
    dir_.write("inflating.gz", UlmaroTest::gzipped(std::string(JobDefinitionLoader::kMaxContentBytes + 1, '\n')));
    // The first three cases fail on the entry itself: none named "jobs", one of String type, or a
    // file name pattern. Each gives an ENTRY_MISSING warning. The other three fail on reading the
    // file and each gives a CANNOT_READ error.
    const struct {
        const char* label;
        std::string entry;
        int32_t severity;
        int32_t number;
        std::vector<std::string> parameters;  // empty: not compared
    } cases[] = {
        {"missing", confEntry("other", "String", "x"), LogCommons::WARNING, CronMessages::ENTRY_MISSING, {""}},
        {"another type",
         confEntry("jobs", "String", dir_.file("jobs.def")),
         LogCommons::WARNING,
         CronMessages::ENTRY_MISSING,
         {""}},
        {"a pattern",
         confEntry("jobs", "FileName", "jobs*.def"),
         LogCommons::WARNING,
         CronMessages::ENTRY_MISSING,
         {"jobs*.def"}},
        {"no such file", jobsFile("none.def"), LogCommons::ERROR, CronMessages::CANNOT_READ, {}},
        {"corrupt gzip", jobsFile("broken.gz"), LogCommons::ERROR, CronMessages::CANNOT_READ, {}},
        {"inflating past the bound", jobsFile("inflating.gz"), LogCommons::ERROR, CronMessages::CANNOT_READ, {}},
    };
    // The store is not cleared between cases, so the size check also shows that no earlier case
    // added a definition.
    for (const auto& c : cases) {
        configure(c.entry);
        EXPECT_FALSE(loader_.configure(reader_)) << c.label;
        const std::vector<LogCapture::Coded> coded = capture_.coded();
        ASSERT_EQ(coded.size(), 1u) << c.label;
        EXPECT_EQ(coded[0].severity, c.severity) << c.label;
        EXPECT_EQ(coded[0].number, c.number) << c.label;
        if (!c.parameters.empty()) {
            EXPECT_EQ(coded[0].parameters, c.parameters) << c.label;
        }
        // CANNOT_READ carries the path, which lies under the temp directory, and a non-empty
        // reason. It comes with a debug line from the cron module.
        if (c.number == CronMessages::CANNOT_READ) {
            ASSERT_EQ(coded[0].parameters.size(), 2u);
            EXPECT_EQ(coded[0].parameters[0].substr(0, dir_.path().size()), dir_.path()) << c.label;
            EXPECT_FALSE(coded[0].parameters[1].empty()) << c.label;
            EXPECT_TRUE(capture_.hasDebug("Cron: ")) << c.label;
        }
        EXPECT_EQ(store_.size(), 0u) << c.label;
    }
}

}  // namespace
