#pragma once

#include <memory>
#include <string>

#include "platform/Mutex.h"
#include "platform/TlsContext.h"
#include "platform/TlsSettings.h"

namespace Ulmaro {

// The certificate, key and client CAs a TLS listener shows and checks, in
// force until files that can be used replace them: a connection takes the
// ones in force when it starts, and keeps them. May be used from several
// threads.
class TlsCredentials {
public:
    TlsCredentials() = default;
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // Reads the settings' files. False, with why, when they cannot be used:
    // those in force stay. changed tells whether another certificate is in
    // force now.
    bool load(const Platform::TlsSettings& settings, std::string& error, bool& changed);
    // Those in force; nullptr before the first load that worked.
    std::shared_ptr<const Platform::TlsContext> current() const;

private:
    mutable Platform::Mutex mutex_;  // guards current_
    std::shared_ptr<const Platform::TlsContext> current_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
