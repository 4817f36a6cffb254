/*
 * Answers questions about received data files by their tag, builds the upload store's settings,
 * and files or cleans up files on disk through the core's platform services. Tag tests read two
 * fixed lists: dataFileTags, shared with the data-file job functions, and the archiver tags.
 * durability() is the only stateful method; under a mutex it remembers the last unknown value it
 * warned about. removeStaleWorkingFiles relies on isOwnWorkingFile, which relies on
 * isForwardedTag, so only names in the form this server writes are removed.
 */
#include "server/DataReception.h"

#include <algorithm>
#include <atomic>

#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ParamStream.h"
#include "logger/ProtocolMessages.h"
#include "platform/MutexLock.h"
#include "server/LicenseStatusHeader.h"
#include "server/ReceptionSettings.h"
#include "server/SafePath.h"

namespace Ulmaro {

namespace {

// The tags isArchiverType accepts; kindOf maps them to UploadKind::Archiver.
const char* const kArchiverTags[] = {"FL_TY_LICPOL2", "FL_TY_FLEXLOG", "FL_TY_RECORDR",
                                     "FL_TY_FREEZE_", "FL_TY_SEN_PAR", "FL_TY_STANDAR"};

void debugLine(const ProtocolLog& log, int32_t level, const std::string& text) {
    if (log.wants(level)) log.debug(level, text);
}

bool isDigits(const std::string& text, size_t start, size_t end) {
    // An empty range does not count as digits: end must lie past start.
    return end > start && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                                       text.begin() + static_cast<std::ptrdiff_t>(end),
                                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const std::vector<std::string>& DataReception::dataFileTags() {
    // A function-local static, built once on the first call with thread-safe initialisation and
    // returned by reference for the rest of the program.
    static const std::vector<std::string> tags = {
        "FL_TY_SAR____", "FL_TY_IOSTAT_", "FL_TY_VMSTAT_", "FL_TY_TCSH___", "FL_TY_ACCT___", "FL_TY_LSBACCT",
        "FL_TY_LSFACCT", "FL_TY_LSFPEND", "FL_TY_SGEACCT", "FL_TY_EXTPACT", "FL_TY_ORAAUD_", "FL_TY_ORATRC_",
        "FL_TY_ORASPC_", "FL_TY_ORASES_", "FL_TY_ORACPU_", "FL_TY_SYBCPU_", "FL_TY_SYBSPC_", "FL_TY_FILESPC",
        "FL_TY_FILESYS", "FL_TY_BCKADSM", "FL_TY_PHYSDSK", "FL_TY_QUOTA__", "FL_TY_UPTIME_", "FL_TY_W2K_PRC",
        "FL_TY_W2K_AIV", "TL_TY_ACCWRAP", "FL_TY_W2K_SAR", "FL_TY_LICPOL2", "FL_TY_W2K_MOD", "FL_TY_FLEXLOG",
        "FL_TY_RECORDR", "FL_TY_FREEZE_", "FL_TY_IEDATA_", "FL_TY_SERCON_", "FL_TY_UXPROC_", "FL_TY_SEN_PAR",
        "FL_TY_STANDAR",
        // What the data-file job functions send as data types 5 and 6.
        "FL_TY_IDLE___", "FL_TY_LICPOLL"};
    return tags;
}

bool DataReception::isForwardedTag(const std::string& tag) {
    const std::vector<std::string>& tags = dataFileTags();
    // The product-information tag counts as forwarded, though it is not in the data-file list.
    return tag == kProductInfoTag || std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool DataReception::isArchiverType(const std::string& tag) {
    return std::find(std::begin(kArchiverTags), std::end(kArchiverTags), tag) != std::end(kArchiverTags);
}

Durability DataReception::durability(const ReceptionSettings& settings) {
    const std::string& mode = settings.durability;
    // A valid or empty value clears the remembered value, so an unknown value met again later is
    // warned about again.
    if (mode.empty() || mode == "file" || mode == "batch") {
        Platform::MutexLock guard(toldMutex_);
        toldDurability_.clear();
        return mode == "file" ? Durability::File : mode == "batch" ? Durability::Batch : UploadSettings::kDefaultDurability;
    }
    {
        Platform::MutexLock guard(toldMutex_);
        // Example: "disk" warns, a second "disk" stays silent, "tape" warns, and "disk" then warns
        // again, since only the last unknown value is remembered. The lock is released before
        // logging.
        if (toldDurability_ == mode) return UploadSettings::kDefaultDurability;
        toldDurability_ = mode;
    }
    // The warning names the default by its configuration text.
    const char* fallback = UploadSettings::kDefaultDurability == Durability::File ? "file" : "batch";
    ParamStream params;
    params.appendString(mode).appendString(fallback);
    log_.warning(ProtocolMessages::BAD_DURABILITY, params);
    return UploadSettings::kDefaultDurability;
}

UploadKind DataReception::kindOf(const std::string& tag) {
    // The licence-status and product-information tags are tested before the archiver list.
    if (tag == kLicenseStatusTag) return UploadKind::LicenseStatus;
    if (tag == kProductInfoTag) return UploadKind::ProductInfo;
    return isArchiverType(tag) ? UploadKind::Archiver : UploadKind::Data;
}

UploadSettings DataReception::uploadSettings(const ReceptionSettings& settings) {
    UploadSettings upload;
    upload.incomingDirectory = settings.incomingDirectory;
    upload.licenseStatusDirectory = settings.licenseStatusDirectory;
    upload.minFreeSpace = settings.minFreeSpace;
    upload.durability = durability(settings);
    upload.tagInName = settings.tagInName;
    upload.compressed = settings.compressed;
    // The backup directory is set only when incoming files are to be saved; otherwise it keeps
    // UploadSettings' own value.
    if (settings.saveIncoming) upload.backupDirectory = settings.backupDirectory;
    upload.transferMemory = settings.transferMemory;
    upload.transferMemoryPerAddress = settings.transferMemoryPerAddress;
    return upload;
}

bool DataReception::moveLicenseStatusFile(const std::string& path) const {
    const std::string directory = FileUtils::getDirectory(path);
    LicenseStatusHeader header;
    // kept holds the first failure, either an unreadable header or one checkSafe rejects, and its
    // message goes into the error.
    Status kept = header.read(services_.fileSystem(), path);
    if (kept.ok()) kept = header.checkSafe();
    if (kept.ok()) {
        const std::string productDirectory = directory + header.getProduct() + "/";
        FileUtils::makeDirectory(services_.fileSystem(), productDirectory);
        // SafePath::below gives an empty text when the header's time would lead outside the
        // product directory.
        const std::string target = SafePath::below(productDirectory, header.getTime());
        if (!target.empty()) {
            // The move replaces a file already at the target. A failed move is logged at debug
            // level only and returns false without the LICENSE_STATUS_KEPT error.
            if (FileOps::move(services_, path, target, true)) return true;
            debugLine(log_, 1, "moveLicenseStatusFile: Cannot move " + quoted(path) + " to " + quoted(target));
            return false;
        }
        kept = Status::invalidArgument("the target lies outside " + quoted(productDirectory));
    }
    ParamStream params;
    params.appendString(path).appendString(kept.message());
    log_.error(ProtocolMessages::LICENSE_STATUS_KEPT, params);
    return false;
}

int32_t DataReception::removeStaleWorkingFiles(const std::string& incomingDirectory,
                                               const std::string& licenseStatusDirectory) const {
    std::vector<std::string> directories;
    if (!incomingDirectory.empty()) {
        directories.push_back(incomingDirectory);
        // The archiver subdirectory is formed by appending to the incoming directory text as it
        // stands.
        directories.push_back(incomingDirectory + "archiver/");
    }
    if (!licenseStatusDirectory.empty()) directories.push_back(licenseStatusDirectory);
    Platform::FileSystem& fs = services_.fileSystem();
    int32_t removed = 0;
    for (const std::string& directory : directories) {
        // Only regular "*.tmp" files that isOwnWorkingFile accepts are removed, and the count
        // includes only removals that succeeded.
        for (const DirectoryEntry& entry : FileOps::listDirectory(fs, directory, "*.tmp")) {
            if (!entry.isFile || !isOwnWorkingFile(entry.name)) continue;
            if (FileUtils::removeFile(fs, directory + entry.name, false)) {
                ++removed;
                debugLine(log_, 3, "Removed the stale working file " + quoted(directory + entry.name));
            }
        }
    }
    return removed;
}

bool DataReception::isOwnWorkingFile(const std::string& name) {
    static const char* const kPrefixes[] = {"data-", "archiver-", "product-", "status-"};
    static const char* const kSuffixes[] = {".in.tmp", ".in.gz.tmp", ".ls.tmp"};
    size_t start = std::string::npos;
    for (const char* prefix : kPrefixes) {
        // No prefix begins another, so at most one matches; start is the index just after it.
        if (startsWith(name, prefix)) start = std::char_traits<char>::length(prefix);
    }
    if (start == std::string::npos) return false;
    size_t end = std::string::npos;
    for (const char* suffix : kSuffixes) {
        const size_t length = std::char_traits<char>::length(suffix);
        // The name must be longer than the suffix, and end marks where the suffix begins.
        if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
            end = name.size() - length;
        }
    }
    // Example: "data-FL_TY_W2K_PRC-123-4-5.in.tmp" has start 5 and end just before ".in.tmp",
    // leaving "FL_TY_W2K_PRC-123-4-5".
    if (end == std::string::npos || end <= start) return false;
    // [tag-]stamp-thread-counter, each number all digits.
    std::vector<std::string> parts;
    split(name.substr(start, end - start), '-', parts);
    // A leading fourth part is dropped only when it is a forwarded tag, so the example keeps 123,
    // 4 and 5, each all digits, and is accepted. Any other leading part leaves four parts and
    // rejects the name.
    if (parts.size() == 4 && isForwardedTag(parts.front())) parts.erase(parts.begin());
    return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
               return isDigits(part, 0, part.size());
           });
}

}  // namespace Ulmaro
