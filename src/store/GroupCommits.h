#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Futex.h"
#include "platform/Mutex.h"
#include "platform/PlatformServices.h"
#include "store/GroupCommit.h"

namespace Ulmaro {

// The group commits of the directories that one upload store (and the
// stores built after it from new settings) writes into: one per directory,
// opened on first use and kept while there are few, so that every writer of
// a directory shares its syncs. Made by its store and handed down to the
// files it makes.
//
// Safe from any thread.
class GroupCommits {
public:
    // Directories kept open at once; those no caller holds go first.
    static constexpr size_t kKeptDirectories = 32;
    // How often a kept directory is checked to still be the one at its path.
    static constexpr int64_t kIdentityCheckMilliseconds = 1000;

    // The directories are opened and synced through the services given; the
    // commits wait and wake through the futex given, which must outlive them.
    explicit GroupCommits(Platform::Futex& futex = Platform::systemFutex(),
                          Platform::PlatformServices services = Platform::PlatformServices());
    explicit GroupCommits(Platform::PlatformServices services) : GroupCommits(Platform::systemFutex(), services) {}

    const Platform::PlatformServices& services() const { return services_; }
    GroupCommits(const GroupCommits&) = delete;
    GroupCommits& operator=(const GroupCommits&) = delete;

    // The commit of a directory (its path as given, with or without a
    // trailing separator), opened on first use and kept; nullptr with the
    // error when the directory cannot be opened. A directory replaced at its
    // path is opened anew within kIdentityCheckMilliseconds.
    std::shared_ptr<GroupCommit> forDirectory(const std::string& directory, int& error);
    // Drops every kept directory that no caller holds.
    void releaseUnused();

private:
    struct Kept {
        std::shared_ptr<GroupCommit> commit;
        Platform::FileStatus identity;
        int64_t checkedAt = 0;
    };

    void dropUnused() REQUIRES(mutex_);

    Platform::Futex& futex_;
    const Platform::PlatformServices services_;
    Platform::Mutex mutex_;
    // Guarded by mutex_: the kept directories by path.
    std::map<std::string, Kept> kept_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
