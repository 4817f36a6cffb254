/*
 * Tests CatchProcess, which reads the value named "JOB_" plus a job's operation name and, when it
 * names a live process whose start time matches, returns that process for the job. Each test
 * starts a real sleeping child, puts its ids and start time into the value through the environment
 * or the fake registry, and checks the caught process, the reason logged for unusable values, and
 * how adding a special or a built-in job passes the process on.
 */
#include "cron/CatchProcess.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "CronFixture.h"
#include "common/ProcessInstance.h"
#include "common/Resources.h"
#include "cron/CronJob.h"
#include "logger/CronMessages.h"
#include "logger/LogCommons.h"
#include "platform/ProcessInfo.h"
#include "support/ProcessProbe.h"
#include "support/ScopedEnvironment.h"

using namespace Ulmaro;

namespace {

// A sleeping child of the test, stopped at the end; and a job over the
// definition "Send" whose operation name selects the value "JOB_Send".
class CatchProcessTest : public UlmaroTest::CronFixture {
protected:
    CatchProcessTest() : child_("/bin/sleep", "30", false, false) {
        // The child's pid and start time are read right after it starts; every value in these
        // tests is built from them.
        child_.execute();
        pid_ = child_.getProcessId();
        EXPECT_TRUE(Platform::readProcessStartTime(static_cast<int32_t>(pid_), start_));
    }
    ~CatchProcessTest() override {
        endRuns();
        child_.stop(true, 1, 1000);
    }

    SmartPointer<JobSpec> sendJob() {
        // The definition can be looked up by name only once cron() has stored it; the job takes
        // its data and the fake executor and is locked, as configured jobs are.
        cron();  // stores the definitions
        const CronJob* definition = Cron::findCronJob("Send");
        SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(&UlmaroTest::fakeExecutor, definition->getJobData()));
        jobSpec->setName("Sender");
        jobSpec->setOperationName("Send");
        jobSpec->lock();
        return SmartPointer<JobSpec>(jobSpec);
    }
    const JobOperation& lastOperation() {
        return Cron::findCronJob("Send")->getOperations().back();
    }
    // The thread id is given as the pid too.
    std::string ids() const { return "pid=" + std::to_string(pid_) + ";tid=" + std::to_string(pid_); }

    ProcessInstance child_;
    uint32_t pid_ = 0;
    uint64_t start_ = 0;
};

TEST_F(CatchProcessTest, AValueOfALiveChildWithItsStartTimeIsAttached) {
    // Keys may come in any order with unknown keys among them, and digits followed by other
    // characters ("abc" after the tid) are still read as the number.
    for (const std::string& text : {ids() + ";start=" + std::to_string(start_),
                                    "start=" + std::to_string(start_) + ";x=1;" + ids() + "abc"}) {
        UlmaroTest::ScopedEnvironment value("JOB_Send", text);
        cron();
        const SmartPointer<ProcessInstance> caught = CatchProcess(*sendJob(), cron().unit());
        ASSERT_FALSE(caught.isNull()) << text;
        EXPECT_EQ(caught->getProcessId(), pid_);
        EXPECT_TRUE(capture_.hasDebug("Cron: Caught running job Sender status 17."));
    }
}

TEST_F(CatchProcessTest, UnusableValuesGiveNoProcess) {
    struct Case {
        std::string text;
        int32_t reason;  // 0: silently none
    };
    const std::string start = ";start=" + std::to_string(start_);
    // A wrong start time or a pid with no process gives none without any log; missing or zero ids,
    // or a missing or zero start time, are logged with reason 221.
    const Case cases[] = {
        {ids() + ";start=" + std::to_string(start_ + 1), 0},
        {"pid=999999999;tid=999999999" + start, 0},
        {ids(), 221},
        {ids() + ";start=0", 221},
        {"pid=" + std::to_string(pid_) + start, 221},
        {"tid=" + std::to_string(pid_) + start, 221},
        {"pid=0;tid=0" + start, 221},
    };
    cron();
    for (const Case& c : cases) {
        UlmaroTest::ScopedEnvironment value("JOB_Send", c.text);
        // The capture is cleared per case, so each check sees only that call's messages.
        capture_.clear();
        EXPECT_TRUE(CatchProcess(*sendJob(), cron().unit()).isNull()) << c.text;
        if (c.reason == 0) {
            EXPECT_TRUE(capture_.coded().empty()) << c.text;
        } else {
            EXPECT_EQ(
                capture_.parametersOf(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::BAD_PROCESS_VALUE),
                (std::vector<std::string>{"JOB_Send", std::to_string(c.reason)}))
                << c.text;
        }
    }
    // No value at all: none, silently.
    capture_.clear();
    // Outside the loop the environment value is gone, so there is nothing to read.
    EXPECT_TRUE(CatchProcess(*sendJob(), cron().unit()).isNull());
    EXPECT_TRUE(capture_.coded().empty());
}

TEST_F(CatchProcessTest, ANumberValueIsRefused) {
    forgetResourceKeysForTesting();
    std::string key = resourceKeyPath("");
    std::replace(key.begin(), key.end(), '\\', '/');
    // The key path is turned to forward slashes for the fake registry, and a DWORD where text is
    // expected is refused with reason 195.
    registry_.write(key, "JOB_Send", "dword:00000001");
    cron();
    EXPECT_TRUE(CatchProcess(*sendJob(), cron().unit()).isNull());
    EXPECT_EQ(capture_.parametersOf(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::BAD_PROCESS_VALUE),
              (std::vector<std::string>{"JOB_Send", "195"}));
    forgetResourceKeysForTesting();
}

TEST_F(CatchProcessTest, AnAddedSpecialJobHandsTheProcessToItsLastOperationOnce) {
    UlmaroTest::ScopedEnvironment value("JOB_Send", ids() + ";start=" + std::to_string(start_));
    SmartPointer<JobSpec> job = sendJob();
    // Adding the special job catches the process and attaches it to the definition's last
    // operation.
    ASSERT_EQ(cron().addJob(handle(job), 2), 0);
    remember(job);
    ASSERT_TRUE(lastOperation().hasAttachedProcess());
    const SmartPointer<ProcessInstance> taken = lastOperation().takeAttachedProcess();
    ASSERT_FALSE(taken.isNull());
    EXPECT_EQ(taken->getProcessId(), pid_);
    // Taking hands the process over, so a second take finds nothing.
    EXPECT_TRUE(lastOperation().takeAttachedProcess().isNull());
}

TEST_F(CatchProcessTest, ABuiltInJobReleasesTheProcessWhichRunsOn) {
    UlmaroTest::ScopedEnvironment value("JOB_Archiver", ids() + ";start=" + std::to_string(start_));
    // A built-in job has no definition data; its operation name alone picks the value
    // "JOB_Archiver".
    SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(&UlmaroTest::fakeBuiltin, nullptr));
    jobSpec->setName("Archive");
    jobSpec->setOperationName("Archiver");
    jobSpec->lock();
    ASSERT_EQ(cron().addJob(handle(SmartPointer<JobSpec>(jobSpec)), 2), 0);
    remember(SmartPointer<JobSpec>(jobSpec));
    EXPECT_TRUE(capture_.hasDebug("Cron: Caught running job Archive status 17."));
    // The caught process is released rather than stopped, so the child keeps running.
    EXPECT_EQ(child_.getStatus(), JobInstance::STATUS_RUNNING);
    EXPECT_FALSE(UlmaroTest::isProcessGone(static_cast<int32_t>(pid_)));
}

}  // namespace
