#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "server/ClientInfoStore.h"
#include "server/Core.h"
#include "server/ServerFunctions.h"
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

// The parts of a core over a test's captured log and configuration reader,
// its units made as a server's start makes them (31, 7 and 3), without a
// logging base and without a cron.
inline Ulmaro::Core::Parts testCoreParts(LogCapture& log, const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader) {
    Ulmaro::Core::Parts parts;
    parts.centre = log.centre();
    parts.configuration = reader;
    parts.serverUnit = log.makeUnit(31);
    parts.execInfoUnit = log.makeUnit(7);
    parts.protocolUnit = log.makeUnit(3);
    return parts;
}

// A cron over the log's centre and the reader, not started, running the
// core's jobs.
inline Ulmaro::Core::CronMaker testCron(LogCapture& log, const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader) {
    return [centre = log.centre(), reader](const std::weak_ptr<Ulmaro::Core>& core) {
        return Ulmaro::SmartPointer<Ulmaro::Cron>(
            new Ulmaro::Cron(centre, reader, Ulmaro::ServerFunctions::jobFunctions(core)));
    };
}

// A core of the parts, the settings read from the reader as it is now.
inline std::shared_ptr<Ulmaro::Core> makeTestCore(Ulmaro::Core::Parts parts) {
    auto core = Ulmaro::Core::make(std::move(parts));
    std::string error;
    core->applySettings(error);
    return core;
}

// A core over a test's captured log and configuration reader (see testCoreParts).
inline std::shared_ptr<Ulmaro::Core> makeTestCore(LogCapture& log,
                                                  const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader,
                                                  std::shared_ptr<Ulmaro::ClientInfoStore> clientInfo = nullptr,
                                                  Ulmaro::Platform::PlatformServices services = {}) {
    Ulmaro::Core::Parts parts = testCoreParts(log, reader);
    parts.clientInfo = std::move(clientInfo);
    parts.services = services;
    return makeTestCore(std::move(parts));
}

// The core's listener, not started, serving each connection with a session of the core.
inline void makeServerListener(const std::shared_ptr<Ulmaro::Core>& core) {
    core->makeListener(Ulmaro::ServerSession::sessionsOf(core));
}

}  // namespace UlmaroTest
