#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"

namespace Ulmaro {

// One name taken through the registry: its lock and the thread that took it.
struct MonopolyEntry {
    SmartPointer<Monopoly> monopoly;
    uint32_t threadId = 0;
};

// Named locks taken by job threads: remembers which thread holds which names
// and frees the names of threads that ended or were given up. Threads are
// plain kernel thread ids. A name is held at most once in the process.
class MonopolyRegistry {
public:
    MonopolyRegistry() = default;
    // Frees every name still held.
    ~MonopolyRegistry() = default;
    MonopolyRegistry(const MonopolyRegistry&) = delete;
    MonopolyRegistry& operator=(const MonopolyRegistry&) = delete;

    // The process-wide registry. Not a core's: a name is held at most once
    // in the process, across a core and the one that replaces it.
    static MonopolyRegistry& instance();

    // The calling thread takes the named lock. False when the name is held in
    // this process (also by the caller) or anywhere else on the machine.
    bool monopolize(const std::string& name);
    // The calling thread frees one of its names. False when another thread
    // holds the name (nothing changes) or the system refused; true for a name
    // nobody holds.
    bool release(const std::string& name);
    // Frees every name of one thread once it no longer runs (or when it asks
    // itself). The names of a thread still running, such as one ended by
    // force that works on, stay held until it is gone: then its own release
    // or releaseEndedThreads frees them. True unless the system refused.
    bool releaseThread(uint32_t threadId);
    // Frees every name of every thread that no longer runs.
    bool releaseEndedThreads();

private:
    // With the guard held.
    bool freeNamesOf(uint32_t threadId);
    bool freeName(const std::string& name);

    // Declared first so that it outlives the entries.
    Monopoly guard_;
    std::map<std::string, MonopolyEntry> heldNames_;
    std::map<uint32_t, std::set<std::string>> namesByThread_;
};

}  // namespace Ulmaro
