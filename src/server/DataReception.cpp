#include "server/DataReception.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ParamStream.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "server/LicenseStatusHeader.h"
#include "server/SafePath.h"
#include "server/TransferLog.h"

namespace Ulmaro {

namespace {

constexpr int32_t MSG_SHORT_OF_SPACE = 75;
constexpr int32_t MSG_LICENSE_STATUS_KEPT = 90;
constexpr int32_t MSG_BACKUP_FAILED = 91;
constexpr int32_t MSG_UNKNOWN_DURABILITY = 99;

const char* const kArchiverTags[] = {"FL_TY_LICPOL2", "FL_TY_FLEXLOG", "FL_TY_RECORDR",
                                     "FL_TY_FREEZE_", "FL_TY_SEN_PAR", "FL_TY_STANDAR"};

void debugLine(int32_t level, const std::string& text) {
    if (ProtocolLog::wants(level)) ProtocolLog::debug(level, text);
}

bool isDigits(const std::string& text, size_t start, size_t end) {
    return end > start && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                                       text.begin() + static_cast<std::ptrdiff_t>(end),
                                       [](char c) { return c >= '0' && c <= '9'; });
}

// WARNING 99 is told once for a value, not for every file received; a
// valid or missing value read since lets the next unknown one be told.
std::mutex toldMutex;
std::string toldDurability;  // guarded by toldMutex
// Written under toldMutex; read without it, so that a valid value costs no lock.
std::atomic<bool> durabilityTold{false};

void forgetToldDurability() {
    if (!durabilityTold.load()) return;
    std::lock_guard<std::mutex> guard(toldMutex);
    toldDurability.clear();
    durabilityTold.store(false);
}

bool isFirstTelling(const std::string& mode) {
    std::lock_guard<std::mutex> guard(toldMutex);
    if (durabilityTold.load() && toldDurability == mode) return false;
    toldDurability = mode;
    durabilityTold.store(true);
    return true;
}

}  // namespace

