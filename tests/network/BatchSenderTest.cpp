/*
 * Runs Protocol::sendFiles (version 1) and sendFilesV2 against a ScriptedServer on loopback, whose
 * script decides how each offered file is answered. Each run checks the return code, what became
 * of every file on disk, how many offers the server saw and which coded sender errors were logged.
 * A FaultyFileSystem injects read or status failures for named files, and a FakeClock makes the
 * pauses after empty receives free. Return codes seen here: 0 for a batch that ran to its end or
 * was stopped, 3 when no server is reached, 4 for an empty path list, 5 when a failure ends the
 * batch and 6 when version 2 meets a version 1 server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "common/Exception.h"
#include "common/StopRequest.h"
#include "common/ThreadInstance.h"
#include "network/Protocol.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptedUploadServer.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::handleOver;
using UlmaroTest::LoopbackListener;
using UlmaroTest::Peer;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::Reaction;
using UlmaroTest::Script;
using UlmaroTest::ScriptedServer;
using UlmaroTest::SocketPair;
using UlmaroTest::TempDir;

namespace {

// The coded errors of the batch senders (the server's own are left out).
std::vector<int32_t> senderErrors(const UlmaroTest::LogCapture& log) {
    // Only these error numbers, logged as errors by module 3, count as sender errors.
    static const std::set<int32_t> kSenders = {23, 24, 25, 39, 42, 48, 50};
    std::vector<int32_t> numbers;
    for (const auto& coded : log.coded()) {
        if (coded.severity == LogCommons::ERROR && coded.moduleId == 3 && kSenders.count(coded.number) > 0) {
            numbers.push_back(coded.number);
        }
    }
    return numbers;
}

// What became of a file: "deleted", "kept" or "problem".
std::string stateOf(const std::string& path) {
    // A set-aside copy under ".problem" is checked first, so that state wins over the others.
    if (std::filesystem::exists(path + ".problem")) return "problem";
    return std::filesystem::exists(path) ? "kept" : "deleted";
}

TEST(BatchSenderTest, FilesEndAsTheConversationSays) {
    struct Case {
        const char* name;
        int version;
        std::vector<std::optional<std::string>> files;  // contents; nullopt: missing
        bool deleteAfter;
        Script script;
        int32_t result;
        std::vector<std::string> states;
        size_t offers;
        std::vector<int32_t> errors;
        // File name whose every read fails with EIO; empty means no failure.
        std::string failReadsOf = "";
        const char* type = "FL_TY_W2K_APP";
        // File name whose first status query alone fails with ENOMEM.
        std::string failFirstStatusOf = "";
    };
    const std::optional<std::string> missing;
    // Empty and missing files are deleted without an offer and log 39; a refused file is kept and
    // logs 25; version 1 keeps a refused file that the server acknowledged; a read failure sets
    // the file aside, stops at once and logs 42; a vanished server keeps every file.
    const std::vector<Case> cases = {
        {"every file taken and deleted (v1)", 1, {"a", "bb"}, true, {}, 0, {"deleted", "deleted"}, 2, {}},
        {"every file taken and deleted (v2)", 2, {"a", "bb"}, true, {}, 0, {"deleted", "deleted"}, 2, {}},
        {"taken files stay without deletion", 2, {"a"}, false, {}, 0, {"kept"}, 1, {}},
        // A missing file cannot be deleted either.
        {"only empty or missing files: nothing offered", 1, {"", missing, ""}, false, {}, 0,
         {"deleted", "deleted", "deleted"}, 0, {39}},
        {"the second of three refused", 2, {"a", "b", "c"}, true,
         {true, {Reaction::Take, Reaction::Refuse}}, 0, {"deleted", "kept", "kept"}, 2, {25}},
        {"a file the server failed stays, the next goes", 1, {"a", "b"}, true, {true, {Reaction::Fail}}, 0,
         {"kept", "deleted"}, 2, {24}},
        // Version 2 offers the next file before it reads the reply: the server sees that offer too.
        // The server waits for the next offer before it acknowledges a file.
        {"the next offer comes before the acknowledgement (v2)", 2, {"a", "b", "c"}, true,
         {true, {Reaction::TakeAfterNextOffer, Reaction::TakeAfterNextOffer}}, 0, {"deleted", "deleted", "deleted"},
         3, {}},
        {"an unexpected reply after the transfer", 2, {"a", "b"}, true, {true, {Reaction::WrongReply}}, 5,
         {"kept", "kept"}, 2, {23, 42}},
        {"an offer answered wrongly, process data", 1, {"a"}, true, {true, {Reaction::WrongOffer}}, 5, {"kept"}, 1,
         {50}, "", "FL_TY_W2K_PRC"},
        {"an offer answered wrongly, another type", 1, {"a"}, true, {true, {Reaction::WrongOffer}}, 5, {"kept"}, 1,
         {}},
        {"version 2 against a server of version 1", 2, {"a"}, true, {false, {}}, 6, {"kept"}, 0, {}},
        {"version 1 keeps a file the server refused and acknowledged", 1, {"a", "b"}, true,
         {true, {Reaction::Nack}}, 0, {"kept", "deleted"}, 2, {}},
        {"a source that cannot be read ends the batch at once", 1, {"first", "b"}, true, {}, 5,
         {"problem", "kept"}, 1, {42}, "file0"},
        // The file is not at fault: set aside, it would never be sent again.
        {"a server gone in the middle of a transfer (v1)", 1, {"a", "b"}, true, {true, {Reaction::Vanish}}, 5,
         {"kept", "kept"}, 1, {42}},
        {"a server gone in the middle of a transfer (v2)", 2, {"a", "b"}, true, {true, {Reaction::Vanish}}, 5,
         {"kept", "kept"}, 1, {42}},
        // Out of memory for its status: the size is unknown, not 0.
        {"a file whose status could not be read is not taken for empty", 1, {"data"}, false, {}, 0, {"kept"}, 1,
         {}, "", "FL_TY_W2K_APP", "file0"},
    };
    // The pauses after empty receives cost nothing.
    UlmaroTest::FakeClock clock;
    // Each case gets its own directory, server, setup and file-system faults.
    for (const Case& c : cases) {
        TempDir dir;
        ScriptedServer server(c.script, dir);
        ProtocolSetUp setUp;
        setUp.sendTo("127.0.0.1", server.port());
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.files.size(); ++i) {
            // Paths are named file0, file1 and so on, matching the names in failReadsOf and
            // failFirstStatusOf.
            paths.push_back(dir.file("file" + std::to_string(i)));
            // A nullopt entry leaves its path without a file.
            if (c.files[i]) dir.write("file" + std::to_string(i), *c.files[i]);
        }
        FaultyFileSystem files;
        if (!c.failReadsOf.empty()) files.fail(FileCall::Read, EIO, c.failReadsOf);
        if (!c.failFirstStatusOf.empty()) files.fail(FileCall::PathStatus, ENOMEM, c.failFirstStatusOf, 1);
        const int32_t result = c.version == 1 ? Protocol::sendFiles(setUp.upstream(), paths, c.type, c.deleteAfter)
                                              : Protocol::sendFilesV2(setUp.upstream(), paths, c.type, c.deleteAfter);
        // The join comes before the checks, so the server's record of offers and received files is
        // complete.
        server.join();
        EXPECT_EQ(result, c.result) << c.name;
        std::vector<std::string> states;
        for (const std::string& path : paths) states.push_back(stateOf(path));
        EXPECT_EQ(states, c.states) << c.name;
        EXPECT_EQ(server.offers().size(), c.offers) << c.name;
        EXPECT_EQ(senderErrors(setUp.log()), c.errors) << c.name;
        // The count covers every path: three paths with one refused still give "Sent 3 file(s)".
        if (result == 0) {
            // Every path counts, refused and skipped ones too.
            EXPECT_TRUE(setUp.log().hasDebug("Sent " + std::to_string(paths.size()) + " file(s) to server")) << c.name;
        }
        // A version mismatch logs no coded message at all.
        if (result == 6) {
            EXPECT_TRUE(setUp.log().coded().empty()) << c.name;
        }
    }
}

TEST(BatchSenderTest, TakenFilesArriveAsTheyAreOnDisk) {
    UlmaroTest::FakeClock clock;
    TempDir dir;
    ScriptedServer server({}, dir);
    ProtocolSetUp setUp;
    setUp.sendTo("127.0.0.1", server.port());
    std::string binary(200000, '\0');
    // 200000 bytes that include zero bytes and every byte value, so any change in transfer would
    // show.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 251);
    // Bytes that look like a line end and a gzip header must also arrive unchanged.
    const std::vector<std::string> paths = {dir.write("one", binary), dir.write("two", "\r\n\x1F\x8B")};
    EXPECT_EQ(Protocol::sendFilesV2(setUp.upstream(), paths, "FL_TY_W2K_APP", false), 0);
    server.join();
    EXPECT_EQ(server.received(), (std::vector<std::string>{binary, "\r\n\x1F\x8B"}));
    EXPECT_EQ(server.offers(), (std::vector<std::string>{"FL_TY_W2K_APP", "FL_TY_W2K_APP"}));
}

TEST(BatchSenderTest, NoFilesAndNoServer) {
    ProtocolSetUp setUp;
    setUp.sendTo("127.0.0.1", UlmaroTest::unusedLoopbackPort());
    // An empty list gives 4 even though no server listens on the port.
    EXPECT_EQ(Protocol::sendFiles(setUp.upstream(), {}, "FL_TY_W2K_APP", true), 4);
    EXPECT_EQ(Protocol::sendFilesV2(setUp.upstream(), {}, "FL_TY_W2K_APP", true), 4);
    TempDir dir;
    const std::vector<std::string> paths = {dir.write("a", "x")};
    // With files but no server, both versions give 3 and leave the file in place.
    EXPECT_EQ(Protocol::sendFiles(setUp.upstream(), paths, "FL_TY_W2K_APP", true), 3);
    EXPECT_EQ(Protocol::sendFilesV2(setUp.upstream(), paths, "FL_TY_W2K_APP", true), 3);
    EXPECT_EQ(stateOf(paths[0]), "kept");
}

// The sender starts only once the stop request is already set, so it must finish the current file
// and offer no more.
TEST(BatchSenderTest, AStopRequestEndsTheOffersAfterTheCurrentFile) {
    TempDir dir;
    ScriptedServer server({}, dir);
    ProtocolSetUp setUp;
    setUp.sendTo("127.0.0.1", server.port());
    const std::vector<std::string> paths = {dir.write("a", "1"), dir.write("b", "2"), dir.write("c", "3")};
    std::atomic<int32_t> result{-1};
    std::atomic<bool> stillRequested{false};
    ThreadInstance job([&] {
        while (!isStopRequested()) std::this_thread::yield();
        // Runs on the job's thread, where isStopRequested reflects the stop called below.
        result = Protocol::sendFilesV2(setUp.upstream(), paths, "FL_TY_W2K_APP", true);
        stillRequested = isStopRequested();
        return 0;
    });
    job.execute();
    job.stop(false, -1, 10000);
    server.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(stillRequested.load());
    // One offer: the first file is sent and deleted, and the rest stay.
    EXPECT_EQ(server.offers().size(), 1u);
    EXPECT_EQ(stateOf(paths[0]), "deleted");
    EXPECT_EQ(stateOf(paths[1]), "kept");
    EXPECT_TRUE(setUp.log().hasDebug("sendFilesV2 received WM_DESTROY, so quitting"));
}

}  // namespace
