/*
 * Tests the cron tab listing and the two requests built on it: one sends the listing to a client,
 * and one starts the job at a given number. Each test configures a real Cron on the fake clock
 * from configuration text written to a temporary directory, so next runs fall a fixed number of
 * seconds after kCronTestStart. shown_ holds the two switches that decide whether inactive and
 * removed jobs are listed, and settings() hands each session a copy. startJob drives the start
 * handler over a socket pair and returns the raw reply bytes, so tags and payloads are compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "common/ProtocolException.h"
#include "cron/CronFixture.h"
#include "cron/CronEngine.h"
#include "logger/ProtocolMessages.h"
#include "network/CrontabListing.h"
#include "network/Protocol.h"
#include "network/Session.h"
#include "support/FaultyNetwork.h"
#include "support/ProcessProbe.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::handleOver;
using UlmaroTest::SocketPair;
using UlmaroTest::stringBytes;

namespace {

// Section headers are padded with dashes to one width; listings are compared byte for byte, so the
// padding is part of the expected text.
const std::string kActive = "--Active jobs---------------------------------------\n";
const std::string kInactive = "--Inactive jobs-------------------------------------\n";
const std::string kSpecial = "--Special jobs--------------------------------------\n";
const std::string kRemoved = "--Jobs not starting again---------------------------\n";
const std::string kNoJobs = "--No jobs-------------------------------------------\n";

// One job entry running the definition "Send", with its further keys.
std::string sendJob(const std::string& name, const std::string& keys) {
    // The operation names the definition Send, which the fixture's constructor parses, so the
    // entry can be configured.
    return confGroup(name, confEntry("operation", "JobDef", "Send") + keys);
}
// Writes the period through TimeSpan::toString; the listing echoes that text, for example P1H for
// 3600 and P30M for 1800 in the cases below.
std::string span(int32_t seconds) { return confEntry("period", "TimeSpan", TimeSpan(seconds).toString()); }
std::string flag(const std::string& key, bool value) { return confEntry(key, "Bool", value ? "true" : "false"); }

// Next runs as the listing writes them (the zone is pinned to UTC).
std::string at(int64_t secondsAfterStart) {
    // Offsets are taken from kCronTestStart and narrowed to 32-bit seconds for DateTime.
    return DateTime(static_cast<int32_t>(UlmaroTest::kCronTestStart + secondsAfterStart)).toLocalString(false, true);
}

// A real cron, configured from text on the fake clock, served by a session
// together with the reader it was configured from.
class CronTabRequestTest : public UlmaroTest::FakeClockCronFixture {
protected:
    CronTabRequestTest() : cronHandle_(new Cron(capture_.centre(), reader_, functions_)) {
        cronHandle_->parseJobDefinitions("Send {\nsendfiles \"x\"\n}\n", "jobs.def");
    }
    ~CronTabRequestTest() override {
        cronHandle_ = SmartPointer<Cron>();
        endRuns();
    }

    // The settings in force: the listing's switches as last configured.
    std::shared_ptr<const ProtocolSettings> settings() const { return std::make_shared<const ProtocolSettings>(shown_); }
    // The listing as a session of this configuration gives it.
    std::string listing() const {
        const std::shared_ptr<const ProtocolSettings> now = settings();
        return CrontabListing::getCronTab(cronHandle_.get(), now->showInactiveJobs, now->showRemovedJobs);
    }
    std::shared_ptr<const UlmaroTest::TestSession::Server> server() const {
        // Only the cron is set; no handler table is needed, because the handlers are called
        // directly.
        auto served = std::make_shared<UlmaroTest::TestSession::Server>();
        served->cron = cronHandle_;
        return served;
    }

    // Writes the jobs and configures the cron; the listing shows the
    // sections given (a switch not given is off, as a missing key is).
    void configureWith(const std::string& jobs, std::optional<bool> showInactive = std::nullopt,
                       std::optional<bool> showRemoved = std::nullopt) {
        shown_.showInactiveJobs = showInactive.value_or(false);
        shown_.showRemovedJobs = showRemoved.value_or(false);
        // On failure the ASSERT returns only from this helper, so configureJobs is skipped while
        // the calling test carries on.
        ASSERT_TRUE(reader_->buildTree(dir_.write("server.conf", confGroup("jobs", jobs))));
        cronHandle_->configureJobs();
    }

    // A job whose run holds until the gate opens, in the active queue.
    SmartPointer<JobSpec> addGated(const std::string& name, int64_t dueAfterStart, int32_t maxConcurrent = 0) {
        const SmartPointer<JobSpec> jobSpec =
            job(name, UlmaroTest::kCronTestStart + dueAfterStart, &gate_, true, maxConcurrent);
        // addJob must return 0. PLACE_ACTIVE puts the job straight into the active queue, which
        // the listing numbers.
        EXPECT_EQ(cronHandle_->addJob(handle(jobSpec), CronEngine::PLACE_ACTIVE), 0);
        return jobSpec;
    }

    // Runs the start-job handler over a fresh socket pair whose client end
    // first sends the index (none: the receive fails). Returns what the
    // client received and sets code to the ProtocolException's code (0 when none).
    std::string startJob(const std::optional<uint32_t>& index, int32_t& code) {
        SocketPair pair;
        std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseSecond(), "peer", setUp_.protocolLog()));
        Protocol server(socket.get());
        // The session gets its own copy of shown_ as it stands at this point.
        UlmaroTest::TestSession session(server, settings(), this->server());
        // Engaged only when no index is sent: the next receive then fails with ECONNRESET, so the
        // handler throws instead of waiting for four bytes that never come.
        std::optional<UlmaroTest::FaultyNetwork> network;
        if (index) {
            SocketPair::writeAll(pair.first(), UlmaroTest::scalarBytes(*index));
        } else {
            network.emplace().fail(UlmaroTest::NetworkCall::Receive, ECONNRESET);
        }
        // thrownCode yields the ProtocolException's code, or -1 when the handler returned
        // normally.
        code = UlmaroTest::thrownCode<ProtocolException>([&session] { session.handleStartJobRequest("CMD_ST_NR_REQ"); });
        // The fault is lifted before the connection closes, so neither the close nor the client's
        // read is affected.
        network.reset();
        // Closing the server end gives the client EOF, so readToEnd returns just the reply.
        server.closeConnection();
        return SocketPair::readToEnd(pair.first());
    }

    UlmaroTest::ProtocolSetUp setUp_;
    SmartPointer<Cron> cronHandle_;
    ProtocolSettings shown_;
};

TEST_F(CronTabRequestTest, TheListingShowsEachSectionAsConfigured) {
    // Hourly "Late" runs at 10:20, half-hourly "Early" at 10:30; "Idle" is
    // inactive, "Once" special (it starts at once), "Never" inactive and
    // not repetitive, so without a period and due now.
    const std::string jobs = sendJob("Late", span(3600) + confEntry("offset", "TimeSpan", "P20M") +
                                                 confEntry("description", "String", "hourly upload")) +
                             sendJob("Early", span(1800)) +
                             sendJob("Idle", span(7200) + flag("active", false) +
                                                 confEntry("description", "String", "resting")) +
                             sendJob("Once", flag("repetitive", false) + confEntry("description", "String", "at start")) +
                             sendJob("Never", flag("active", false) + flag("repetitive", false));
    // Late's offset of P20M puts its first run 1200 seconds after start, and Early's falls at
    // 1800. Early has no description, so its line ends with a space.
    const std::string active = kActive + "0: " + at(1200) + " P1H hourly upload\n" + "1: " + at(1800) + " P30M \n\n";
    // Special jobs carry no number; the description follows in parentheses.
    const std::string special = kSpecial + "   -Once (at start)\n\n";
    struct Case {
        const char* name;
        std::string jobs;
        std::optional<bool> showInactive;
        std::optional<bool> showRemoved;
        std::string listing;
    };
    // Inactive entries carry no number, and Never's missing period shows as P0. In the last case
    // removed jobs are switched on, but there are none and the inactive section is off, so the
    // listing reports no jobs.
    const std::vector<Case> cases = {
        {"no jobs", "", true, true, kNoJobs},
        {"active only", sendJob("Late", span(3600) + confEntry("offset", "TimeSpan", "P20M") +
                                            confEntry("description", "String", "hourly upload")) +
                            sendJob("Early", span(1800)),
         std::nullopt, std::nullopt, active},
        {"the keys missing", jobs, std::nullopt, std::nullopt, active + special},
        {"the keys false", jobs, false, false, active + special},
        {"inactive shown", jobs, true, false,
         active + kInactive + "   " + at(0) + " P0 \n" + "   " + at(7200) + " P2H resting\n\n" +
             special},
        {"only an inactive job, hidden", sendJob("Idle", span(7200) + flag("active", false)), false, true, kNoJobs},
    };
    for (const Case& c : cases) {
        // A fresh cron for each case, so no job from an earlier case is left in the queue.
        cronHandle_ = SmartPointer<Cron>(new Cron(capture_.centre(), reader_, functions_));
        configureWith(c.jobs, c.showInactive, c.showRemoved);
        EXPECT_EQ(listing(), c.listing) << c.name;
    }
}

TEST_F(CronTabRequestTest, TheListingShowsThePeriodAsWritten) {
    // Four spellings of ninety minutes; each is listed exactly as written, not normalised to one
    // form.
    for (const char* period : {"PT1H30M", "P90M", "P1H30M", "P0DT1H30M"}) {
        cronHandle_ = SmartPointer<Cron>(new Cron(capture_.centre(), reader_, functions_));
        configureWith(sendJob("Job", confEntry("period", "TimeSpan", period)));
        EXPECT_EQ(listing(), kActive + "0: " + at(1800) + " " + period + " \n\n") << period;
    }
}

TEST_F(CronTabRequestTest, JobsNotStartingAgainAreListedOnlyWithTheirKey) {
    configureWith("", false, true);
    const SmartPointer<JobSpec> gone = addGated("Gone", 600);
    ASSERT_EQ(cronHandle_->runJob("Gone"), 21);
    remember(gone);
    // Still running, so it moves to the removed jobs.
    cronHandle_->removeJob("Gone");
    // Removed jobs are listed without a number and with empty parentheses, since Gone has no
    // description.
    EXPECT_EQ(listing(), kRemoved + "   -Gone ()\n\n");
    // The running job stays removed; with its switch off, the listing is empty.
    configureWith("", false, false);
    EXPECT_EQ(listing(), kNoJobs);
}

TEST_F(CronTabRequestTest, TheRequestSendsTheListing) {
    configureWith(sendJob("Early", span(1800)));
    SocketPair pair;
    std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseSecond(), "peer", setUp_.protocolLog()));
    Protocol server(socket.get());
    UlmaroTest::TestSession session(server, settings(), this->server());
    // The handler returns false and replies with the ACK tag followed by the listing as one
    // string.
    EXPECT_FALSE(session.handleCronTabRequest("CMD_CRGET_REQ"));
    server.closeConnection();
    EXPECT_EQ(SocketPair::readToEnd(pair.first()),
              "CMD_CRGET_ACK" + stringBytes(kActive + "0: " + at(1800) + " P30M \n\n"));
    EXPECT_TRUE(setUp_.log().hasDebug("Sending cron tab to host \"peer\""));
}

TEST_F(CronTabRequestTest, AJobIsStartedByItsNumberInTheListing) {
    // Listed as 0 "Early" (10:30), 1 "Late" (11:00), 2 "Busy" (tomorrow).
    configureWith(sendJob("Late", span(3600)) + sendJob("Early", span(1800)));
    // Due a day after start and limited to one concurrent run, which runJob then uses up, so any
    // later start of it is refused.
    const SmartPointer<JobSpec> busy = addGated("Busy", 86400, 1);
    ASSERT_EQ(cronHandle_->runJob("Busy"), 21);
    remember(busy);
    struct Case {
        const char* name;
        std::optional<uint32_t> index;
        std::string reply;
        int32_t code;  // -1: none
        std::optional<int32_t> error;
        std::string debug;
    };
    // The index is unsigned on the wire, so -1 arrives as 4294967295 and is refused as past the
    // end. With no index the handler throws before any reply, so the client reads nothing.
    const std::vector<Case> cases = {
        {"a listed job", 1, "CMD_ST_NR_ACK", -1, std::nullopt, "Running job no. 1 (Late), as requested."},
        {"past the end", 3, "CMD_ST_NR_NAC", ProtocolException::PR_INVALID_JOB_NO, std::nullopt,
         "Was requested to start job no. 3, but there are only 3 active jobs."},
        {"negative", static_cast<uint32_t>(-1), "CMD_ST_NR_NAC", ProtocolException::PR_INVALID_JOB_NO, std::nullopt,
         "Was requested to start job no. 4294967295, but there are only 3 active jobs."},
        {"refused by the cron", 2, "CMD_ST_NR_NAC", ProtocolException::PR_CANNOT_RUN,
         ProtocolMessages::JOB_NOT_STARTED, "Cron: Unable to run job 2. Job status=22."},
        {"no index", std::nullopt, "", ProtocolException::PR_RECEIVE, ProtocolMessages::NO_JOB_NUMBER, ""},
    };
    for (const Case& c : cases) {
        setUp_.log().clear();
        int32_t code = 0;
        EXPECT_EQ(startJob(c.index, code), c.reply) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        if (c.error) {
            // A refused run names the job and the reason; a missing index names the peer.
            const std::vector<std::string> expected =
                *c.error == ProtocolMessages::JOB_NOT_STARTED
                    ? std::vector<std::string>{"Busy", "1 run is still going, its limit of concurrent runs"}
                    : std::vector<std::string>{"peer"};
            EXPECT_EQ(setUp_.errorParameters(*c.error), expected) << c.name;
            EXPECT_EQ(setUp_.log().countCoded(LogCommons::ERROR, UlmaroTest::kProtocolModule, *c.error), 1) << c.name;
        } else {
            EXPECT_TRUE(setUp_.log().coded().empty()) << c.name;
        }
        if (!c.debug.empty()) {
            EXPECT_TRUE(setUp_.log().hasDebug(c.debug)) << c.name;
        }
    }
    // Only the job asked for was started.
    EXPECT_TRUE(UlmaroTest::eventually([] { return UlmaroTest::executorRuns.load() == 1; }));
    // The one gated start is Busy's, from runJob before the cases; the one executor run is Late's.
    EXPECT_TRUE(UlmaroTest::eventually([this] { return gate_.started.load() == 1; }));
}

TEST_F(CronTabRequestTest, AStartAfterARunEndedIsAnsweredWithoutWaitingForTheCron) {
    // No pass of the cron runs here: the clock is fake and nothing reaps.
    configureWith("");
    const SmartPointer<JobSpec> busy = addGated("Busy", 600, 1);
    int32_t code = 0;
    // Busy is the only job, so it is number 0.
    ASSERT_EQ(startJob(0u, code), "CMD_ST_NR_ACK");
    remember(busy);
    ASSERT_TRUE(UlmaroTest::eventually([this] { return gate_.started.load() == 1; }));
    const SmartPointer<ThreadInstance> first = static_cast<ThreadSpec&>(*busy).getInstances().at(0);
    // Lets the gated run finish; with no pass of the cron, its ended instance stays with the job.
    gate_.release = true;
    ASSERT_TRUE(UlmaroTest::eventually([&] { return first->hasThreadEnded(); }));
    // The ended run is still listed, but no longer counts against the limit.
    setUp_.log().clear();
    EXPECT_EQ(startJob(0u, code), "CMD_ST_NR_ACK");
    EXPECT_EQ(code, -1) << "nothing thrown";
    EXPECT_TRUE(setUp_.log().coded().empty());
    remember(busy);
    // The second run passes the gate at once, since release stays set.
    EXPECT_TRUE(UlmaroTest::eventually([this] { return gate_.finished.load() == 2; }));
}

TEST_F(CronTabRequestTest, AnIndexOfAnEmptyCronIsOutOfRange) {
    configureWith("");
    // Returns false and logs the count: with no jobs, every number is out of range, 0 included.
    EXPECT_FALSE(CrontabListing::runJobByNumber(*cronHandle_, 0, setUp_.protocolLog()));
    EXPECT_TRUE(setUp_.log().hasDebug("Was requested to start job no. 0, but there are only 0 active jobs."));
}

TEST_F(CronTabRequestTest, TheNumbersFollowTheNextRunsWhenTheQueueIsStale) {
    configureWith("");
    addGated("First", 600);
    const SmartPointer<JobSpec> moved = addGated("Second", 1200);
    // Moved behind "First" without the queue being sorted again, as reaping does.
    cronHandle_->findJob("First")->setNextRun(DateTime(static_cast<int32_t>(UlmaroTest::kCronTestStart + 1800)));
    // First is now due at 1800, after Second at 1200, while the queue still holds First in front;
    // the listing numbers by next run all the same.
    EXPECT_EQ(listing(), kActive + "0: " + at(1200) + " P1H \n" + "1: " + at(1800) + " P1H \n\n");
    // Number 0 resolves the same way, so Second is the job started.
    EXPECT_TRUE(CrontabListing::runJobByNumber(*cronHandle_, 0, setUp_.protocolLog()));
    remember(moved);
    EXPECT_TRUE(UlmaroTest::eventually([this] { return gate_.started.load() == 1; }));
    EXPECT_TRUE(setUp_.log().hasDebug("Running job no. 0 (Second), as requested."));
}

}  // namespace
