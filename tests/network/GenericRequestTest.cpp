/*
 * Tests the session's answers to the generic requests: ping, version, date, reconfigure and
 * restart. Each handler runs on the server end of a socket pair, and the test reads what reached
 * the client end. Because answer() closes the server end before it reads, a test calls it only
 * after its last handler has sent. The served_ object is shared with the session, so a test
 * installs the reload and restart reactions before it calls a handler. The static version and date
 * helpers are checked on their own against the environment, version files, time zone and fake
 * clock.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "common/ProtocolException.h"
#include "common/SystemInfo.h"
#include "logger/ProtocolMessages.h"
#include "network/Protocol.h"
#include "network/Session.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedTimeZone.h"
#include "support/TempRegistry.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::handleOver;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::SocketPair;
using UlmaroTest::stringBytes;
using UlmaroTest::TempDir;

namespace {

// A handler's conversation over a socket pair: the server's end runs the
// handler, the test reads the client's end.
class GenericRequestTest : public ::testing::Test {
protected:
    // Members are built in declaration order, which this list follows. setUp_ must exist before
    // socket_ takes its log, pair_ must exist before its second end is handed over, and server_
    // must exist before session_ is built on it.
    GenericRequestTest()
        : socket_(handleOver(pair_.releaseSecond(), "peer", setUp_.protocolLog())),
          server_(socket_.get()),
          served_(std::make_shared<UlmaroTest::TestSession::Server>()),
          session_(server_, setUp_.settings(), served_) {}

    // What the client receives until the server's end closes.
    std::string answer() {
        // Closing the server end first gives the client an end of stream; otherwise readToEnd
        // would keep waiting for more bytes.
        server_.closeConnection();
        return SocketPair::readToEnd(pair_.first());
    }

    UlmaroTest::TempRegistry registry_;
    // Holds InstallVersion unset for the fixture's lifetime, so a value in the runner's
    // environment cannot reach the version answers. Tests that need a value set one in a narrower
    // scope.
    ScopedEnvironment noVersion_{"InstallVersion", std::nullopt};
    ProtocolSetUp setUp_;
    SocketPair pair_;
    std::unique_ptr<SocketHandle> socket_;
    Protocol server_;
    // What the session finds of its server; the tests fill in the reactions.
    const std::shared_ptr<UlmaroTest::TestSession::Server> served_;
    UlmaroTest::TestSession session_;
};

TEST_F(GenericRequestTest, APingIsAcknowledged) {
    // The reply is the 13-byte tag alone, with no payload after it.
    EXPECT_FALSE(session_.handlePing("PING_REQ_____"));
    EXPECT_EQ(answer(), "PING_ACK_____");
    EXPECT_TRUE(setUp_.log().hasDebug("Was pinged by host \"peer\""));
}

TEST_F(GenericRequestTest, TheInstalledVersion) {
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::optional<std::string> file;
        bool withDirectory;
        std::string version;
        int32_t error;
    };
    const std::vector<Case> cases = {
        {"the environment wins", "7.1.2", "6.5.0.0", true, "7.1.2", 0},
        {"line end stripped", std::nullopt, "6.5.0.0\r\n", true, "6.5.0.0", 0},
        {"blanks only", std::nullopt, " \t \n", true, "", 0},
        {"a trailing byte above 127", std::nullopt, "6.5\xE9", true, "6.5", 0},
        {"no configuration directory", std::nullopt, "6.5", false, "UNKNOWN", ProtocolMessages::CONF_KEY},
        {"no version file", std::nullopt, std::nullopt, true, "UNKNOWN", ProtocolMessages::NO_VERSION},
    };
    for (const Case& c : cases) {
        // Cleared so the counts below are for this case alone.
        setUp_.log().clear();
        // A fresh directory per case, so a version file from an earlier case is never found.
        TempDir directory;
        if (c.file) directory.write("version", *c.file);
        const std::optional<std::string> conf =
            c.withDirectory ? std::optional<std::string>(directory.path() + "/") : std::nullopt;
        // Scoped to the iteration, so the variable is restored before the next case.
        const ScopedEnvironment environment("InstallVersion", c.environment);
        EXPECT_EQ(Session::getInstallVersion(conf, setUp_.protocolLog()), c.version) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(setUp_.log().countCoded(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, c.error), 1) << c.name;
            if (c.error == ProtocolMessages::CONF_KEY) {
                EXPECT_EQ(setUp_.log().parametersOf(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL,
                                                    ProtocolMessages::CONF_KEY),
                          std::vector<std::string>{"Ulmaro.directories.conf"});
            }
        } else {
            EXPECT_TRUE(setUp_.log().coded().empty()) << c.name;
        }
    }
}

TEST_F(GenericRequestTest, TheVersionAnswerNamesTheHost) {
    const ScopedEnvironment environment("InstallVersion", "6.5.0.0");
    EXPECT_FALSE(session_.handleVersionRequest("CMD_VRGET_REQ"));
    // The payload is the version line followed by the host's architecture and operating system.
    EXPECT_EQ(answer(), "CMD_VRGET_ACK" + stringBytes("Ulmaro Resources, version 6.5.0.0\non a " + SystemInfo::getArch() +
                                                      "-" + SystemInfo::getOs() + " computer."));
}

TEST_F(GenericRequestTest, TheDateTellsTheZone) {
    struct Case {
        const char* zone;
        int64_t seconds;
        std::string text;
    };
    // 1688212800 is 12:00 UTC on 1 July 2023, which is 14:00 in summer time in Berlin (DST=60).
    // 1673352000 is 12:00 UTC on 10 January, which is 13:00 CET (DST=0). The POSIX zone "<...>-3"
    // is three hours east of UTC, so 12:00 UTC reads 15:00+03:00, and its name is shown as
    // "(undef)".
    const std::vector<Case> cases = {
        {"Europe/Berlin", 1688212800, "2023-07-01T14:00:00+02:00 (CEST) -- DST=60 TZ=Europe/Berlin epoch=1688212800"},
        {"Europe/Berlin", 1673352000, "2023-01-10T13:00:00+01:00 (CET) -- DST=0 TZ=Europe/Berlin epoch=1673352000"},
        {"<ABCDEFGHIJKLMNOPQRSTUVWX>-3", 1688212800,
         "2023-07-01T15:00:00+03:00 (undef) -- DST=0 TZ=<ABCDEFGHIJKLMNOPQRSTUVWX>-3 epoch=1688212800"},
    };
    for (const Case& c : cases) {
        const auto zone = UlmaroTest::ScopedTimeZone::system(c.zone);
        // The fake clock counts milliseconds, hence the factor of 1000.
        UlmaroTest::FakeClock clock(c.seconds * 1000);
        EXPECT_EQ(Session::getDateText(), c.text) << c.zone;
    }
    // The same first instant again, this time through the request handler, whose answer carries
    // the identical text.
    const auto zone = UlmaroTest::ScopedTimeZone::system("Europe/Berlin");
    UlmaroTest::FakeClock clock(1688212800LL * 1000);
    EXPECT_FALSE(session_.handleDateRequest("CMD_DAGET_REQ"));
    EXPECT_EQ(answer(), "CMD_DAGET_ACK" + stringBytes(cases[0].text));
}

TEST_F(GenericRequestTest, EachHookRunsOnceAfterItsAcknowledgement) {
    std::vector<std::string> events;
    // Each hook records its name, so the order in which they ran can be checked afterwards.
    served_->reload = [&events] { events.push_back("reload"); };
    served_->restart = [&events] { events.push_back("restart"); };
    EXPECT_FALSE(session_.handleReconfigureRequest("CMD_HUP_D_REQ"));
    // Reads exactly the tag rather than calling answer(), because answer() would close the server
    // end that the restart request still needs.
    EXPECT_EQ(SocketPair::readUpTo(pair_.first(), 13), "CMD_HUP_D_ACK");
    EXPECT_FALSE(session_.handleRestartRequest("CMD_RST_D_REQ"));
    EXPECT_EQ(answer(), "CMD_RST_D_ACK");
    EXPECT_EQ(events, (std::vector<std::string>{"reload", "restart"}));
    EXPECT_EQ(setUp_.log().countCoded(LogCommons::NOTICE, LogCommons::MODULE_PROTOCOL, ProtocolMessages::RESTART_ASKED),
              1);
}

TEST_F(GenericRequestTest, NoRestartWithoutTheAcknowledgement) {
    bool restarted = false;
    served_->restart = [&restarted] { restarted = true; };
    // With Send failing with ECONNRESET, the acknowledgement cannot be written and the handler
    // throws PR_SEND. The restart hook must not run then, and no RESTART_ASKED notice may be
    // logged.
    UlmaroTest::FaultyNetwork network;
    network.fail(UlmaroTest::NetworkCall::Send, ECONNRESET);
    EXPECT_EQ(UlmaroTest::thrownCode<ProtocolException>(
                  [this] { session_.handleRestartRequest("CMD_RST_D_REQ"); }),
              ProtocolException::PR_SEND);
    EXPECT_FALSE(restarted);
    // The error names the unsent tag and the peer's host text.
    EXPECT_EQ(
        setUp_.log().parametersOf(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, ProtocolMessages::REPLY_NOT_SENT),
        (std::vector<std::string>{"CMD_RST_D_ACK", "peer"}));
    EXPECT_EQ(setUp_.log().countCoded(LogCommons::NOTICE, LogCommons::MODULE_PROTOCOL, ProtocolMessages::RESTART_ASKED),
              0);
    // A ping whose acknowledgement fails is still answered as far as it can be.
    EXPECT_FALSE(session_.handlePing("PING_REQ_____"));
}

TEST_F(GenericRequestTest, WithoutTheServerRequestsAreAnsweredAllTheSame) {
    // served_ has no hooks set here, so each request is acknowledged anyway and a debug line
    // records the missing server. The two tags arrive back to back.
    EXPECT_FALSE(session_.handleReconfigureRequest("CMD_HUP_D_REQ"));
    EXPECT_FALSE(session_.handleRestartRequest("CMD_RST_D_REQ"));
    EXPECT_EQ(answer(), "CMD_HUP_D_ACKCMD_RST_D_ACK");
    EXPECT_TRUE(setUp_.log().hasDebug("Session: No server to reconfigure."));
    EXPECT_TRUE(setUp_.log().hasDebug("Session: No server to restart."));
}

}  // namespace
