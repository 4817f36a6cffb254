/*
 * Implements a core that records every call it gets in a shared journal, tagged with its number,
 * its monitor cycle and the clock's monotonic time, and leaves its answers to a CoreScript; the
 * factory numbers cores in the order they are made.
 */
#include "server/ScriptedCore.h"

#include "platform/Clock.h"

namespace UlmaroTest {

ScriptedCore::ScriptedCore(int number, const CoreScript& script, std::vector<CoreEvent>& journal)
    : number_(number), script_(script), journal_(journal) {
    note("create");
}

ScriptedCore::~ScriptedCore() {
    note("destroy");
    script_.destroyed(number_);
}

void ScriptedCore::startUp() {
    note("startUp");
    script_.startUp(number_);
}

int32_t ScriptedCore::monitor() {
    // Counts before noting, so the first monitor call is journaled and scripted as cycle 1.
    ++cycle_;
    note("monitor");
    return script_.monitor(number_, cycle_);
}

int32_t ScriptedCore::StatusCheck() {
    note("status");
    // Reads the current cycle without advancing it.
    return script_.statusCount(number_, cycle_);
}

void ScriptedCore::requestListenerRestart() { note("listenerRestart"); }

void ScriptedCore::note(const std::string& what) {
    journal_.push_back({what, number_, cycle_, Ulmaro::Platform::currentClock().monotonicMilliseconds()});
}

Ulmaro::CoreFactory ScriptedCore::factory(const CoreScript& script, std::vector<CoreEvent>& journal,
                                          std::vector<int>& firstCores) {
    // Shared by every copy of the factory, so numbering continues across copies.
    auto made = std::make_shared<int>(0);
    // Holds script, journal and firstCores by reference: they must outlive the factory and every
    // core it makes.
    return [&script, &journal, &firstCores, made](bool firstCore) -> std::unique_ptr<Ulmaro::SupervisedCore> {
        const int number = ++*made;
        if (firstCore) firstCores.push_back(number);
        return std::make_unique<ScriptedCore>(number, script, journal);
    };
}

}  // namespace UlmaroTest
