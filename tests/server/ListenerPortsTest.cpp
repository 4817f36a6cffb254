#include "server/ListenerPorts.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CoreException.h"
#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LogCommons.h"
#include "logger/ServerMessages.h"
#include "network/Listener.h"
#include "server/ApplyReport.h"
#include "server/CheckedConfiguration.h"
#include "server/ConfigDiff.h"
#include "server/Core.h"
#include "server/CoreHandOver.h"
#include "CoreTestSupport.h"
#include "support/ConfText.h"
#include "support/LogCapture.h"
#include "support/ProcessProbe.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace {

using Ulmaro::CoreException;
using Ulmaro::ListenerPorts;
using Ulmaro::LogCommons;
using Ulmaro::Listener;
namespace ServerMessages = Ulmaro::ServerMessages;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;

constexpr int32_t kServerModule = 31;

// The ports of a core whose configuration the test writes, applied as a
// reload applies it: the reader and the settings from the same checked bytes.
class ListenerPortsTest : public ::testing::Test {
protected:
    ListenerPortsTest() {
        reader_ = Ulmaro::SmartPointer<Ulmaro::ConfReader>(new Ulmaro::ConfReader(log_.centre()));
        core_ = UlmaroTest::makeTestCore(log_, reader_);
        UlmaroTest::makeServerListener(core_);
        ports_ = std::make_unique<ListenerPorts>(core_, std::make_shared<Ulmaro::CoreHandOver>(), nullptr);
    }
    ~ListenerPortsTest() override {
        ports_->stop();
        core_->listener()->stopConnections(1000);
    }
    // server-port as given ("" for none), on the address given.
    void configure(const std::string& port, const std::string& address = "127.0.0.1") {
        const std::string network = confEntry("listen-address", "String", address) +
                                    (port.empty() ? std::string() : confEntry("server-port", "NetworkPort", port));
        tree_.write("server.conf", confGroup("protocol", confGroup("network", network)));
        const auto checked = Ulmaro::CheckedConfiguration::read(tree_.path() + "/server.conf", false);
        reader_->buildTreeFromText(checked->path(), checked->text());
        Ulmaro::ApplyReport report;
        core_->apply(checked, 0, report);
    }
    bool listensOn(uint16_t port) {
        return UlmaroTest::eventually([&] { return core_->listener()->port(Listener::Port::Plain) == port; });
    }
    uint16_t freePortBut(uint16_t taken) {
        uint16_t port = UlmaroTest::unusedLoopbackPort();
        while (port == taken) port = UlmaroTest::unusedLoopbackPort();
        return port;
    }

    UlmaroTest::LogCapture log_;
    UlmaroTest::TempDir tree_;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> reader_;
    std::shared_ptr<Ulmaro::Core> core_;
    std::unique_ptr<ListenerPorts> ports_;
};

// A reload moves a port only to one that can be bound now; otherwise the
// one served stays, and says why. A plain port is never closed by a reload.
TEST_F(ListenerPortsTest, AReloadMovesThePortOnlyWhereTheNewOneCanBeBound) {
    const uint16_t first = UlmaroTest::unusedLoopbackPort();
    configure(std::to_string(first));
    ports_->requireConfiguredFree();
    ports_->start();
    ports_->awaitListening();
    ASSERT_TRUE(listensOn(first));
    EXPECT_TRUE(ports_->isServing());

    const uint16_t second = freePortBut(first);
    UlmaroTest::LoopbackListener busy;
    const std::string firstText = std::to_string(first);
    const std::string secondText = std::to_string(second);
    const std::string busyText = std::to_string(busy.port());
    struct Case {
        std::string name;
        std::string configured;
        std::string applied;
        uint16_t served;
        int32_t kept;
    };
    const std::vector<Case> cases = {
        {"the same port", firstText, ", port " + firstText, first, 0},
        {"a free port", secondText, ", port " + secondText + " (was " + firstText + ")", second, 0},
        {"a port taken", busyText, ", port " + secondText + " kept (" + busyText + " cannot be bound)", second, 1},
        {"no port at all", "", ", port " + secondText, second, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        configure(c.configured);
        EXPECT_EQ(ports_->moveToConfigured(""), c.applied);
        EXPECT_EQ(ports_->plainPort(), c.served);
        EXPECT_TRUE(listensOn(c.served));
        EXPECT_TRUE(ports_->isServing());
        EXPECT_EQ(log_.countCoded(LogCommons::ERROR, kServerModule, ServerMessages::PORT_KEPT), c.kept);
    }

    // A stopped port is no port served: the watchdog rebuilds the core.
    ports_->stop();
    EXPECT_FALSE(ports_->isServing());
    EXPECT_EQ(core_->listener()->port(Listener::Port::Plain), 0);
}

// The listen address is read when a port's listener is built: a reload that
// moves the port puts a new one in force; otherwise it waits for a restart,
// and the reload's report says so, keeping it out of the keys in force.
TEST_F(ListenerPortsTest, ANewListenAddressWaitsForARestartUnlessThePortMoves) {
    const uint16_t first = UlmaroTest::unusedLoopbackPort();
    configure(std::to_string(first));
    ports_->start();
    ports_->awaitListening();
    ASSERT_TRUE(listensOn(first));

    const std::string address = Ulmaro::ConfigKeys::kProtocolNetworkListenAddress;
    const std::string port = Ulmaro::ConfigKeys::kProtocolNetworkServerPort;
    const uint16_t second = freePortBut(first);
    uint16_t third = freePortBut(second);
    while (third == first) third = freePortBut(second);
    struct Case {
        std::string name;
        uint16_t port;
        std::string address;
        std::vector<std::string> waiting;
        std::vector<std::string> tookEffect;
        bool everyAddress;
    };
    const std::vector<Case> cases = {
        {"the address alone", first, "", {address}, {}, false},
        {"the port after it", second, "", {}, {port}, true},
        {"both", third, "127.0.0.1", {}, {address, port}, false},
        {"neither", third, "127.0.0.1", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const auto before = reader_->getTree();
        configure(std::to_string(c.port), c.address);
        const auto changes = Ulmaro::ConfigDiff::between(before.get(), reader_->getTree().get());
        Ulmaro::ApplyReport report;
        ports_->moveToConfigured("", &report);
        EXPECT_EQ(report.waiting(), c.waiting);
        EXPECT_EQ(report.tookEffect(changes), c.tookEffect);
        EXPECT_EQ(log_.countCoded(LogCommons::WARNING, kServerModule, ServerMessages::LISTEN_ADDRESS_LATER),
                  static_cast<int32_t>(c.waiting.size()));
        EXPECT_TRUE(listensOn(c.port));
        EXPECT_EQ(core_->listener()->address(Listener::Port::Plain) == 0, c.everyAddress);
    }
}

// The start needs a port to serve and, at the first start, a free one.
TEST_F(ListenerPortsTest, AStartWithoutAUsablePortIsRefused) {
    configure("");
    try {
        ports_->start();
        ADD_FAILURE() << "started without a port";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.getCode(), CoreException::CO_READ_CONFIG);
    }
    EXPECT_FALSE(ports_->wasStarted());

    UlmaroTest::LoopbackListener busy;
    configure(std::to_string(busy.port()));
    try {
        ports_->requireConfiguredFree();
        ADD_FAILURE() << "a taken port passed";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.getCode(), CoreException::CO_PORT);
        EXPECT_NE(e.getExtraText().find(std::to_string(busy.port())), std::string::npos) << e.getExtraText();
    }
}

}  // namespace
