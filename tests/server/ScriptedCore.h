#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/SupervisedCore.h"

namespace UlmaroTest {

// What happened to the scripted cores of one supervisor run, in order.
struct CoreEvent {
    std::string what;  // "create", "startUp", "monitor", "status", "listenerRestart", "reload", "destroy"
    int core;          // 1 for the first core made
    int cycle;         // the core's monitor calls so far
    int64_t atMs;      // the fake clock's steady time
};

// How the scripted cores behave; each function gets the core's number and,
// where it applies, its cycle (1 for the first monitor call).
struct CoreScript {
    std::function<void(int core)> startUp = [](int) {};
    std::function<int32_t(int core, int cycle)> monitor = [](int, int) { return 0; };
    std::function<int32_t(int core, int cycle)> statusCount = [](int, int) { return 2; };
    std::function<bool(int core)> cronAlive = [](int) { return true; };
    std::function<void(int core)> destroyed = [](int) {};
    // Whether a client asked the core for a reload in that cycle.
    std::function<bool(int core, int cycle)> reloadAsked = [](int, int) { return false; };
};

// A server core that does what its script says and writes down every call.
// Single-threaded, as the supervisor uses it.
class ScriptedCore : public Ulmaro::SupervisedCore {
public:
    ScriptedCore(int number, const CoreScript& script, std::vector<CoreEvent>& journal);
    ~ScriptedCore() override;

    void startUp() override;
    int32_t monitor() override;
    int32_t StatusCheck() override;
    bool reportServerStatus(int32_t aliveCount) override { return aliveCount == 2; }
    bool isCronAlive() override { return script_.cronAlive(number_); }
    void requestListenerRestart() override;
    void reload() override { note("reload"); }
    bool takeReloadRequest() override { return script_.reloadAsked(number_, cycle_); }
    std::string statusText() override { return "core " + std::to_string(number_); }

    // A factory making numbered scripted cores that log into journal; the
    // numbers of the cores made as the first of the process go to firstCores.
    static Ulmaro::CoreFactory factory(const CoreScript& script, std::vector<CoreEvent>& journal,
                                       std::vector<int>& firstCores);

private:
    void note(const std::string& what);

    int number_;
    const CoreScript& script_;
    std::vector<CoreEvent>& journal_;
    int cycle_ = 0;
};

}  // namespace UlmaroTest
