/*
 * Each service is resolved when it is used: a pointer set by the constructor or a with call wins,
 * and a null one falls back to the process-wide current service.
 */
#include "platform/PlatformServices.h"

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"

namespace Ulmaro::Platform {

FileSystem& PlatformServices::fileSystem() const {
    return fileSystem_ != nullptr ? *fileSystem_ : currentFileSystem();
}

Clock& PlatformServices::clock() const { return clock_ != nullptr ? *clock_ : currentClock(); }

Network& PlatformServices::network() const { return network_ != nullptr ? *network_ : currentNetwork(); }

// Copies the whole bundle and changes only one pointer; the others, set or null, stay as they
// were.
PlatformServices PlatformServices::withFileSystem(FileSystem& fileSystem) const {
    PlatformServices services = *this;
    services.fileSystem_ = &fileSystem;
    return services;
}

PlatformServices PlatformServices::withClock(Clock& clock) const {
    PlatformServices services = *this;
    services.clock_ = &clock;
    return services;
}

}  // namespace Ulmaro::Platform
