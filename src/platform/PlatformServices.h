#pragma once

namespace Ulmaro::Platform {

class Clock;
class FileSystem;
class Network;

// The platform services one part of the program works through: its file
// system, its clock and its network. They are handed down by whoever made
// the part (main the process's own, a test its doubles), never looked up,
// so that two cores in one process can each work on a file system of its
// own.
//
// A service not given is the one installed in the process at the moment
// of each use: the operating system's unless a test installed another.
// That is what the process's bundle (process()) holds, and what lets code
// made before a test installs its double still reach the double.
//
// A copy is cheap and refers to the same services, which must outlive every
// copy. Safe from any thread; each service says how far it is.
class PlatformServices {
public:
    // The process's services.
    PlatformServices() = default;
    PlatformServices(FileSystem& fileSystem, Clock& clock, Network& network)
        : fileSystem_(&fileSystem), clock_(&clock), network_(&network) {}

    static PlatformServices process() { return PlatformServices(); }

    FileSystem& fileSystem() const;
    Clock& clock() const;
    Network& network() const;

    // The same bundle with one service replaced.
    PlatformServices withFileSystem(FileSystem& fileSystem) const;
    PlatformServices withClock(Clock& clock) const;

private:
    FileSystem* fileSystem_ = nullptr;
    Clock* clock_ = nullptr;
    Network* network_ = nullptr;
};

}  // namespace Ulmaro::Platform
