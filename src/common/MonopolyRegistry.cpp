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
    return freeName(name);
}

bool MonopolyRegistry::releaseThread(uint32_t threadId) {
    MonopolyHold hold(guard_);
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
    for (const uint32_t threadId : ended) ok = releaseThread(threadId) && ok;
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
