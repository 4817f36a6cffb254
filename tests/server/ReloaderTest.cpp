/*
 * Tests Reloader, which reads and checks server.conf through a source function, puts the result in
 * force on a Core, has an Applier apply it, logs RELOADED or RELOAD_FAILED and leaves the
 * configuration in force in a CoreHandOver for a later core. configureStart runs first; reload
 * runs after it for each changed file. A first core with errors stops with an exception, while a
 * later core goes on with the configuration handed over and returns why in a string. Settings are
 * immutable snapshots swapped whole on each accepted reload, so a holder of an old one keeps
 * reading one configuration.
 */
#include "server/Reloader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CoreException.h"
#include "common/DOMNode.h"
#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LogCommons.h"
#include "logger/ServerMessages.h"
#include "server/ApplyReport.h"
#include "server/CheckedConfiguration.h"
#include "server/ConfigCheck.h"
#include "server/Core.h"
#include "server/Settings.h"
#include "server/CoreHandOver.h"
#include "CoreTestSupport.h"
#include "support/ConfText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using Ulmaro::CheckedConfiguration;
using Ulmaro::LogCommons;
using Ulmaro::Reloader;
namespace ServerMessages = Ulmaro::ServerMessages;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;

// The module number under which the reloader's server messages are looked up in the captured log.
constexpr int32_t kServerModule = 31;

// The server's share of each application, counted.
class CountingApplier : public Reloader::Applier {
public:
    void applySettings(const Ulmaro::ApplyReport&) override { ++settings; }
    void applyMetrics() override { ++metrics; }
    void applyPorts(Ulmaro::ApplyReport& report) override {
        ++ports;
        report.ports = ", port 47001";
        // With addressWaits set, the listen address is reported as waiting for a restart, which
        // the NOTICE appends after what was applied.
        if (addressWaits) report.waitsForRestart(Ulmaro::ConfigKeys::kProtocolNetworkListenAddress);
    }
    bool addressWaits = false;
    int32_t settings = 0;
    int32_t metrics = 0;
    int32_t ports = 0;
};

// A reloader over a core whose reader the test's files fill; its source
// reads the file the test wrote, or fails as a builder would.
class ReloaderTest : public ::testing::Test {
protected:
    // The reader logs into the capture, and the core is built over that same reader.
    ReloaderTest() {
        reader_ = Ulmaro::SmartPointer<Ulmaro::ConfReader>(new Ulmaro::ConfReader(log_.centre()));
        core_ = UlmaroTest::makeTestCore(log_, reader_);
    }
    // Builds a server.conf whose conf and incoming directories lie under the temporary tree, with
    // the given text as server-port; the port is not checked here.
    std::string withPort(const std::string& port) const {
        const std::string directories = confEntry("conf", "DirName", tree_.path() + "/") +
                                        confEntry("incoming", "DirName", tree_.path() + "/incoming/");
        return confGroup("Ulmaro", confGroup("directories", directories)) +
               confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", port)));
    }
    std::unique_ptr<Reloader> makeReloader(bool firstCore) {
        // firstCore chooses between throwing on a file with errors and going on with the
        // handed-over configuration. The source returns null while builderFails_ is set, which the
        // reloader reports as a failed builder.
        return std::make_unique<Reloader>(core_, handOver_, firstCore, applier_, [this] {
            return builderFails_ ? nullptr : CheckedConfiguration::read(tree_.path() + "/server.conf", false);
        });
    }
    void writeConf(const std::string& text) { tree_.write("server.conf", text); }
    // Reads the port from the configuration the core now has; if the key is missing, port stays 0
    // and "0" is returned.
    std::string portInForce() const {
        uint16_t port = 0;
        core_->configuration()->getNetworkPort(Ulmaro::ConfigKeys::kProtocolNetworkServerPort, port);
        return std::to_string(port);
    }
    std::vector<std::string> parametersOf(int32_t severity, int32_t number) const {
        return log_.parametersOf(severity, kServerModule, number);
    }

