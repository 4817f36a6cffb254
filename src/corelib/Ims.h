#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib/Exception.h"
#include "corelib/ImsHook.h"
#include "corelib/ImsMessage.h"
#include "corelib/ImsParticipant.h"
#include "platform/Mutex.h"

namespace UlmaroCorelib {

// The process-wide in-process message bus: hooks in three priority tables,
// offered each broadcast in order until one answers 3. Safe from several
// threads; handlers run on the sending thread without the bus lock, so they
// may set or remove hooks. Made at first use and never destroyed.
class Ims {
public:
    class Hook_Duplicate : public Exception {
    public:
        explicit Hook_Duplicate(const std::string& sourceTag);
    };
    class Ims_OutOfMemory : public Exception {
    public:
        explicit Ims_OutOfMemory(const std::string& sourceTag);
    };

    // Handler answers.
    static constexpr int32_t kNotHandled = 1;
    static constexpr int32_t kHandled = 2;
    static constexpr int32_t kHandledStop = 3;

    static Ims& getInstance();
    // The bus, or none when it cannot be made: a participant then works alone.
    static Ims* findInstance() noexcept;

    Ims(const Ims&) = delete;
    Ims& operator=(const Ims&) = delete;
    virtual ~Ims() = default;

    // The new hook's id: one more than the largest, from 1. Throws
    // Hook_Duplicate when the participant already hooked exactly these patterns.
    uint64_t setHook(ImsParticipant* participant, bool once, const std::string& general, const std::string& group,
                     const std::string& message, int32_t table);
    bool removeHook(uint64_t id);
    // True when some hook handled the message.
    bool dispatch(const ImsMessage& message);
    // Removes the participant's hooks and waits until no other thread is
    // inside one of its handlers: after it returns the bus never calls it again.
    void removeParticipant(const ImsParticipant* participant);

private:
    using Table = std::map<ImsMessageType, std::set<uint64_t>>;

    Ims() = default;

    bool isHookSet(const ImsParticipant* participant, const ImsMessageType& key) const REQUIRES(lock_);
    int32_t findKeyTable(const ImsMessageType& key) const REQUIRES(lock_);
    void eraseLocked(uint64_t id) REQUIRES(lock_);
    int32_t dispatchTable(const ImsMessage& message, int32_t table, int32_t result, std::vector<uint64_t>& spent);
    int32_t callHook(uint64_t id, const ImsMessage& message, bool& once);
    static bool hookMatches(const ImsMessageType& key, const ImsMessageType& message);

    // Held only around the tables, never while a handler runs, so it need
    // not be recursive. Taken before callsMutex_.
    mutable Ulmaro::Platform::Mutex lock_;  // guards hooks_ and tables_
    std::map<uint64_t, ImsHook> hooks_ GUARDED_BY(lock_);
    Table tables_[3] GUARDED_BY(lock_);

    Ulmaro::Platform::Mutex callsMutex_;  // guards calls_
    std::condition_variable_any callsEnded_;
    // Handler calls in flight: the participant and the calling thread.
    std::multiset<std::pair<const ImsParticipant*, uint32_t>> calls_ GUARDED_BY(callsMutex_);
};

}  // namespace UlmaroCorelib
