#include "server/Startup.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JobInstance.h"
#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "server/ApplyReport.h"
#include "server/Core.h"
#include "server/CoreHandOver.h"
#include "server/Reloader.h"
#include "CoreTestSupport.h"
#include "support/ConfText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using Ulmaro::Startup;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;

// The server's threads, as calls in their order.
class RecordingThreads : public Startup::Threads {
public:
    void requireFreePorts() override { calls.push_back("requireFreePorts"); }
    void startListener() override { calls.push_back("startListener"); }
    void awaitListening() override { calls.push_back("awaitListening"); }
    void startWriter() override { calls.push_back("startWriter"); }
    std::vector<std::string> calls;
};

class NoApplier : public Ulmaro::Reloader::Applier {
public:
    void applySettings(const Ulmaro::ApplyReport&) override {}
    void applyMetrics() override {}
    void applyPorts(Ulmaro::ApplyReport&) override {}
};

// The first core makes sure of its ports before it says it started and
// waits until it listens; a rebuilt one leaves a listener that cannot
// start to the watchdog. Both start the listener after the cron and the
// writer last, once the client records are loaded.
TEST(StartupTest, TheThirdStageStartsTheServersThreadsInOrder) {
    struct Case {
        bool firstCore;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {true, {"requireFreePorts", "startListener", "awaitListening", "startWriter"}},
        {false, {"startListener", "startWriter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstCore ? "first core" : "later core");
        UlmaroTest::LogCapture log;
        UlmaroTest::TempDir tree;
        Ulmaro::SmartPointer<Ulmaro::ConfReader> reader(new Ulmaro::ConfReader(log.centre()));
        reader->buildTreeFromText("server.conf",
                                  confGroup("Ulmaro", confGroup("directories", confEntry("conf", "DirName",
                                                                                         tree.path() + "/"))));
        Ulmaro::Core::Parts parts = UlmaroTest::testCoreParts(log, reader);
        parts.makeCron = UlmaroTest::testCron(log, reader);
        const auto core = UlmaroTest::makeTestCore(std::move(parts));
        Ulmaro::ServerSettings settings;
        settings.firstCore = c.firstCore;
        NoApplier applier;
        Ulmaro::Reloader reloader(core, std::make_shared<Ulmaro::CoreHandOver>(), c.firstCore, applier,
                                  [] { return nullptr; });
        RecordingThreads threads;
        Startup startup(core, settings, reloader, threads);
        startup.stage3();
        EXPECT_EQ(threads.calls, c.calls);
        EXPECT_NE(core->listener(), nullptr);
        // The client records were there before the writer could write them.
        EXPECT_EQ(UlmaroTest::TempDir::read(tree.path() + "/" + Startup::kClientInfoFileName), "{}");
        EXPECT_EQ(core->cron()->getThreadStatus(), Ulmaro::JobInstance::STATUS_RUNNING);
        EXPECT_TRUE(core->stopCron(false));
    }
}

}  // namespace