    UlmaroTest::LogCapture log_;
    UlmaroTest::TempDir tree_;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> reader_;
    std::shared_ptr<Ulmaro::Core> core_;
    // Shared by every reloader a test makes, which is how a reloader made with firstCore false
    // finds what an earlier one put in force.
    const std::shared_ptr<Ulmaro::CoreHandOver> handOver_ = std::make_shared<Ulmaro::CoreHandOver>();
    CountingApplier applier_;
    bool builderFails_ = false;
};

TEST_F(ReloaderTest, AReloadAppliesTheCheckedBytesAndSaysWhatChanged) {
    writeConf(withPort("47001"));
    const auto reloader = makeReloader(true);
    std::string kept;
    // configureStart returns true and leaves kept empty when nothing earlier had to be kept.
    ASSERT_TRUE(reloader->configureStart(kept));
    EXPECT_EQ(kept, "");
    EXPECT_EQ(portInForce(), "47001");
    // The start applies the settings; its metrics and ports are the start's own.
    EXPECT_EQ(applier_.settings, 1);
    EXPECT_EQ(applier_.metrics, 0);
    EXPECT_EQ(applier_.ports, 0);

    writeConf(withPort("47002"));
    reloader->reload();
    EXPECT_EQ(portInForce(), "47002");
    EXPECT_EQ(applier_.settings, 2);
    EXPECT_EQ(applier_.metrics, 1);
    EXPECT_EQ(applier_.ports, 1);
    // The four parameters are the reload's number (1 for the first), the server.conf path, what
    // changed (naming the key) and the summary of what was applied.
    const std::vector<std::string> notice = parametersOf(LogCommons::NOTICE, ServerMessages::RELOADED);
    ASSERT_EQ(notice.size(), 4u);
    EXPECT_EQ(notice[0], "1");
    EXPECT_EQ(notice[1], Ulmaro::ConfigCheck::serverConfPath());
    EXPECT_NE(notice[2].find("protocol.network.server-port"), std::string::npos) << notice[2];
    EXPECT_EQ(notice[3], "logging and jobs configured, port 47001, files stored as sent, metrics off");
    // The success count rises only on a reload: the start left it at 0.
    EXPECT_EQ(core_->metrics().configReloadSuccessful().value(), 1);
    // What a later core keeps when its own file has errors.
    ASSERT_NE(handOver_->configurationInForce(), nullptr);
    EXPECT_EQ(handOver_->configurationInForce()->text(), withPort("47002"));
}

// What waits for a restart is told in the reload's one NOTICE, after what was applied.
TEST_F(ReloaderTest, AReloadsNoticeNamesTheKeysThatWaitForARestart) {
    writeConf(withPort("47001"));
    const auto reloader = makeReloader(true);
    std::string kept;
    ASSERT_TRUE(reloader->configureStart(kept));
    // Set after the start, so only the reload's applyPorts marks the listen address.
    applier_.addressWaits = true;
    writeConf(withPort("47002"));
    reloader->reload();
    const std::vector<std::string> notice = parametersOf(LogCommons::NOTICE, ServerMessages::RELOADED);
    ASSERT_EQ(notice.size(), 4u);
    EXPECT_EQ(notice[3],
              "logging and jobs configured, port 47001, files stored as sent, metrics off; waiting for a restart: "
              "protocol.network.listen-address");
}

