#pragma once

#include <cstddef>
#include <deque>

#include "platform/Mutex.h"
#include "platform/Network.h"

namespace Ulmaro {

// The connections the server's own status check announced before it made
// them, by source address and port: the listener lets each in once, whatever
// the allow list says, and nothing else gets past the list. A pass that is
// never used (its connect failed, or the listener was built anew) is dropped
// with its check or when the list is full. Safe from any thread.
class StatusCheckPasses {
public:
    // Checks run one at a time; a few left behind are all there can be.
    static constexpr size_t kMaxPasses = 8;

    StatusCheckPasses() = default;
    StatusCheckPasses(const StatusCheckPasses&) = delete;
    StatusCheckPasses& operator=(const StatusCheckPasses&) = delete;

    // Announces a connection from the source; the oldest pass goes when full.
    void add(const Platform::Ipv4Address& source);
    // True, once, for an announced source: its pass is used up. A check
    // whose connect failed takes its own pass back this way.
    bool take(const Platform::Ipv4Address& source);
    void clear();

private:
    Platform::Mutex mutex_;  // guards passes_
    std::deque<Platform::Ipv4Address> passes_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
