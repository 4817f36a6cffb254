#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Status.h"
#include "store/GroupCommit.h"
#include "store/GroupCommits.h"

namespace Ulmaro {

class UploadClaim;

// The target of a file being received. The bytes go to a working file
// beside the target ("<target>.tmp"), created once and written, synced and
// closed through one descriptor; commit renames it to the target and returns
// only once the file and its name are durable (see Durability; a file of
// kOwnSyncBytes or more is always synced on its own). Until then
// nothing appears under the target's name; a failure anywhere, a discard, or
// the destruction of an object that was not committed leaves neither the
// working file nor a file under the target's name (but a target replaced
// before its directory failed to sync keeps the new content).
//
// Each block handed to write goes straight to the file: nothing is
// gathered, so that a transfer that stalls holds no more than its own block.
// Stored as it arrives, except that a plain stream to a target whose name
// ends in "gz" is compressed, with a compression state sized for the
// announced size and never larger than kCompressorBytes; a stream that is
// already gzip is never compressed again.
//
// Every failure is a FileException whose extra text names the file and the
// system's error. Used by one thread.
class IncomingFile {
public:
    // From this size on a file's data is synced through its own descriptor
    // whatever the durability.
    static constexpr uint64_t kOwnSyncBytes = 1024 * 1024;
    // The memory one transfer holds at most: its receive block and, when it
    // compresses, the compression state (never more than kCompressorBytes:
    // the deflate state of the largest window, and its output block). A
    // compressing transfer receives in smaller blocks, so that both kinds
    // hold the same.
    static constexpr size_t kTransferBytes = 64 * 1024;
    static constexpr size_t kCompressorBytes = 48 * 1024;
    // The free bytes a file must leave on its volume when no upload store
    // decides (see admit).
    static constexpr uint64_t kDefaultReserve = 1024 * 1024 + 5120;

    // Gives another name in the same directory when a name is taken: a file
    // name only; the directory is the target's, fixed when the file is opened.
    using Namer = std::function<std::string()>;

    // Without a namer the target is replaced when it exists; with one, a
    // taken name (of the working file or the target) is never touched, and
    // the namer gives the next one to try.
    // Its directory's group commit comes from commits, and it is written
    // through their services; without them the file has a commit of its
    // own, shared with nobody, on the process's services.
    IncomingFile(std::string target, Durability durability, Namer namer = Namer(),
                 std::shared_ptr<GroupCommits> commits = nullptr);
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // The share of an upload store's accounts this file holds (from its
    // offer): its size is then reserved there, and its failures to sync told.
    void setClaim(std::unique_ptr<UploadClaim> claim);

    // Who is told the outcome of the commit's directory sync by the sync's
    // leader, instead of waiting for it (see GroupCommit::Handoff); not
    // owned, and for the next commit only.
    void setHandoff(GroupCommit::Handoff* handoff) { handoff_ = handoff; }
    // The writer's membership of a group commit (see GroupCommit::Member),
    // told to the commit when it is this file's directory's; not owned, and
    // for the next commit only.
    void setMember(GroupCommit::Member* member) { member_ = member; }

    // Creates the working file (again after a discard).
    void open();
    // The services it is written through.
    const Platform::PlatformServices& services() const { return services_; }
    // The group commit of its directory, once opened (else nullptr).
    const std::shared_ptr<GroupCommit>& groupCommit() const { return directory_; }
    bool isOpen() const { return created_; }
    // The announced size: ok when the volume can take it, which is then
    // reserved until the file is committed or dropped; otherwise an IO
    // error whose text gives the sizes. Without a claim: more than the size
    // and kDefaultReserve must be free on the directory's volume.
    Status admit(uint64_t size);
    // The content's first bytes tell whether it is a gzip stream; call once,
    // after admit and before the first write.
    void begin(bool gzipStream);
    void write(const char* data, size_t count);
    // Puts the file in place, durably. On failure nothing is left.
    void commit();
    // Drops what was written; throws when that clean-up fails.
    void discard();

    // The target; after commit the name the file was stored under.
    const std::string& getTarget() const { return target_; }
    // The block a transfer into this file receives at once: kTransferBytes
    // less what compression may hold (decided by the target's name).
    size_t blockBytes() const;
    // The bytes of memory the compression state holds now (0 without one).
    size_t compressionMemory() const;

private:
    class Compressor;

    std::string targetName() const;
    // Takes the namer's next name as the target; false when it gave no file name.
    bool takeNextName();
    void writeOut(const char* data, size_t count);
    // After a failed step: closes and removes what this object made; the
    // extra text of the failure gets a word when that clean-up failed too.
    [[noreturn]] void fail(int32_t code, const std::string& step, int error, bool renamed);
    std::string removeWorking();

    std::string target_;
    // The target's directory as given, with its separator ("" for a bare name).
    const std::string directoryPart_;
    const Durability durability_;
    const Namer namer_;
    std::unique_ptr<UploadClaim> claim_;
    GroupCommit::Handoff* handoff_ = nullptr;
    GroupCommit::Member* member_ = nullptr;
    const std::shared_ptr<GroupCommits> commits_;
    const Platform::PlatformServices services_;
    std::shared_ptr<GroupCommit> directory_;
    // The directory's failed syncs of the whole file system before the
    // first byte was written.
    uint64_t failureMark_ = 0;
    // The working file's name in the directory, and its descriptor.
    std::string working_;
    int fd_ = -1;
    bool created_ = false;
    // The size admitted last (the compression state is sized for it).
    uint64_t announced_ = 0;
    std::unique_ptr<Compressor> compressor_;
    // Bytes written to the working file so far.
    uint64_t written_ = 0;
};

}  // namespace Ulmaro
