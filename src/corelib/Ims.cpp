/*
 * Runs the process-wide hook bus. setHook files each hook by id in hooks_ and by its patterns in
 * one of three tables. dispatch walks tables 0, 1 and 2 on copies taken under lock_, matches each
 * key's globs against the message types and calls the hooks through callHook without that lock.
 * callHook records each call in calls_ under callsMutex_, and removeParticipant waits on calls_
 * after erasing a participant's hooks. Hooks set once are gathered during a broadcast and removed
 * after it.
 */
#include "corelib/Ims.h"

#include <new>

#include "corelib/GlobMatch.h"
#include "platform/MutexLock.h"
#include "platform/ThreadId.h"

namespace UlmaroCorelib {

Ims::Hook_Duplicate::Hook_Duplicate(const std::string& sourceTag)
    : Exception("@ims.hook.duplicate{Trying to set a hook identical to a hook already set};", sourceTag,
                ParamStream()) {
    setName("Hook_Duplicate");
}

Ims::Ims_OutOfMemory::Ims_OutOfMemory(const std::string& sourceTag)
    : Exception("@out-of-memory{Out of memory};", sourceTag, ParamStream()) {
    setName("Ims_OutOfMemory");
}

// The bus is allocated once and never freed. If the allocation throws, the static stays
// uninitialised and the next call tries again, while this one throws Ims_OutOfMemory.
Ims& Ims::getInstance() {
    try {
        static Ims* bus = new Ims;
        return *bus;
    } catch (const std::bad_alloc&) {
        throw Ims_OutOfMemory(makeSourceTag(__FILE__, __LINE__));
    }
}

Ims* Ims::findInstance() noexcept {
    try {
        return &getInstance();
    } catch (...) {
        return nullptr;
    }
}

int32_t Ims::findKeyTable(const ImsMessageType& key) const {
    // Finds the first table holding the exact key, so a key set in several tables is checked only
    // in the lowest.
    for (int32_t table = 0; table < 3; ++table) {
        if (tables_[table].count(key) != 0) return table;
    }
    return -1;
}

bool Ims::isHookSet(const ImsParticipant* participant, const ImsMessageType& key) const {
    const int32_t table = findKeyTable(key);
    if (table < 0) return false;
    for (uint64_t id : tables_[table].at(key)) {
        const auto hook = hooks_.find(id);
        if (hook != hooks_.end() && hook->second.agent == participant) return true;
    }
    return false;
}

uint64_t Ims::setHook(ImsParticipant* participant, bool once, const std::string& general, const std::string& group,
                      const std::string& message, int32_t table) {
    Ulmaro::Platform::MutexLock hold(lock_);
    // Any table other than 0 or 1 is filed as 2.
    ImsHook hook{participant, ImsMessageType{general, group, message}, once, table == 0 || table == 1 ? table : 2};
    if (isHookSet(participant, hook.key)) throw Hook_Duplicate(makeSourceTag(__FILE__, __LINE__));
    // Ids come from the largest live id, so removing the newest hook lets its id be given out
    // again.
    const uint64_t id = hooks_.empty() ? 1 : hooks_.rbegin()->first + 1;
    tables_[hook.table][hook.key].insert(id);
    hooks_.emplace(id, std::move(hook));
    return id;
}

// Expects a live id: callers check hooks_ first under lock_.
void Ims::eraseLocked(uint64_t id) {
    const auto hook = hooks_.find(id);
    // The table the hook was put in: another table may hold the same key.
    Table& table = tables_[hook->second.table];
    const auto entry = table.find(hook->second.key);
    if (entry != table.end()) {
        entry->second.erase(id);
        if (entry->second.empty()) table.erase(entry);
    }
    hooks_.erase(hook);
}

bool Ims::removeHook(uint64_t id) {
    Ulmaro::Platform::MutexLock hold(lock_);
    if (hooks_.count(id) == 0) return false;
    eraseLocked(id);
    return true;
}

void Ims::removeParticipant(const ImsParticipant* participant) {
    {
        Ulmaro::Platform::MutexLock hold(lock_);
        std::vector<uint64_t> ids;
        for (const auto& [id, hook] : hooks_) {
            if (hook.agent == participant) ids.push_back(id);
        }
        for (uint64_t id : ids) eraseLocked(id);
    }
    // A handler of the participant on this very thread is the caller itself.
    const uint32_t me = Ulmaro::Platform::currentThreadId();
    Ulmaro::Platform::MutexLock hold(callsMutex_);
    callsEnded_.wait(hold, [&]() REQUIRES(callsMutex_) {
        // calls_ is ordered by participant, then thread id, so the scan starts at the
        // participant's first entry.
        for (auto call = calls_.lower_bound({participant, 0}); call != calls_.end() && call->first == participant; ++call) {
            if (call->second != me) return false;
        }
        return true;
    });
}

bool Ims::hookMatches(const ImsMessageType& key, const ImsMessageType& message) {
    return (key.general.empty() || globMatch(message.general, key.general)) &&
           (key.group.empty() || globMatch(message.group, key.group)) &&
           (key.message.empty() || globMatch(message.message, key.message));
}

int32_t Ims::callHook(uint64_t id, const ImsMessage& message, bool& once) {
    ImsParticipant* participant = nullptr;
    const uint32_t me = Ulmaro::Platform::currentThreadId();
    std::multiset<std::pair<const ImsParticipant*, uint32_t>>::iterator registered;
    {
        Ulmaro::Platform::MutexLock hold(lock_);
        const auto hook = hooks_.find(id);
        // A hook removed since the table was copied, or one without a participant, counts as not
        // handled.
        if (hook == hooks_.end() || hook->second.agent == nullptr) return kNotHandled;
        participant = hook->second.agent;
        once = hook->second.once;
        // Registered before the bus lock is left, so removeParticipant sees it.
        Ulmaro::Platform::MutexLock calls(callsMutex_);
        registered = calls_.insert({participant, me});
    }
    struct CallEnd {
        Ims& bus;
        std::multiset<std::pair<const ImsParticipant*, uint32_t>>::iterator registered;
        ~CallEnd() {
            {
                Ulmaro::Platform::MutexLock calls(bus.callsMutex_);
                bus.calls_.erase(registered);
            }
            bus.callsEnded_.notify_all();
        }
    } end{*this, registered};
    return participant->handleHookedMessage(id, message);
}

int32_t Ims::dispatchTable(const ImsMessage& message, int32_t table, int32_t result, std::vector<uint64_t>& spent) {
    Table copy;
    {
        Ulmaro::Platform::MutexLock hold(lock_);
        // The table is copied, so handlers may set or remove hooks while it is walked.
        copy = tables_[table];
    }
    for (const auto& [key, ids] : copy) {
        if (result == kHandledStop) break;
        if (!hookMatches(key, message.getType())) continue;
        for (uint64_t id : ids) {
            if (result == kHandledStop) break;
            bool once = false;
            const int32_t answer = callHook(id, message, once);
            // An answer of 1 leaves the running result as it was, so a later 1 never undoes an
            // earlier 2.
            if (answer == kHandled || answer == kHandledStop) result = answer;
            // The running result decides, so a once hook is spent whenever the broadcast has been
            // handled so far, even by an earlier hook.
            if (once && result != kNotHandled) spent.push_back(id);
        }
    }
    return result;
}

bool Ims::dispatch(const ImsMessage& message) {
    int32_t result = kNotHandled;
    std::vector<uint64_t> spent;
    for (int32_t table = 0; table < 3 && result != kHandledStop; ++table) {
        result = dispatchTable(message, table, result, spent);
    }
    // Spent hooks are removed after all tables, outside any lock; ids already removed just return
    // false.
    for (uint64_t id : spent) removeHook(id);
    return result != kNotHandled;
}

}  // namespace UlmaroCorelib
