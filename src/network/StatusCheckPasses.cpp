/*
 * Holds announced source address-and-port pairs in a bounded queue under one mutex: add evicts the
 * oldest once kMaxPasses are held, take removes one matching pass, and clear drops them all.
 */
#include "network/StatusCheckPasses.h"

#include <algorithm>

#include "platform/MutexLock.h"

namespace Ulmaro {

void StatusCheckPasses::add(const Platform::Ipv4Address& source) {
    Platform::MutexLock hold(mutex_);
    if (passes_.size() >= kMaxPasses) passes_.pop_front();
    passes_.push_back(source);
}

bool StatusCheckPasses::take(const Platform::Ipv4Address& source) {
    Platform::MutexLock hold(mutex_);
    const auto found = std::find_if(passes_.begin(), passes_.end(), [&](const Platform::Ipv4Address& pass) {
        // Address and port must both match; a source announced twice gets two passes.
        return pass.address == source.address && pass.port == source.port;
    });
    if (found == passes_.end()) return false;
    passes_.erase(found);
    return true;
}

void StatusCheckPasses::clear() {
    Platform::MutexLock hold(mutex_);
    passes_.clear();
}

}  // namespace Ulmaro
