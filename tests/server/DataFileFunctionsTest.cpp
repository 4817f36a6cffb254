/*
 * Tests the server's data-file operations: how a directory and a pattern map to a data type and a
 * tag, how the transfer protocol version follows the TransferProtocol and InstallVersion
 * environment values, and how the readdir, sendfiles and deletefiles operations behave inside job
 * definitions. Each fixture test builds a JobSetUp whose upstream points at a port, writes files
 * under its directory, defines a job in the job language and runs it. It then checks four things:
 * the run's result, the files left on disk, what a ScriptedServer saw, and what the captured log
 * recorded.
 */
#include "server/DataFileFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cron/ThreadSpec.h"
#include "logger/LogCommons.h"
#include "logger/ProtocolMessages.h"
#include "server/JobTestSupport.h"
#include "ServerTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/ScriptedUploadServer.h"
#include "support/SocketPair.h"
#include "support/TempRegistry.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::JobSetUp;
using UlmaroTest::Reaction;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::Script;
using UlmaroTest::ScriptedServer;
using UlmaroTest::shippedVersion;

namespace {

// One connection at a time, so that the files are offered in their order.
std::string upstream(uint16_t port) {
    // The port goes in as decimal text. It is either a ScriptedServer's port or an unused loopback
    // port, and on the unused port any connection attempt fails.
    return confGroup("protocol", confGroup("network", confEntry("server-name", "String", "127.0.0.1") +
                                                          confEntry("server-port", "NetworkPort", std::to_string(port)) +
                                                          confEntry("upstream-connections", "Integer", "1")));
}

TEST(DataFileTypesTest, DirectoriesAndPatternsGiveTheDataType) {
    struct Case {
        const char* directory;
        const char* pattern;
        int32_t dataType;
    };
    // A narrower pattern in the same directory can change the type. /data/AppUsage/ gives 1 for
    // *Process*.in but 2 for *.in, and /data/SAR/Idle/ gives 5 for *Idle* but 4 for *.in. The last
    // two cases show matching on any part of the text: lower-case "appusage" gives 0, while
    // /holder/LicPoll/ gives 6, like /data/LicPoll/old/, because "holder" contains "old".
    const Case cases[] = {
        {"/data/AppUsage/", "*Process*.in", 1}, {"/data/AppUsage/", "*.in", 2},
        {"/data/SAR/Idle/", "*Idle*", 5},       {"/data/SAR/Idle/", "*.in", 4},
        {"/data/Idle/", "*.in", 5},             {"/data/LicPoll/old/", "*", 6},
        {"/data/LicPoll/", "*", 7},             {"/data/Inventory/", "*", 8},
        {"/data/FileSystem/", "*", 9},          {"/data/FileSpace/", "*", 10},
        {"/data/FlexLogCollector/", "*", 11},   {"/data/FlexPoll/", "*", 12},
        {"/data/Recorder/", "*", 13},           {"/data/Freeze/", "*", 14},
        {"/data/SAMCollector/", "*", 15},       {"/data/SentinelParser/", "*", 17},
        {"/data/LicenseStatus/", "*", 18},      {"/data/other/", "*", 0},
        // Case-sensitive parts of the whole text, wherever they stand.
        {"/data/appusage/", "*", 0},            {"/holder/LicPoll/", "*", 6},
    };
    // Both directory and pattern are streamed, so a failing case names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(DataFileFunctions::classify(c.directory, c.pattern), c.dataType) << c.directory << c.pattern;
    }
    EXPECT_STREQ(DataFileFunctions::tagOf(5), "FL_TY_IDLE___");
    EXPECT_STREQ(DataFileFunctions::tagOf(6), "FL_TY_LICPOLL");
    EXPECT_STREQ(DataFileFunctions::tagOf(15), "FL_TY_LICPOL2");
    EXPECT_STREQ(DataFileFunctions::typeNameOf(19), "Standard");
    // A type of 0, or 20, has no tag and gives nullptr. typeNameOf still names 19.
    EXPECT_EQ(DataFileFunctions::tagOf(0), nullptr);
    EXPECT_EQ(DataFileFunctions::tagOf(20), nullptr);
}