TEST_F(ReloaderTest, AFailedReloadLeavesTheConfigurationWholeAndIsToldEachTime) {
    writeConf(withPort("47001"));
    const auto reloader = makeReloader(true);
    std::string kept;
    ASSERT_TRUE(reloader->configureStart(kept));
    // The start has already applied once, and every failure below must leave that count alone.
    const int32_t settingsBefore = applier_.settings;

    struct Case {
        const char* name;
        std::string conf;
        bool builderFails;
        std::string why;
    };
    // The same bad file is reloaded twice to show that each failure is logged again, not only the
    // first.
    const Case cases[] = {
        {"a value the server cannot use", withPort("70000"), false,
         "protocol.network.server-port: \"70000\" is no port: a port is a number from 1 to 65535"},
        {"the same again", withPort("70000"), false,
         "protocol.network.server-port: \"70000\" is no port: a port is a number from 1 to 65535"},
        {"the builder failed", withPort("47009"), true, "the configuration builder failed (see its CRITICAL message)"},
    };
    int32_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        log_.clear();
        writeConf(c.conf);
        builderFails_ = c.builderFails;
        reloader->reload();
        const std::vector<std::string> error = parametersOf(LogCommons::ERROR, ServerMessages::RELOAD_FAILED);
        ASSERT_EQ(error.size(), 2u);
        // number counts the reloads, so the cases expect 1, 2 and 3 as the first parameter.
        EXPECT_EQ(error[0], std::to_string(number));
        EXPECT_NE(error[1].find(c.why), std::string::npos) << error[1];
        EXPECT_EQ(log_.countCoded(LogCommons::NOTICE, kServerModule, ServerMessages::RELOADED), 0);
        EXPECT_EQ(portInForce(), "47001");
        EXPECT_EQ(applier_.settings, settingsBefore);
        // The start never calls applyPorts, and no failed reload reaches the applier, so the count
        // stays 0.
        EXPECT_EQ(applier_.ports, 0);
        EXPECT_EQ(core_->metrics().configReloadSuccessful().value(), 0);
    }
}

TEST_F(ReloaderTest, AStartWithErrorsStopsTheFirstCoreAndKeepsTheOneInForceForALaterOne) {
    writeConf(withPort("47001"));
    {
        std::string kept;
        // In its own scope, so this reloader is gone before the next; it leaves 47001 in force on
        // core_ and in handOver_.
        ASSERT_TRUE(makeReloader(true)->configureStart(kept));
    }
    writeConf(withPort("70000"));
    std::string kept;
    try {
        // A first core on a file with errors throws CO_CONFIG_ERRORS instead of returning false.
        makeReloader(true)->configureStart(kept);
        ADD_FAILURE() << "the first core started on a file with errors";
    } catch (const Ulmaro::CoreException& e) {
        EXPECT_EQ(e.getCode(), Ulmaro::CoreException::CO_CONFIG_ERRORS);
    }
    EXPECT_EQ(portInForce(), "47001");

    // A rebuilt core goes on with the configuration before it, and says why.
    ASSERT_TRUE(makeReloader(false)->configureStart(kept));
    EXPECT_NE(kept.find("\"70000\" is no port"), std::string::npos) << kept;
    EXPECT_EQ(portInForce(), "47001");
    EXPECT_EQ(core_->checkedConfiguration()->text(), withPort("47001"));

    builderFails_ = true;
    // With the builder failing, a later core returns false instead of throwing.
    EXPECT_FALSE(makeReloader(false)->configureStart(kept));
}

// A reload makes the server's settings anew and swaps them in whole: a
// thread that took the ones before (the census counting incoming/, say)
// goes on with one configuration's values, never half of the next.
TEST_F(ReloaderTest, AReloadSwapsTheSettingsWholeAndTheOldOnesStayWithTheirHolder) {
    writeConf(withPort("47001"));
    const auto reloader = makeReloader(true);
    std::string kept;
    ASSERT_TRUE(reloader->configureStart(kept));
    // The holder's shared pointer keeps this snapshot alive after the core has swapped in another.
    const std::shared_ptr<const Ulmaro::Settings> held = core_->settings();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->network.plainPort, 47001);
    EXPECT_EQ(held->directories.incoming, tree_.path() + "/incoming/");

    writeConf(withPort("47002"));
    reloader->reload();
    const std::shared_ptr<const Ulmaro::Settings> now = core_->settings();
    // Each accepted reload makes a new snapshot object; the held one still says 47001.
    EXPECT_NE(now, held);
    EXPECT_EQ(now->network.plainPort, 47002);
    EXPECT_EQ(held->network.plainPort, 47001);

    // A refused file leaves the settings in force as they are, the very same object.
    writeConf(withPort("70000"));
    reloader->reload();
    EXPECT_EQ(core_->settings(), now);
}

