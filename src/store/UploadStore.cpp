/*
 * Decides on offered uploads and makes the IncomingFile each one is received into. offer checks,
 * in order, that the kind has a directory, that the target directory's volume keeps minFreeSpace,
 * and that transfer memory fits both the budget and the peer's share. Only when all three pass
 * does it build an UploadClaim that carries the space mark and the memory already held, and hand
 * that claim to the file. The file's namer and the cannot-sync teller each hold a shared pointer
 * to the store, which keeps the store alive while they exist; shared_from_this requires that the
 * store be owned by a shared_ptr.
 */
#include "store/UploadStore.h"

#include "common/FileUtils.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ProtocolMessages.h"
#include "platform/FileSystem.h"
#include "store/UploadClaim.h"

namespace Ulmaro {

namespace {

// Data, and any value outside the listed enumerators, leaves the switch and gets "data".
const char* prefixOf(UploadKind kind) {
    switch (kind) {
        case UploadKind::Archiver: return "archiver";
        case UploadKind::LicenseStatus: return "status";
        case UploadKind::ProductInfo: return "product";
        case UploadKind::Data: break;
    }
    return "data";
}

// Any failure of pathStatus counts as not a directory.
bool isDirectory(Platform::FileSystem& fs, const std::string& path) {
    Platform::FileStatus status;
    return fs.pathStatus(path, true, status) == 0 &&
           status.type == Platform::FileType::Directory;
}

}  // namespace

UploadStore::UploadStore(UploadSettings settings, SmartPointer<LoggerUnit> log,
                         std::shared_ptr<UploadAccounts> accounts, std::shared_ptr<GroupCommits> commits)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      accounts_(std::move(accounts)),
      commits_(std::move(commits)) {}

const std::string& UploadStore::directoryOf(UploadKind kind) const {
    return kind == UploadKind::LicenseStatus ? settings_.licenseStatusDirectory : settings_.incomingDirectory;
}

// With an incoming directory of "/var/in/" and a directory at "/var/in/archiver", an archiver file
// goes to "/var/in/archiver/"; for every other kind, or when no such directory exists, the kind's
// directory is returned.
std::string UploadStore::targetDirectory(UploadKind kind) const {
    const std::string& directory = directoryOf(kind);
    // A file named "archiver" is no place to put files.
    if (kind == UploadKind::Archiver && !directory.empty() && isDirectory(services().fileSystem(), directory + "archiver")) {
        return directory + "archiver/";
    }
    return directory;
}

bool UploadStore::isCompressed(UploadKind kind) const {
    return settings_.compressed && (kind == UploadKind::Data || kind == UploadKind::Archiver);
}

namespace {

// For example, a Data file with tagInName set, tag "e1" and compression on gets the prefix
// "data-e1" and the suffix ".in.gz". LicenseStatus always gets ".ls" and no tag, and ProductInfo
// gets ".in" because isCompressed is false for it.
std::string uniquePath(const UploadStore& store, UploadKind kind, const std::string& directory,
                       const std::string& tag) {
    // An edge server forwards each file with the tag its name keeps.
    const std::string withTag =
        store.settings().tagInName && kind != UploadKind::LicenseStatus ? "-" + tag : std::string();
    const char* suffix = kind == UploadKind::LicenseStatus ? ".ls" : store.isCompressed(kind) ? ".in.gz" : ".in";
    return FileUtils::makeUniqueFileName(directory, prefixOf(kind) + withTag, suffix);
}

}  // namespace

// This is what the file's namer calls, with the offer's kind and tag, whenever a name is taken.
std::string UploadStore::newName(UploadKind kind, const std::string& tag) const {
    // Any directory: only the name is kept.
    return FileUtils::getFileName(uniquePath(*this, kind, ".", tag));
}

std::unique_ptr<IncomingFile> UploadStore::offer(UploadKind kind, const std::string& tag, const std::string& peer,
                                                 Refusal& refusal, uint32_t address) {
    // Reset first, so a caller sees None when a file is returned.
    refusal = Refusal::None;
    if (directoryOf(kind).empty()) {
        refusal = Refusal::NoDirectory;
        return nullptr;
    }
    const std::string directory = targetDirectory(kind);
    // Measured once per offer; the claim keeps this mark, so its later size check counts the
    // commits made since.
    const UploadAccounts::SpaceMark mark = accounts_->measure(directory);
    const uint64_t available = accounts_->available(mark);
    // The same reserve as the check of the file's size: a file offered now
    // is not refused once it is on its way for want of that reserve.
    if (!UploadAccounts::fits(available, 0, settings_.minFreeSpace)) {
        refusal = Refusal::ShortOfSpace;
        // Told as the volume reaches the reserve, not at each offer: a full
        // disk and many agents would flood the log, and the free bytes of
        // each line would keep every repeat from being dropped.
        if (accounts_->refusedForSpace(directory) && !log_.isNull()) {
            ParamStream params;
            params.appendString(directory).appendUInt64(available).appendUInt64(settings_.minFreeSpace);
            log_->warning(ProtocolMessages::SPACE_AT_RESERVE, params);
        }
        return nullptr;
    }
    uint64_t refusals = 0;
    // Checked only after the space test passed, so the recovery is reported by the first offer
    // that finds room.
    if (accounts_->foundRoom(directory, refusals) && !log_.isNull()) {
        ParamStream params;
        params.appendString(directory)
            .appendUInt64(available)
            .appendUInt64(settings_.minFreeSpace)
            .appendUInt64(refusals);
        log_->notice(ProtocolMessages::SPACE_RECOVERED, params);
    }
    // Each offer holds kTransferBytes, whatever its block size or compression.
    const uint64_t memory = IncomingFile::kTransferBytes;
    bool overShare = false;
    if (!accounts_->holdMemory(memory, settings_.transferMemory, address, settings_.transferMemoryPerAddress,
                               overShare)) {
        refusal = Refusal::OverBudget;
        uint64_t sinceLast = 0;
        uint64_t total = 0;
        // A refused share returns before the budget counter, so each refusal is counted and
        // reported under one cause only.
        if (overShare) {
            // One peer's stalled uploads: the others keep storing.
            if (accounts_->countOverShare(sinceLast, total) && !log_.isNull()) {
                ParamStream params;
                params.appendString(peer)
                    .appendUInt64(accounts_->heldMemory(address))
                    .appendUInt64(settings_.transferMemoryPerAddress)
                    .appendUInt64(sinceLast)
                    .appendUInt64(total);
                log_->warning(ProtocolMessages::OVER_ADDRESS_SHARE, params);
            }
            return nullptr;
        }
        if (accounts_->countOverBudget(sinceLast, total) && !log_.isNull()) {
            ParamStream params;
            params.appendUInt64(accounts_->heldMemory())
                .appendUInt64(settings_.transferMemory)
                .appendUInt64(sinceLast)
                .appendUInt64(total);
            log_->warning(ProtocolMessages::OVER_TRANSFER_MEMORY, params);
        }
        return nullptr;
    }
    // From here the memory taken above belongs to the claim, which gives it back in its
    // destructor.
    auto claim = std::make_unique<UploadClaim>(accounts_, mark, settings_.minFreeSpace, memory, cannotSyncTeller(),
                                               address);
    // A copy that the namer captures by value, so the name can be rebuilt after this call returns.
    const std::string tagText = tag;
    const std::shared_ptr<const UploadStore> self = shared_from_this();
    auto file = std::make_unique<IncomingFile>(uniquePath(*this, kind, directory, tag), settings_.durability,
                                               [self, kind, tagText] { return self->newName(kind, tagText); },
                                               commits_);
    file->setClaim(std::move(claim));
    return file;
}

void UploadStore::keepBackup(const std::string& path) const {
    // A copy, because normalisePath and appendSeparator change it.
    std::string directory = settings_.backupDirectory;
    if (directory.empty() || !isDirectory(services().fileSystem(), directory)) return;
    if (!log_.isNull()) log_->debug(5, "Creating incoming data backup: '" + path + "' to '" + directory + "'");
    FileUtils::normalisePath(directory);
    FileUtils::appendSeparator(directory);
    const std::string target = directory + FileUtils::getFileName(path);
    // A failed copy is only logged; the file already stored is unaffected.
    if (!FileUtils::copyFile(services().fileSystem(), path, target, false) && !log_.isNull()) {
        ParamStream params;
        params.appendString(path).appendString(target);
        log_->warning(ProtocolMessages::BACKUP_FAILED, params);
    }
}

void UploadStore::tellCannotSync(const std::string& directory) const {
    // firstCannotSync runs before the log test, so the directory is marked as told even when there
    // is no log.
    if (!accounts_->firstCannotSync(directory) || log_.isNull()) return;
    ParamStream params;
    params.appendString(directory);
    log_->warning(ProtocolMessages::CANNOT_SYNC, params);
}

std::function<void(const std::string&)> UploadStore::cannotSyncTeller() const {
    const std::shared_ptr<const UploadStore> self = shared_from_this();
    return [self](const std::string& directory) { self->tellCannotSync(directory); };
}

}  // namespace Ulmaro
