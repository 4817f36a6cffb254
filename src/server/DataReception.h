#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/ProtocolLog.h"
#include "platform/Mutex.h"
#include "platform/PlatformServices.h"
#include "store/UploadStore.h"

namespace Ulmaro {

struct ReceptionSettings;

// The parts of taking a client's data file that stand apart from the
// conversation and from its storage (the upload store's): which tags carry
// data files and of what kind, the upload store's settings, the filing of a
// licence-status file under its product, and the removal of working files a
// crash left behind. One per core, logging to the core's protocol log and
// working on the core's file system. Safe from any thread.
class DataReception {
public:
    static constexpr const char* kLicenseStatusTag = "FL_TY_LIC_STS";
    static constexpr const char* kProductInfoTag = "FL_TY_PRD_INF";

    DataReception(ProtocolLog log, Platform::PlatformServices services)
        : log_(std::move(log)), services_(services) {}
    DataReception(const DataReception&) = delete;
    DataReception& operator=(const DataReception&) = delete;

    // The tags handled as ordinary data files (the licence-status and
    // product-information tags have handlers of their own).
    static const std::vector<std::string>& dataFileTags();
    // One of the six tags of the archiving client.
    static bool isArchiverType(const std::string& tag);
    // A tag whose files keep it in their names under
    // "protocol.incoming.tag-in-name": the data tags and the
    // product-information tag.
    static bool isForwardedTag(const std::string& tag);
    // The settings' durability: "file" or "batch"; missing or anything else:
    // the default (WARNING BAD_DURABILITY the first time a value is met, not
    // at every configuration that keeps it).
    Durability durability(const ReceptionSettings& settings);
    // What a file of the tag is: licence status, product information, an
    // archiver tag's file or any other data file.
    static UploadKind kindOf(const std::string& tag);
    // What the upload store is built from: the settings, with their
    // durability read as durability() does.
    UploadSettings uploadSettings(const ReceptionSettings& settings);

    // Files a received licence-status file as <its directory>/<product>/<time>,
    // replacing a file of the same product and time. A header without both
    // values, or with values that are not safe file names, leaves the file
    // where it is (ERROR LICENSE_STATUS_KEPT). True when it was moved.
    bool moveLicenseStatusFile(const std::string& path) const;

    // Removes the working files ("<name>.tmp") a crash left in the incoming
    // directory, its "archiver/" and the licence-status directory, only
    // those whose name this server forms. Either directory may be empty (not
    // configured). Returns the number removed.
    int32_t removeStaleWorkingFiles(const std::string& incomingDirectory,
                                    const std::string& licenseStatusDirectory) const;
    // "<data|archiver|product|status>-[<tag>-]<stamp>-<thread>-<n><.in|.in.gz|.ls>.tmp"
    static bool isOwnWorkingFile(const std::string& name);

    const ProtocolLog& log() const { return log_; }

private:
    const ProtocolLog log_;
    const Platform::PlatformServices services_;
    // WARNING BAD_DURABILITY is told once for a value, not for every file received; a
    // valid or missing value met since lets the next unknown one be told.
    Platform::Mutex toldMutex_;  // guards toldDurability_
    std::string toldDurability_ GUARDED_BY(toldMutex_);
};

}  // namespace Ulmaro