TEST(DataFileTypesTest, TheProtocolVersionFollowsTheResourceAndTheInstalledVersion) {
    struct Case {
        std::optional<std::string> transferProtocol;
        std::string installVersion;
        int32_t version;
    };
    const Case cases[] = {
        {std::nullopt, "5.3", 1}, {"v2", "5.3", 2},         {std::nullopt, "6.5.0.0", 2}, {std::nullopt, "5.4", 2},
        {"V2", "5.3", 1},         {std::nullopt, "UNKNOWN", 1}, {std::nullopt, "5.10", 1},
    };
    for (const Case& c : cases) {
        // The optional is passed as its text (empty when absent) plus a separate flag saying
        // whether the variable is set.
        EXPECT_EQ(DataFileFunctions::chooseProtocolVersion(c.transferProtocol.value_or(""),
                                                           c.transferProtocol.has_value(), c.installVersion),
                  c.version)
            << c.installVersion;
    }
}

// A job side with an upstream server and a data directory.
class DataFileTest : public ::testing::Test {
protected:
    UlmaroTest::TempRegistry registry_;
    ScopedEnvironment installVersion_{"InstallVersion", std::string("6.5.0.0")};
    ScopedEnvironment transferProtocol_{"TransferProtocol", std::nullopt};
    // Held by pointer so that configure can replace it with one that points at another port.
    std::unique_ptr<JobSetUp> setUp_;
    // Handed to each ScriptedServer the tests start.
    UlmaroTest::TempDir received_;

    // With no server on this port, any send fails. NothingFoundSendsNothing and
    // FailedUploadsKeepEveryFile rely on that.
    void SetUp() override { configure(UlmaroTest::unusedLoopbackPort()); }
    void configure(uint16_t port) {
        // The old JobSetUp is destroyed before the new one is built, so the two never exist
        // together.
        setUp_.reset();
        setUp_ = std::make_unique<JobSetUp>(upstream(port));
    }
    // Files a.in, b.in, c.in in <dir>/<name>/.
    std::string dataDirectory(const std::string& name) {
        // Each file holds 100 copies of its own first letter. Calling this again after a run
        // rewrites files that a send or deletion removed.
        for (const char* file : {"a.in", "b.in", "c.in"}) setUp_->write(name + "/" + file, std::string(100, *file));
        // The returned path has no trailing separator, which the readdir test relies on.
        return setUp_->path() + "/" + name;
    }
    bool exists(const std::string& directory, const char* file) {
        return std::filesystem::exists(directory + "/" + file);
    }
};

TEST_F(DataFileTest, ReaddirListsFilesOnlyAndAddsTheSeparator) {
    const std::string directory = dataDirectory("AppUsage");
    // A subdirectory whose name matches *.in must not appear in the results.
    std::filesystem::create_directory(directory + "/sub.in");
    setUp_->define("List {\n readdir \"" + directory + "\" \"*.in\"\n}\n");
    // The context is built by hand, rather than through run, so its variables can be inspected
    // after the operations finish.
    JobContext context;
    context.core = setUp_->core();
    context.log = setUp_->core()->jobLog();
    context.operations = &JobSetUp::definition("List").getOperations();
    context.instanceName = "List-1";
    ASSERT_EQ(ServerFunctions::runOperations(context), 0);
    const JobVariables& variables = context.variables;
    // foundNames holds bare names and files holds full paths, both in the order a, b, c.
    EXPECT_EQ(variables.foundNames, (std::vector<std::string>{"a.in", "b.in", "c.in"}));
    EXPECT_EQ(variables.files, (std::vector<std::string>{directory + "/a.in", directory + "/b.in", directory + "/c.in"}));
    EXPECT_EQ(variables.dataType, 2);
    // The separator was appended to a directory given without one, and the type 2 matches AppUsage
    // with *.in.
    EXPECT_EQ(variables.lookupText, directory + "/");
    EXPECT_EQ(variables.pattern, "*.in");
}

TEST_F(DataFileTest, ReaddirRefusesWrongArguments) {
    setUp_->define("One {\n readdir \"/data\"\n}\nKind {\n readdir int1 \"*\"\n}\n");
    EXPECT_EQ(setUp_->run("One"), -1);
    // The ARGUMENT_COUNT parameters are job name, operation, the count given (1) and the count
    // needed (2).
    EXPECT_EQ(setUp_->errorParameters(ProtocolMessages::ARGUMENT_COUNT),
              (std::vector<std::string>{"One", "readdir", "1", "2"}));
    EXPECT_EQ(setUp_->run("Kind"), -1);
    // ARGUMENT_KIND names argument 1, which must be a string; int1 is not.
    EXPECT_EQ(setUp_->errorParameters(ProtocolMessages::ARGUMENT_KIND),
              (std::vector<std::string>{"Kind", "readdir", "1", "string"}));
}