// What the listener and the metrics endpoint take from a snapshot stays
// with it: a reload that changes them makes a new one.
// A session holds the snapshot it started with (here a thread reading as one
// does): across reloads it reads that one configuration whole, through a
// reader nobody rebuilds, while the core and its cron go on with the new one.
TEST_F(ReloaderTest, ASessionHoldingTheOldSnapshotReadsItsConfigurationWholeAcrossReloads) {
    // This core also gets a cron, so the test can check which reader the cron reads its jobs from.
    Ulmaro::Core::Parts parts = UlmaroTest::testCoreParts(log_, reader_);
    parts.makeCron = UlmaroTest::testCron(log_, reader_);
    core_ = UlmaroTest::makeTestCore(std::move(parts));
    const auto conf = [this](const std::string& port, const std::string& incoming, const std::string& jobs) {
        const std::string directories = confEntry("conf", "DirName", tree_.path() + "/") +
                                        confEntry("incoming", "DirName", tree_.path() + "/" + incoming + "/");
        return confGroup("Ulmaro", confGroup("directories", directories)) + jobs +
               confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", port)));
    };
    // The entry points at an empty jobs.def and defines the job "Nightly" (Archiver, once a day).
    // Only the third file carries it, so finding Nightly shows that the cron read the newest
    // configuration.
    const std::string nightly = confEntry(
        "jobs", "FileName", tree_.write("jobs.def", ""),
        confGroup("Nightly", confEntry("operation", "Function", "Archiver") + confEntry("period", "TimeSpan", "P1D")));
    writeConf(conf("47001", "first", ""));
    const auto reloader = makeReloader(true);
    std::string kept;
    ASSERT_TRUE(reloader->configureStart(kept));
    const std::shared_ptr<const Ulmaro::Settings> held = core_->settings();
    ASSERT_NE(held, nullptr);
    ASSERT_FALSE(held->reader.isNull());
    EXPECT_TRUE(core_->configuration().isSameObject(held->reader));
    // The tree is taken before the reloads, to compare by identity afterwards.
    const std::shared_ptr<const Ulmaro::DOMNode> heldTree = held->reader->getTree();
    const std::string firstIncoming = tree_.path() + "/first/";

    std::atomic<bool> reloadsDone{false};
    std::atomic<int32_t> reads{0};
    std::atomic<int32_t> otherReads{0};
    std::thread session([&] {
        // Reads while the reloads run, and once more after them.
        for (bool last = false; !last;) {
            // last is read before the reads, so the final pass starts only after both reloads have
            // returned.
            last = reloadsDone.load();
            uint16_t port = 0;
            std::string incoming;
            held->reader->getNetworkPort(Ulmaro::ConfigKeys::kProtocolNetworkServerPort, port);
            held->reader->getDirName(Ulmaro::ConfigKeys::kUlmaroDirectoriesIncoming, incoming);
            // Any read of a port or an incoming directory other than those of the first file is
            // counted as a mixed read.
            if (port != 47001 || incoming != firstIncoming) ++otherReads;
            ++reads;
        }
    });
    writeConf(conf("47002", "second", ""));
    reloader->reload();
    writeConf(conf("47003", "third", nightly));
    reloader->reload();
    reloadsDone.store(true);
    session.join();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(otherReads.load(), 0);
    // The very tree it started with, not one rebuilt in its place.
    EXPECT_EQ(held->reader->getTree(), heldTree);
    EXPECT_EQ(held->network.plainPort, 47001);

    // After the reloads the core's reader is a different object from the held one, and it is the
    // one in the core's current snapshot.
    EXPECT_FALSE(core_->configuration().isSameObject(held->reader));
    EXPECT_TRUE(core_->configuration().isSameObject(core_->settings()->reader));
    EXPECT_EQ(portInForce(), "47003");
    // The cron reads its jobs through the reader in force.
    ASSERT_FALSE(core_->cron().isNull());
    EXPECT_FALSE(core_->cron()->findJob("Nightly").isNull());
}

