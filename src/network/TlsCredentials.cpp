/*
 * Holds one shared TLS context behind a mutex. load builds a new context before taking the lock
 * and swaps it in; current hands out a shared pointer, so a connection keeps its context across
 * later loads.
 */
#include "network/TlsCredentials.h"

#include <utility>

#include "platform/MutexLock.h"

namespace Ulmaro {

bool TlsCredentials::load(const Platform::TlsSettings& settings, std::string& error, bool& changed) {
    changed = false;
    std::shared_ptr<const Platform::TlsContext> made = Platform::TlsContext::create(settings, error);
    if (!made) return false;
    std::shared_ptr<const Platform::TlsContext> previous;
    {
        Platform::MutexLock hold(mutex_);
        previous = std::move(current_);
        current_ = made;
    }
    // Only the certificate summaries are compared.
    changed = !previous || previous->certificateSummary() != made->certificateSummary();
    return true;
}

std::shared_ptr<const Platform::TlsContext> TlsCredentials::current() const {
    Platform::MutexLock hold(mutex_);
    return current_;
}

}  // namespace Ulmaro