TEST_F(DataFileTest, NothingFoundSendsNothing) {
    std::filesystem::create_directory(setUp_->path() + "/Empty");
    setUp_->define("Send {\n readdir \"" + setUp_->path() + "/Empty\" \"*.in\"\n sendfiles\n deletefiles\n}\n");
    // The upstream port is closed: a connection would fail the run.
    EXPECT_EQ(setUp_->run("Send"), 0);
    // No coded message at all is logged, so not even a connection was attempted.
    EXPECT_TRUE(setUp_->log().coded().empty());
}

TEST_F(DataFileTest, FilesOfNoTypeAreNotSent) {
    const std::string directory = dataDirectory("Unknown");
    setUp_->define("Send {\n readdir \"" + directory + "\" \"*.in\"\n sendfiles\n}\n");
    // A directory named Unknown classifies as type 0. sendfiles then reports NO_TAG with the job
    // name and that type, and the run fails.
    EXPECT_EQ(setUp_->run("Send"), -1);
    EXPECT_EQ(setUp_->errorParameters(ProtocolMessages::NO_TAG), (std::vector<std::string>{"Send", "0"}));
}

TEST_F(DataFileTest, TheInstalledVersionChoosesTheProtocol) {
    struct Case {
        std::string installVersion;
        std::optional<std::string> transferProtocol;
        bool knowsVersion2;
        std::vector<std::string> openings;
    };
    // When the server does not know version 2, the opening of version 2 is followed by a retry
    // with the older opening, so two openings are recorded.
    const Case cases[] = {
        {"5.3", std::nullopt, true, {"FL_TR_BEG_REQ"}},
        {"5.3", std::string("v2"), true, {"FL_TR_BG2_REQ"}},
        {"6.5.0.0", std::nullopt, true, {"FL_TR_BG2_REQ"}},
        {"6.5.0.0", std::nullopt, false, {"FL_TR_BG2_REQ", "FL_TR_BEG_REQ"}},
        // The version file a laid-out tree ships with.
        {shippedVersion(), std::nullopt, true, {"FL_TR_BG2_REQ"}},
    };
    for (const Case& c : cases) {
        // These environment values last only for this iteration.
        ScopedEnvironment version("InstallVersion", c.installVersion);
        ScopedEnvironment transfer("TransferProtocol", c.transferProtocol);
        Script script;
        script.knowsVersion2 = c.knowsVersion2;
        ScriptedServer server(script, received_);
        // Rebuilds the job side against this case's server.
        configure(server.port());
        const std::string directory = dataDirectory("AppUsage");
        // Of the files present, only x_Process.in matches *Process*, giving type 1 and its tag.
        // The "delete" argument removes the file once it has been sent.
        setUp_->define("Send {\n readdir \"" + directory + "\" \"*Process*\"\n sendfiles \"delete\"\n}\n");
        setUp_->write("AppUsage/x_Process.in", "p");
        EXPECT_EQ(setUp_->run("Send"), 0) << c.installVersion;
        // Joined before its records are read, so every offer is in.
        server.join();
        EXPECT_EQ(server.openings(), c.openings) << c.installVersion;
        EXPECT_EQ(server.offers(), std::vector<std::string>{"FL_TY_W2K_PRC"});
        EXPECT_FALSE(exists(directory, "x_Process.in"));
        EXPECT_TRUE(setUp_->log().hasDebug("1 AppUsage data file(s) sent OK"));
    }
}

TEST_F(DataFileTest, FailedUploadsKeepEveryFile) {
    const std::string directory = dataDirectory("Inventory");
    // sendfiles "delete" followed by deletefiles still leaves every file in place when the send
    // fails.
    setUp_->define("Send {\n readdir \"" + directory + "\" \"*.in\"\n sendfiles \"delete\"\n deletefiles\n}\n");
    // No connection.
    EXPECT_EQ(setUp_->run("Send"), -1);
    EXPECT_TRUE(setUp_->hasError(ProtocolMessages::NOT_SENT));
    for (const char* file : {"a.in", "b.in", "c.in"}) EXPECT_TRUE(exists(directory, file)) << file;
    // A protocol error at the first file.
    Script script;
    // The first offer gets a wrong reply, which fails the whole run with nothing deleted.
    script.reactions = {Reaction::WrongReply};
    ScriptedServer server(script, received_);
    configure(server.port());
    const std::string again = dataDirectory("Inventory");
    setUp_->define("Send {\n readdir \"" + again + "\" \"*.in\"\n sendfiles \"delete\"\n deletefiles\n}\n");
    EXPECT_EQ(setUp_->run("Send"), -1);
    EXPECT_TRUE(setUp_->hasError(ProtocolMessages::NOT_SENT));
    for (const char* file : {"a.in", "b.in", "c.in"}) EXPECT_TRUE(exists(again, file)) << file;
}

