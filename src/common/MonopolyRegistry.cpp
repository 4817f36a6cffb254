#include "common/MonopolyRegistry.h"

#include <vector>

#include "common/MonopolyHold.h"
#include "platform/ThreadId.h"

namespace Ulmaro {

MonopolyRegistry& MonopolyRegistry::instance() {
    static MonopolyRegistry registry;
    return registry;
}

bool MonopolyRegistry::monopolize(const std::string& name) {
    MonopolyHold hold(guard_);
    if (heldNames_.count(name) != 0) return false;
    SmartPointer<Monopoly> monopoly(new Monopoly(name));
    if (!monopoly->enforce()) return false;
    const uint32_t threadId = Platform::currentThreadId();
    heldNames_[name] = MonopolyEntry{monopoly, threadId};
    namesByThread_[threadId].insert(name);
    return true;
}

bool MonopolyRegistry::release(const std::string& name) {
    MonopolyHold hold(guard_);
    const auto entry = heldNames_.find(name);
    if (entry == heldNames_.end()) return true;
    // A run given up by force may wake later and release a name that another
    // run has taken since: only the holder frees its own name.
    if (entry->second.threadId != Platform::currentThreadId()) return false;
    return freeName(name);
}

bool MonopolyRegistry::releaseThread(uint32_t threadId) {
    MonopolyHold hold(guard_);
    // A thread ended by force may still be working under its names: they stay
    // held until it is really gone (the sweep of ended threads frees them then).
    if (threadId != Platform::currentThreadId() && Platform::isThreadAlive(threadId)) return true;
    return freeNamesOf(threadId);
}

bool MonopolyRegistry::freeNamesOf(uint32_t threadId) {
    const auto names = namesByThread_.find(threadId);
    if (names == namesByThread_.end()) return true;
    const std::set<std::string> copy = names->second;
    bool ok = true;
    for (const std::string& name : copy) ok = freeName(name) && ok;
    return ok;
}

bool MonopolyRegistry::releaseEndedThreads() {
    MonopolyHold hold(guard_);
    std::vector<uint32_t> ended;
    for (const auto& [threadId, names] : namesByThread_) {
        if (!Platform::isThreadAlive(threadId)) ended.push_back(threadId);
    }
    bool ok = true;
    for (const uint32_t threadId : ended) ok = freeNamesOf(threadId) && ok;
    return ok;
}

bool MonopolyRegistry::freeName(const std::string& name) {
    const auto entry = heldNames_.find(name);
    if (entry == heldNames_.end()) return true;
    const auto names = namesByThread_.find(entry->second.threadId);
    if (names != namesByThread_.end()) {
        names->second.erase(name);
        if (names->second.empty()) namesByThread_.erase(names);
    }
    // The lock frees its name whichever thread relaxes it; should the system
    // refuse, the Monopoly's destructor below still lets go of it.
    const bool relaxed = entry->second.monopoly->relax();
    heldNames_.erase(entry);
    return relaxed;
}

}  // namespace Ulmaro