// The client-info store's bounds are those of the snapshot in force: a reload
// puts the new ones in force, a refused file keeps them.
TEST_F(ReloaderTest, TheClientInfoBoundsFollowTheSnapshotInForce) {
    // Like withPort, with a clientinfo group giving max-clients and write-interval.
    const auto withBounds = [this](const std::string& port, const char* maxClients, const char* interval) {
        const std::string directories = confEntry("conf", "DirName", tree_.path() + "/") +
                                        confEntry("incoming", "DirName", tree_.path() + "/incoming/");
        return confGroup("Ulmaro", confGroup("directories", directories) +
                                       confGroup("clientinfo", confEntry("max-clients", "Integer", maxClients) +
                                                                   confEntry("write-interval", "TimeSpan", interval))) +
               confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", port)));
    };
    writeConf(withBounds("47001", "5", "PT10S"));
    const auto reloader = makeReloader(true);
    std::string kept;
    ASSERT_TRUE(reloader->configureStart(kept));
    const std::shared_ptr<const Ulmaro::Settings> held = core_->settings();
    EXPECT_EQ(core_->clientInfo().configuredLimits().maxClients, 5u);
    // PT10S is read as 10000 milliseconds.
    EXPECT_EQ(core_->clientInfo().configuredLimits().writeIntervalMilliseconds, 10000);

    writeConf(withBounds("47001", "7", "PT20S"));
    reloader->reload();
    EXPECT_EQ(core_->clientInfo().configuredLimits().maxClients, 7u);
    EXPECT_EQ(core_->clientInfo().configuredLimits().writeIntervalMilliseconds, 20000);
    // The held snapshot still carries the bounds it was made with.
    EXPECT_EQ(held->clientInfo.maxClients, 5u);

    // Port 70000 refuses the whole file, so the 9 clients and PT30S it asks for never come into
    // force.
    writeConf(withBounds("70000", "9", "PT30S"));
    reloader->reload();
    EXPECT_EQ(core_->clientInfo().configuredLimits().maxClients, 7u);
    EXPECT_EQ(core_->clientInfo().configuredLimits().writeIntervalMilliseconds, 20000);
}

TEST_F(ReloaderTest, EachSnapshotCarriesItsConfigurationsListenAddressAndMetrics) {
    const std::string directories = confEntry("conf", "DirName", tree_.path() + "/") +
                                    confEntry("incoming", "DirName", tree_.path() + "/incoming/");
    writeConf(confGroup("Ulmaro", confGroup("directories", directories)) +
              confGroup("metrics", confEntry("listen", "String", "127.0.0.1:47101") +
                                       confEntry("pages", "String", "clients")) +
              confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", "47001") +
                                                             confEntry("listen-address", "String", "127.0.0.1"))));
    const auto reloader = makeReloader(true);
    std::string kept;
    ASSERT_TRUE(reloader->configureStart(kept));
    const std::shared_ptr<const Ulmaro::Settings> held = core_->settings();
    ASSERT_NE(held, nullptr);

    // The new file gives neither a listen address nor metrics, so the new snapshot has address 0,
    // Listen::Default and no pages.
    writeConf(withPort("47001"));
    reloader->reload();
    const std::shared_ptr<const Ulmaro::Settings> now = core_->settings();
    ASSERT_NE(now, held);
    EXPECT_EQ(now->network.listenAddress, 0u);
    EXPECT_EQ(now->metrics.listenGiven, Ulmaro::Settings::Metrics::Listen::Default);
    EXPECT_TRUE(now->metrics.pages.empty());

    EXPECT_EQ(held->network.listenAddress, 0x7F000001u);
    EXPECT_EQ(held->metrics.listenGiven, Ulmaro::Settings::Metrics::Listen::Given);
    EXPECT_EQ(held->metrics.listen, "127.0.0.1:47101");
    EXPECT_EQ(held->metrics.pages, std::vector<std::string>{"clients"});
}

}  // namespace