const std::vector<std::string>& DataReception::dataFileTags() {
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
    return tag == kProductInfoTag || std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool DataReception::isArchiverType(const std::string& tag) {
    return std::find(std::begin(kArchiverTags), std::end(kArchiverTags), tag) != std::end(kArchiverTags);
}

bool DataReception::hasEnoughFreeSpace(const std::string& directory, const std::string& tag,
                                       const std::string& peerText, uint64_t& freeBytes) {
    freeBytes = FileUtils::getFreeSpace(directory);
    // The same reserve as the check of the file's size: a file offered now
    // is not refused once it is on its way for want of that reserve.
    if (FileReceiver::fits(freeBytes, 0, minFreeSpace())) return true;
    ParamStream params;
    params.appendString(tag).appendString(peerText).appendUInt64(freeBytes);
    ProtocolLog::error(MSG_SHORT_OF_SPACE, params);
    return false;
}

uint64_t DataReception::minFreeSpace() {
    uint64_t bytes = 0;
    if (ProtocolHandler::getConfReaderHandle()->getSize("protocol.min-free-space", bytes) != ConfReader::CONF_OK) {
        return kDefaultMinFreeSpace;
    }
    return bytes;
}

Durability DataReception::durability() {
    const SmartPointer<ConfReader> reader = ProtocolHandler::getConfReaderHandle();
    std::string mode;
    if (reader->getString("protocol.durability", mode, true, true) != ConfReader::CONF_OK) {
        forgetToldDurability();
        return FileReceiver::kDefaultDurability;
    }
    if (mode == "file" || mode == "batch") {
        forgetToldDurability();
        return mode == "file" ? Durability::File : Durability::Batch;
    }
    if (!isFirstTelling(mode)) return FileReceiver::kDefaultDurability;
    const char* fallback = FileReceiver::kDefaultDurability == Durability::File ? "file" : "batch";
    ParamStream params;
    params.appendString(mode).appendString(fallback);
    ProtocolLog::warning(MSG_UNKNOWN_DURABILITY, params);
    return FileReceiver::kDefaultDurability;
}

bool DataReception::isIncomingCompressed() {
    std::string value;
    if (ProtocolHandler::getConfReaderHandle()->getString("Ulmaro.compression", value, true) !=
        ConfReader::CONF_OK) {
        return false;
    }
    return value.find("global=gzip") != std::string::npos || value.find("temp=gzip") != std::string::npos;
}

std::string DataReception::targetDirectory(const std::string& directory, const std::string& tag) {
    // A file named "archiver" is no place to put files.
    if (isArchiverType(tag) && SafePath::isDirectory(directory + "archiver")) return directory + "archiver/";
    return directory;
}

bool DataReception::isTagInName() {
    bool value = false;
    return ProtocolHandler::getConfReaderHandle()->getBool(kTagInNameKey, value) == ConfReader::CONF_OK && value;
}

std::string DataReception::targetPath(const std::string& directory, const std::string& tag) {
    if (tag == kLicenseStatusTag) return FileUtils::makeUniqueFileName(directory, "status", ".ls");
    // An edge server forwards each file with the tag its name keeps.
    const std::string withTag = isTagInName() ? "-" + tag : "";
    if (tag == kProductInfoTag) return FileUtils::makeUniqueFileName(directory, "product" + withTag, ".in");
    return FileUtils::makeUniqueFileName(targetDirectory(directory, tag),
                                         (isArchiverType(tag) ? "archiver" : "data") + withTag,
                                         isIncomingCompressed() ? ".in.gz" : ".in");
}

void DataReception::backupIncomingFile(Protocol& protocol, const std::string& path, const std::string& tag,
                                       const std::string& peerText) {
    try {
        const SmartPointer<ConfReader> conf = ProtocolHandler::getConfReaderHandle();
        bool save = false;
        if (conf->getBool("protocol.save_incoming", save) != ConfReader::CONF_OK || !save) return;
        std::string directory;
        if (conf->getDirName("Ulmaro.directories.incoming_save", directory) != ConfReader::CONF_OK ||
            !SafePath::isDirectory(directory)) {
            return;
        }
        debugLine(5, "Creating incoming data backup: '" + path + "' to '" + directory + "'");
        FileUtils::normalisePath(directory);
        FileUtils::appendSeparator(directory);
        const std::string target = directory + FileUtils::getFileName(path);
        if (!FileUtils::copyFile(path, target, false)) {
            ParamStream params;
            params.appendString(path).appendString(target);
            ProtocolLog::warning(MSG_BACKUP_FAILED, params);
        }
    } catch (FileException& e) {
        FileUtils::removeFile(path, false);
        protocol.sendType("FL_FAILED____");
        TransferLog::refused(TransferLog::peerOf(protocol), tag, ServerMetrics::Refusal::Failed);
        debugLine(1, "Transfer of " + tag + " file from " + peerText + " failed");
        ULMARO_PASS_ON(e);
    }
}

bool DataReception::moveLicenseStatusFile(const std::string& path) {
    const std::string directory = FileUtils::getDirectory(path);
    LicenseStatusHeader header;
    std::string reason;
    if (!header.read(path)) {
        reason = "it cannot be read";
    } else if (header.isSafe(reason)) {
        const std::string productDirectory = directory + header.getProduct() + "/";
        FileUtils::makeDirectory(productDirectory);
        const std::string target = SafePath::below(productDirectory, header.getTime());
        if (!target.empty()) {
            if (FileOps::move(path, target, true)) return true;
            debugLine(1, "moveLicenseStatusFile: Cannot move " + quoted(path) + " to " + quoted(target));
            return false;
        }
        reason = "the target lies outside " + quoted(productDirectory);
    }
    ParamStream params;
    params.appendString(path).appendString(reason);
    ProtocolLog::error(MSG_LICENSE_STATUS_KEPT, params);
    return false;
}

int32_t DataReception::removeStaleWorkingFiles(const std::string& incomingDirectory,
                                               const std::string& licenseStatusDirectory) {
    std::vector<std::string> directories;
    if (!incomingDirectory.empty()) {
        directories.push_back(incomingDirectory);
        directories.push_back(incomingDirectory + "archiver/");
    }
    if (!licenseStatusDirectory.empty()) directories.push_back(licenseStatusDirectory);
    int32_t removed = 0;
    for (const std::string& directory : directories) {
        for (const DirectoryEntry& entry : FileOps::listDirectory(directory, "*.tmp")) {
            if (!entry.isFile || !isOwnWorkingFile(entry.name)) continue;
            if (FileUtils::removeFile(directory + entry.name, false)) {
                ++removed;
                debugLine(3, "Removed the stale working file " + quoted(directory + entry.name));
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
        if (startsWith(name, prefix)) start = std::char_traits<char>::length(prefix);
    }
    if (start == std::string::npos) return false;
    size_t end = std::string::npos;
    for (const char* suffix : kSuffixes) {
        const size_t length = std::char_traits<char>::length(suffix);
        if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
            end = name.size() - length;
        }
    }
    if (end == std::string::npos || end <= start) return false;
    // [tag-]stamp-thread-counter, each number all digits.
    std::vector<std::string> parts;
    split(name.substr(start, end - start), '-', parts);
    if (parts.size() == 4 && isForwardedTag(parts.front())) parts.erase(parts.begin());
    return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
               return isDigits(part, 0, part.size());
           });
}

}  // namespace Ulmaro
