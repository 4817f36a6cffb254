#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/FileReceiver.h"
#include "network/ProtocolLog.h"
#include "platform/Mutex.h"
#include "store/GroupCommit.h"

namespace Ulmaro {

struct ReceptionSettings;

// The parts of taking a client's data file that stand apart from the
// conversation: which tags carry data files, where a file goes and under
// which name, whether the disk can take it, its backup copy, the filing of a
// licence-status file under its product, and the removal of working files a
// crash left behind. One per core, logging to the core's protocol log; the
// settings are the ones the connection took. Safe from any thread (names
// hold the receiving thread's id).
class DataReception {
public:
    // The free bytes a received file must leave on its volume, unless
    // "protocol.min-free-space" says otherwise.
    static constexpr uint64_t kDefaultMinFreeSpace = FileReceiver::kDefaultReserve;
    static constexpr const char* kLicenseStatusTag = "FL_TY_LIC_STS";
    static constexpr const char* kProductInfoTag = "FL_TY_PRD_INF";
    // True: a received file's name keeps its tag ("data-FL_TY_W2K_PRC-…"),
    // so that a forwarding job sends it on under the same tag.
    static constexpr const char* kTagInNameKey = "protocol.incoming.tag-in-name";

    explicit DataReception(ProtocolLog log) : log_(std::move(log)) {}
    DataReception(const DataReception&) = delete;
    DataReception& operator=(const DataReception&) = delete;

    // The tags handled as ordinary data files (the licence-status and
    // product-information tags have handlers of their own).
    static const std::vector<std::string>& dataFileTags();
    // One of the six tags of the archiving client.
    static bool isArchiverType(const std::string& tag);
    // A tag whose files keep it in their names under kTagInNameKey: the data
    // tags and the product-information tag.
    static bool isForwardedTag(const std::string& tag);
    // True when the volume of the directory has more free bytes than the
    // reserve (unknown counts as 0); otherwise ERROR SHORT_OF_SPACE and false. freeBytes
    // gets the figure, for the check of the file's size against the same one.
    bool hasEnoughFreeSpace(const ReceptionSettings& settings, const std::string& directory, const std::string& tag,
                            const std::string& peerText, uint64_t& freeBytes) const;
    // The settings' durability: "file" or "batch"; missing or anything else:
    // the default (WARNING BAD_DURABILITY for the first file that meets a value, not for
    // every one).
    Durability durability(const ReceptionSettings& settings);
    // The directory a data file of the tag goes into: the given one, or its
    // "archiver/" for an archiver tag when that is a directory.
    static std::string targetDirectory(const std::string& directory, const std::string& tag);
    // A new unique name for a file of the tag in its directory ("incoming",
    // or "licensestatus" for licence-status files, with separators): prefix
    // "data", "archiver" (into "archiver/" when that is a directory),
    // "status" or "product", followed by "-" and the tag under kTagInNameKey
    // (not "status"); suffix ".in", ".in.gz", ".ls". Unique within the process
    // without a look at the disk: the receiver creates the file exclusively
    // and asks again when a name is taken.
    static std::string targetPath(const ReceptionSettings& settings, const std::string& directory,
                                  const std::string& tag);

    // Copies a received file into the backup directory when the settings
    // ask for backups and that directory exists; an existing copy is kept.
    // A failed copy gives WARNING BACKUP_FAILED and is otherwise ignored. A
    // FileException is thrown on: the caller refuses the file.
    void backupIncomingFile(const ReceptionSettings& settings, const std::string& path) const;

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
    // WARNING BAD_DURABILITY is told once for a value, not for every file received; a
    // valid or missing value met since lets the next unknown one be told.
    Platform::Mutex toldMutex_;  // guards toldDurability_
    std::string toldDurability_ GUARDED_BY(toldMutex_);
};

}  // namespace Ulmaro
