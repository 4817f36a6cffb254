#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/SmartPointer.h"
#include "store/GroupCommits.h"
#include "store/IncomingFile.h"
#include "store/UploadAccounts.h"
#include "store/UploadSettings.h"

namespace Ulmaro {

class LoggerUnit;

// What a received file is: each kind has its directory, name and suffix.
enum class UploadKind {
    // "data-…", ".in" or ".in.gz", into the incoming directory.
    Data,
    // "archiver-…", as Data, into the incoming directory's "archiver/" when
    // that is a directory.
    Archiver,
    // "status-….ls", into the licence-status directory; never with its tag.
    LicenseStatus,
    // "product-….in", into the incoming directory; never compressed.
    ProductInfo,
};

// The store of uploads: decides whether an offered file can be taken (its
// directory, the free space less what other offers reserved, the transfer
// memory of all uploads), names it, and makes the file it is received into,
// with the settings it was built from; every file it made holds a share of
// its accounts until it is committed or dropped. It tells its own
// findings: a volume that reached its reserve and one that has room again
// (WARNING SPACE_AT_RESERVE, NOTICE SPACE_RECOVERED), over the transfer-memory
// budget or one address's share of it (WARNING OVER_TRANSFER_MEMORY or
// OVER_ADDRESS_SHARE, at most once a minute), a directory
// that cannot make files durable (WARNING CANNOT_SYNC, once per directory),
// all through the logging unit it is given (the protocol side's).
//
// It keeps the group commits of the directories it writes into and hands
// them to its files.
//
// Made as a shared object; a store built from new settings may share the
// accounts and the group commits of the one before. Safe from any thread.
class UploadStore : public std::enable_shared_from_this<UploadStore> {
public:
    // Why an offer was refused.
    enum class Refusal { None, NoDirectory, ShortOfSpace, OverBudget };

    UploadStore(UploadSettings settings, SmartPointer<LoggerUnit> log,
                std::shared_ptr<UploadAccounts> accounts = std::make_shared<UploadAccounts>(),
                std::shared_ptr<GroupCommits> commits = std::make_shared<GroupCommits>());
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    const UploadSettings& settings() const { return settings_; }
    UploadAccounts& accounts() const { return *accounts_; }
    const std::shared_ptr<UploadAccounts>& sharedAccounts() const { return accounts_; }
    GroupCommits& groupCommits() const { return *commits_; }
    // The services its files are written through: its group commits'.
    const Platform::PlatformServices& services() const { return commits_->services(); }
    const std::shared_ptr<GroupCommits>& sharedGroupCommits() const { return commits_; }

    // A file of the kind offered with the tag by the peer (its text for
    // messages): the file to receive it into, not yet opened, or nullptr and
    // why not. Names are unique within the process without a look at the
    // disk: the file is created exclusively, and asks for another name when
    // one is taken.
    // The peer's address (host order; 0: none known) bounds its uploads to
    // their share of the transfer memory.
    std::unique_ptr<IncomingFile> offer(UploadKind kind, const std::string& tag, const std::string& peer,
                                        Refusal& refusal, uint32_t address = 0);

    // The directory of the kind's files (empty when not configured).
    const std::string& directoryOf(UploadKind kind) const;
    // Where a file of the kind goes: the kind's directory, or its
    // "archiver/" for an archiver file when that is a directory.
    std::string targetDirectory(UploadKind kind) const;
    // A new name, without its directory.
    std::string newName(UploadKind kind, const std::string& tag) const;

    bool isCompressed(UploadKind kind) const;

    // Copies a stored file into the backup directory when the settings name
    // one and it is a directory; an existing copy is kept. A failed copy
    // gives WARNING BACKUP_FAILED and is otherwise ignored; a FileException is thrown on.
    void keepBackup(const std::string& path) const;

    // WARNING CANNOT_SYNC once for the directory; for every durable writer.
    void tellCannotSync(const std::string& directory) const;
    std::function<void(const std::string&)> cannotSyncTeller() const;

private:
    const UploadSettings settings_;
    const SmartPointer<LoggerUnit> log_;
    const std::shared_ptr<UploadAccounts> accounts_;
    const std::shared_ptr<GroupCommits> commits_;
};

}  // namespace Ulmaro
