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

    // The process-wide registry.
    static MonopolyRegistry& instance();

    // The calling thread takes the named lock. False when the name is held in
    // this process (also by the caller) or anywhere else on the machine.
    bool monopolize(const std::string& name);
    // Frees one name, whichever thread took it. True unless the system refused.
    bool release(const std::string& name);
    // Frees every name of one thread.
    bool releaseThread(uint32_t threadId);
    // Frees every name of every thread that no longer runs.
    bool releaseEndedThreads();

private:
    bool freeName(const std::string& name);

    // Declared first so that it outlives the entries.
    Monopoly guard_;
    std::map<std::string, MonopolyEntry> heldNames_;
    std::map<uint32_t, std::set<std::string>> namesByThread_;
};

}  // namespace Ulmaro