TEST_F(DataFileTest, DeletefilesAfterASendDeletesOnlyAcknowledgedFiles) {
    struct Case {
        const char* name;
        std::vector<Reaction> reactions;
        std::vector<bool> remaining;
    };
    // The remaining flags are per file. After a refusal, c.in is not sent either, but after a
    // failure at b.in, c.in still goes. In every case the run itself succeeds.
    const Case cases[] = {
        {"refused second", {Reaction::Take, Reaction::Refuse}, {false, true, true}},
        {"failed second", {Reaction::Take, Reaction::Fail, Reaction::Take}, {false, true, false}},
        {"all taken", {}, {false, false, false}},
    };
    for (const Case& c : cases) {
        Script script;
        script.reactions = c.reactions;
        ScriptedServer server(script, received_);
        configure(server.port());
        const std::string directory = dataDirectory("FileSpace");
        setUp_->define("Send {\n readdir \"" + directory + "\" \"*.in\"\n sendfiles\n deletefiles\n}\n");
        EXPECT_EQ(setUp_->run("Send"), 0) << c.name;
        server.join();
        const char* files[] = {"a.in", "b.in", "c.in"};
        int32_t kept = 0;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(exists(directory, files[i]), c.remaining[i]) << c.name << files[i];
            if (c.remaining[i]) ++kept;
        }
        // Files the server did not acknowledge are kept silently: they do not count as deletion
        // errors.
        EXPECT_FALSE(setUp_->hasError(ProtocolMessages::JOB_CANNOT_DELETE)) << c.name;
        EXPECT_EQ(setUp_->log().hasDebug("Kept " + std::to_string(kept) +
                                         " file(s) the upstream server did not acknowledge."),
                  kept > 0)
            << c.name;
        // The sent count is what the server acknowledged.
        EXPECT_TRUE(setUp_->log().hasDebug(std::to_string(3 - kept) + " FileSpace data file(s) sent OK")) << c.name;
    }
}

TEST_F(DataFileTest, FilesTheSenderDeletedAreReportedByDeletefiles) {
    ScriptedServer server({}, received_);
    configure(server.port());
    const std::string directory = dataDirectory("Recorder");
    setUp_->define("Send {\n readdir \"" + directory + "\" \"*.in\"\n sendfiles \"delete\"\n deletefiles\n}\n");
    EXPECT_EQ(setUp_->run("Send"), 0);
    server.join();
    EXPECT_EQ(server.offers(), std::vector<std::string>(3, "FL_TY_RECORDR"));
    // The sender already deleted each file, so deletefiles finds all three gone and reports each
    // one, the first naming a.in.
    EXPECT_EQ(setUp_->countErrors(ProtocolMessages::JOB_CANNOT_DELETE), 3);
    EXPECT_EQ(setUp_->errorParameters(ProtocolMessages::JOB_CANNOT_DELETE),
              (std::vector<std::string>{"Send", "deletefiles", directory + "/a.in"}));
}

TEST_F(DataFileTest, WithoutASendDeletefilesPurgesAndSkipsWhatItCannotDelete) {
    const std::string directory = dataDirectory("Freeze");
    ::chmod((directory + "/b.in").c_str(), 0444);
    // b.in was made read-only above. The purge is expected to skip it with one JOB_CANNOT_DELETE
    // and remove the rest, and the run still returns 0.
    setUp_->define("Purge {\n readdir \"" + directory + "\" \"*.in\"\n deletefiles\n}\n");
    EXPECT_EQ(setUp_->run("Purge"), 0);
    EXPECT_FALSE(exists(directory, "a.in"));
    EXPECT_TRUE(exists(directory, "b.in"));
    EXPECT_FALSE(exists(directory, "c.in"));
    EXPECT_EQ(setUp_->countErrors(ProtocolMessages::JOB_CANNOT_DELETE), 1);
}

