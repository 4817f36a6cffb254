#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/Status.h"
#include "platform/FileSystem.h"
#include "platform/PlatformServices.h"

namespace Ulmaro {

// How durableReplace writes a file.
struct DurableReplaceOptions {
    uint32_t permissions = 0644;
    // Without replace an existing target is kept and the write fails with an
    // IO error of EEXIST.
    bool replace = true;
    // The temporary file's name in the target's directory; empty: a fresh one.
    std::string temporaryName;
    // Told the target's directory when its file system cannot make the file
    // durable (a sync answered EINVAL); an UploadStore's teller warns once
    // per directory.
    std::function<void(const std::string& directory)> cannotSync;
    // Whose file system the file is written to.
    Platform::PlatformServices services;
};

// What came of a durableReplace besides its status.
struct DurableReplaceResult {
    // Whether the directory took the temporary file at all.
    bool temporaryCreated = false;
    // The identity of the file now under the target's name.
    Platform::FileStatus written;
};

// The one "write then put in place durably" of the program, for every
// writer above the platform: the whole content into a temporary file beside
// the target, put in place by the platform's DurablePlacement (data synced,
// closed, renamed, directory synced, under its one sync rule). Readers never
// see half a file; once it returns ok the new content survives a power loss.
// A failure is an IO error "cannot write <target>" with the failed call's
// error number, not logged here (the caller decides what it means); a failed
// sync is never tried again. Safe from any thread (for different targets).
Status durableReplace(const std::string& target, const std::string& content, const DurableReplaceOptions& options,
                      DurableReplaceResult* result = nullptr);

}  // namespace Ulmaro
