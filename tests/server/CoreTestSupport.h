#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "server/ClientInfoStore.h"
#include "server/Core.h"
#include "server/ServerSession.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace UlmaroTest {

// A clock on which the given cron proves alive with every sleep.
class CronAliveClock : public FakeClock {
public:
    explicit CronAliveClock(Ulmaro::SmartPointer<Ulmaro::Cron> cron)
        : FakeClock(NotYetInstalled{}), cron_(std::move(cron)) {}
    void sleepMilliseconds(uint32_t milliseconds) override {
        FakeClock::sleepMilliseconds(milliseconds);
        cron_->cycle().alive.store(1);
    }

private:
    const Ulmaro::SmartPointer<Ulmaro::Cron> cron_;
};

// A core over a test's captured log and configuration reader, its units
// made as a server's start makes them (31, 7 and 3), without a logging
// base; the settings read from the reader as it is now.
inline std::shared_ptr<Ulmaro::Core> makeTestCore(LogCapture& log,
                                                  const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader,
                                                  std::shared_ptr<Ulmaro::ClientInfoStore> clientInfo = nullptr) {
    auto core = std::make_shared<Ulmaro::Core>(std::move(clientInfo));
    core->setLoggingChain(log.centre(), reader, Ulmaro::SmartPointer<Ulmaro::LoggerBase>());
    core->setServerUnits(log.makeUnit(31), log.makeUnit(7));
    core->setProtocolUnit(log.makeUnit(3));
    std::string error;
    core->applySettings(error);
    return core;
}

// The core's listener, not started, serving each connection with a session of the core.
inline void makeServerListener(const std::shared_ptr<Ulmaro::Core>& core) {
    core->makeListener(Ulmaro::ServerSession::sessionsOf(core));
}

}  // namespace UlmaroTest