TEST_F(DataFileTest, IdleAndLicenceFilesGoOutUnderTheirTags) {
    ScriptedServer server({}, received_);
    configure(server.port());
    const std::string idle = dataDirectory("SAR");
    // Type 6 per the classification above, so its tag is FL_TY_LICPOLL.
    setUp_->write("LicPoll/old/x.in", "x");
    setUp_->define("Idle {\n readdir \"" + idle + "\" \"*Idle*\"\n sendfiles\n}\n"
                   "Lic {\n readdir \"" + setUp_->path() + "/LicPoll/old/\" \"*.in\"\n sendfiles\n}\n");
    // Written after the definition but before the run. a.in, b.in and c.in do not match *Idle*, so
    // only this file is sent.
    setUp_->write("SAR/Idle_1.in", "i");
    EXPECT_EQ(setUp_->run("Idle"), 0);
    EXPECT_EQ(setUp_->run("Lic"), 0);
    server.join();
    EXPECT_EQ(server.offers(), (std::vector<std::string>{"FL_TY_IDLE___", "FL_TY_LICPOLL"}));
}

// A forwarding job's patterns name the tag the edge kept in each file's
// name: it wins over the type of the directory, which tells nothing there.
TEST_F(DataFileTest, ATagThePatternNamesIsTheTagTheFilesGoOutWith) {
    ScriptedServer server({}, received_);
    configure(server.port());
    setUp_->write("incoming/data-FL_TY_SAR____-1-2-0.in", "s");
    setUp_->write("incoming/data-FL_TY_W2K_PRC-1-2-0.in", "p");
    setUp_->write("incoming/product-FL_TY_PRD_INF-1-2-0.in", "i");
    // The directory alone would say AppUsage (FL_TY_W2K_MOD).
    setUp_->write("AppUsage/data-FL_TY_FLEXLOG-1-2-0.in", "f");
    const std::string incoming = setUp_->path() + "/incoming";
    // Three readdir and sendfiles pairs in one definition. The W2K_PRC file matches none of the
    // patterns, so it stays.
    setUp_->define("Forward {\n readdir \"" + incoming + "\" \"data-FL_TY_SAR____-*.in\"\n sendfiles \"delete\"\n"
                   " readdir \"" + incoming + "\" \"product-FL_TY_PRD_INF-*.in\"\n sendfiles \"delete\"\n"
                   " readdir \"" + setUp_->path() + "/AppUsage\" \"data-FL_TY_FLEXLOG-*.in\"\n sendfiles \"delete\"\n}\n");
    EXPECT_EQ(setUp_->run("Forward"), 0);
    server.join();
    EXPECT_EQ(server.offers(), (std::vector<std::string>{"FL_TY_SAR____", "FL_TY_PRD_INF", "FL_TY_FLEXLOG"}));
    EXPECT_TRUE(setUp_->log().hasDebug("1 FL_TY_SAR____ data file(s) sent OK"));
    // Only what was sent went.
    EXPECT_EQ(std::filesystem::exists(incoming + "/data-FL_TY_W2K_PRC-1-2-0.in"), true);
    EXPECT_EQ(std::filesystem::exists(incoming + "/data-FL_TY_SAR____-1-2-0.in"), false);
    // A pattern without a tag yields the empty string; otherwise the tag is found wherever it
    // stands in the pattern.
    EXPECT_EQ(DataFileFunctions::tagIn("*.in"), "");
    EXPECT_EQ(DataFileFunctions::tagIn("archiver-FL_TY_LICPOL2-*"), "FL_TY_LICPOL2");
}

}  // namespace

namespace {

// The cron's runs tell a run that sent files from one that found none, so
// that a forwarding job can run again at once while it has a backlog.
TEST_F(DataFileTest, AScheduledRunThatSentFilesSaysItWasBusy) {
    ScriptedServer server({}, received_);
    configure(server.port());
    const std::string directory = dataDirectory("Inventory");
    setUp_->define("Forward {\n readdir \"" + directory + "\" \"*.in\"\n sendfiles \"delete\"\n}\n"
                   "Nested {\n run \"Forward\"\n}\n");
    // The cron's executor runs a definition the way a scheduled run would, returning its exit
    // code.
    const Cron::ThreadFunction executor = setUp_->cron()->getJobExecutor();
    const auto scheduled = [&executor](const char* name) {
        return executor(JobSetUp::definition(name).getJobData());
    };
    // The first run sends the three files and reports busy. The second finds none and returns 0.
    EXPECT_EQ(scheduled("Forward"), ThreadSpec::kExitBusy);
    EXPECT_EQ(scheduled("Forward"), 0);
    dataDirectory("Inventory");
    // Busy carries through a definition that runs Forward by name.
    EXPECT_EQ(scheduled("Nested"), ThreadSpec::kExitBusy);
    EXPECT_EQ(scheduled("Nested"), 0);
    // A definition run by another, or by name, still reads as a success.
    dataDirectory("Inventory");
    EXPECT_EQ(setUp_->run("Forward"), 0);
}

}  // namespace
