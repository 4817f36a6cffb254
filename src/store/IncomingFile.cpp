#include "store/IncomingFile.h"

#include <zlib.h>

#include <cerrno>

#include "common/FileException.h"
#include "common/FileUtils.h"
#include "platform/DurablePlacement.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "store/UploadClaim.h"

namespace Ulmaro {

namespace {

// Names a namer may give before the directory counts as unusable.
constexpr int kNameAttempts = 1000;
// gzip framing, as the file layer's gzip writer makes it.
constexpr int kGzipFraming = 16;
// The window of the compression: as large as the file up to 4 KiB (zlib's
// smallest is 512 bytes). A larger window saves a few per cent on files of
// hundreds of KiB and costs four times the memory per step.
constexpr int kSmallestWindowBits = 9;
constexpr int kLargestWindowBits = 12;
// The compressed bytes gathered before a write.
constexpr size_t kCompressedBlock = 8 * 1024;

std::string withError(const std::string& text, int error) {
    return text + ": " + Platform::errorDescription(error);
}

bool endsInGz(const std::string& target) { return FileUtils::getExtension(target) == "gz"; }

// A file announced to its directory's group commit arrives there, or is withdrawn.
class Announcement {
public:
    explicit Announcement(GroupCommit* commit) : commit_(commit) {
        if (commit_ != nullptr) commit_->announce();
    }
    ~Announcement() {
        if (commit_ != nullptr) commit_->withdraw();
    }
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

    // True when announced; from now on it is the caller's arrival.
    bool arrive() {
        const bool announced = commit_ != nullptr;
        commit_ = nullptr;
        return announced;
    }

private:
    GroupCommit* commit_;
};

}  // namespace

// A plain stream deflated into gzip framing, written out a block at a time.
// Its state is sized for the announced size; the bytes it holds are counted.
class IncomingFile::Compressor {
public:
    explicit Compressor(uint64_t size) {
        int windowBits = kSmallestWindowBits;
        while (windowBits < kLargestWindowBits && (uint64_t{1} << windowBits) < size) ++windowBits;
        stream_.zalloc = &allocate;
        stream_.zfree = &release;
        stream_.opaque = this;
        // The hash table grows with the window, as zlib's defaults pair them.
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits + kGzipFraming, windowBits - 7,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Compressor() { deflateEnd(&stream_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Deflates the bytes (and, with finish, ends the stream), handing each
    // full block of output to out.
    template <class Out>
    void add(const char* data, size_t count, bool finish, Out&& out) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(count);
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(block_ + used_);
            stream_.avail_out = static_cast<uInt>(kCompressedBlock - used_);
            const int result = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
            used_ = kCompressedBlock - stream_.avail_out;
            const bool full = stream_.avail_out == 0;
            const bool ended = finish && result == Z_STREAM_END;
            if (full || ended) {
                out(block_, used_);
                used_ = 0;
            }
            if (ended || (!finish && !full)) return;
        }
    }

    size_t memory() const { return allocated_ + sizeof block_; }

private:
    static voidpf allocate(voidpf opaque, uInt items, uInt size) {
        auto* self = static_cast<Compressor*>(opaque);
        const size_t bytes = static_cast<size_t>(items) * size;
        auto* memory = static_cast<size_t*>(::operator new(bytes + sizeof(size_t), std::nothrow));
        if (memory == nullptr) return Z_NULL;
        *memory = bytes;
        self->allocated_ += bytes;
        return memory + 1;
    }
    static void release(voidpf opaque, voidpf address) {
        auto* self = static_cast<Compressor*>(opaque);
        size_t* memory = static_cast<size_t*>(address) - 1;
        self->allocated_ -= *memory;
        ::operator delete(memory);
    }

    z_stream stream_{};
    size_t allocated_ = 0;
    char block_[kCompressedBlock];
    size_t used_ = 0;
};

IncomingFile::IncomingFile(std::string target, Durability durability, Namer namer,
                           std::shared_ptr<GroupCommits> commits)
    : target_(std::move(target)),
      directoryPart_(target_.substr(0, target_.find_last_of("/\\") + 1)),
      durability_(durability),
      namer_(std::move(namer)),
      commits_(std::move(commits)),
      services_(commits_ ? commits_->services() : Platform::PlatformServices()) {}

IncomingFile::~IncomingFile() {
    try {
        discard();
    } catch (...) {
        // Nothing else can be done about a clean-up that failed.
    }
}

void IncomingFile::setClaim(std::unique_ptr<UploadClaim> claim) { claim_ = std::move(claim); }

std::string IncomingFile::targetName() const { return target_.substr(directoryPart_.size()); }

size_t IncomingFile::blockBytes() const {
    return endsInGz(target_) ? kTransferBytes - kCompressorBytes : kTransferBytes;
}

size_t IncomingFile::compressionMemory() const { return compressor_ ? compressor_->memory() : 0; }

bool IncomingFile::takeNextName() {
    const std::string name = namer_();
    // Never another directory: the file is created, synced and renamed in
    // the one opened first.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
        return false;
    }
    target_ = directoryPart_ + name;
    return true;
}

void IncomingFile::open() {
    std::string directory = directoryPart_;
    if (directory.empty()) directory = ".";
    int error = 0;
    directory_ =
        commits_ ? commits_->forDirectory(directory, error) : GroupCommits(services_).forDirectory(directory, error);
    if (!directory_) {
        ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN,
                     withError(target_ + ": its directory cannot be opened", error));
    }
    Platform::FileSystem& fs = services_.fileSystem();
    // Created once: exclusively when names must not be taken over, so that
    // no name is looked up first.
    const uint32_t flags = Platform::kOpenWrite | Platform::kOpenCreate |
                           (namer_ ? Platform::kOpenExclusive : Platform::kOpenTruncate);
    for (int attempt = 1;; ++attempt) {
        working_ = targetName() + ".tmp";
        error = fs.openAt(directory_->descriptor(), working_, flags, 0666, fd_);
        if (error == 0) break;
        fd_ = -1;
        if (error != EEXIST || !namer_ || attempt == kNameAttempts) {
            ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN,
                         withError(target_ + ".tmp: the working file cannot be created", error));
        }
        if (!takeNextName()) {
            ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN,
                         target_ + ": the next name given is no file name in its directory");
        }
    }
    created_ = true;
    failureMark_ = directory_->fileSystemFailureMark();
    written_ = 0;
    compressor_.reset();
}

Status IncomingFile::admit(uint64_t size) {
    announced_ = size;
    if (claim_) return claim_->reserve(size);
    // A bare name has no directory part: the free space is then the current directory's.
    uint64_t space = 0;
    if (services_.fileSystem().freeSpace(directoryPart_.empty() ? "." : directoryPart_, space) != 0) space = 0;
    if (UploadAccounts::fits(space, size, kDefaultReserve)) return Status();
    return Status::ioError(UploadAccounts::refusal(size, space, kDefaultReserve));
}

void IncomingFile::begin(bool gzipStream) {
    if (!gzipStream && endsInGz(target_)) compressor_ = std::make_unique<Compressor>(announced_);
}

void IncomingFile::write(const char* data, size_t count) {
    if (compressor_) {
        compressor_->add(data, count, false, [this](const char* out, size_t bytes) { writeOut(out, bytes); });
    } else {
        writeOut(data, count);
    }
}

void IncomingFile::writeOut(const char* data, size_t count) {
    if (count == 0) return;
    size_t written = 0;
    const int error = services_.fileSystem().write(fd_, data, count, written);
    if (error != 0) fail(FileException::FL_WRITE, "writing", error, false);
    written_ += count;
}

void IncomingFile::commit() {
    if (compressor_) {
        compressor_->add(nullptr, 0, true, [this](const char* out, size_t bytes) { writeOut(out, bytes); });
        compressor_.reset();
    }
    // A large file is synced on its own in either mode: a sync of the whole
    // file system would wait for every other writer's data as well.
    const Durability durability = written_ >= kOwnSyncBytes ? Durability::File : durability_;
    // A small file's sync ends in moments: the directory's next sync waits for it.
    const bool announced = durability_ == Durability::File && written_ < kOwnSyncBytes;
    Announcement announcement(announced ? directory_.get() : nullptr);
    Platform::DurablePlacement placement(services_.fileSystem(), directory_->descriptor(), working_,
                                         targetName());
    placement.setDescriptor(fd_);
    fd_ = -1;
    // In batch mode the data is made durable by the sync of the whole file system.
    placement.setSyncData(durability == Durability::File);
    placement.setReplace(!namer_);
    int attempts = 1;
    placement.setNamer([&](std::string& next) {
        if (++attempts > kNameAttempts || !takeNextName()) return false;
        next = targetName();
        return true;
    });
    GroupCommit::Handoff* const handoff = handoff_;
    handoff_ = nullptr;
    GroupCommit::Member* const member = member_ != nullptr && &member_->commit() == directory_.get() ? member_ : nullptr;
    member_ = nullptr;
    if (handoff != nullptr && durability == Durability::Batch) handoff->checkFileSystemSince(failureMark_);
    placement.setDirectorySync(
        [&] { return directory_->syncAfterNow(durability, announcement.arrive(), handoff, member).errorNumber(); });
    const int error = placement.place();
    using Step = Platform::DurablePlacement::Step;
    switch (error == 0 ? Step::None : placement.failedStep()) {
        case Step::None: break;
        case Step::Close: fail(FileException::FL_CANNOT_CLOSE, "closing", error, false);
        case Step::Rename: fail(FileException::FL_RENAME, "renaming it to " + targetName(), error, false);
        case Step::SyncDirectory: fail(FileException::FL_FLUSH, "syncing its directory", error, true);
        case Step::Open:
        case Step::SyncData: fail(FileException::FL_FLUSH, "syncing", error, false);
    }
    if (placement.cannotSync() && claim_) claim_->cannotSync(directory_->directory());
    // In file mode the file's own sync told about its data; in batch mode a failed
    // sync of the file system since the first write may have lost it (a
    // leader that answered the commit has looked already).
    const bool judged = handoff != nullptr && handoff->handedOff();
    if (durability == Durability::Batch && !judged) {
        const Status lost = directory_->fileSystemFailureSince(failureMark_);
        if (!lost.ok()) fail(FileException::FL_FLUSH, "syncing its directory", lost.errorNumber(), true);
    }
    created_ = false;
    if (claim_) claim_->committed();
}

void IncomingFile::discard() {
    if (!created_) return;
    const std::string failed = removeWorking();
    if (!failed.empty()) ULMARO_THROW(FileException, FileException::FL_REMOVE, failed);
}

std::string IncomingFile::removeWorking() {
    created_ = false;
    compressor_.reset();
    if (claim_) claim_->dropped();
    Platform::FileSystem& fs = services_.fileSystem();
    if (fd_ >= 0) {
        fs.close(fd_);
        fd_ = -1;
    }
    const int error = fs.removeAt(directory_->descriptor(), working_);
    if (error != 0 && error != ENOENT) return withError(working_ + ": the working file cannot be removed", error);
    return std::string();
}

void IncomingFile::fail(int32_t code, const std::string& step, int error, bool renamed) {
    std::string text = withError(target_ + ": " + step + " failed", error);
    if (renamed) {
        created_ = false;
        if (claim_) claim_->dropped();
        // A file that replaced another stays: removing it would leave none.
        if (!namer_) ULMARO_THROW(FileException, code, text);
        // Not durable under its own new name: the sender sends it again, and
        // only that copy may stay.
        const int removeError = services_.fileSystem().removeAt(directory_->descriptor(), targetName());
        if (removeError != 0 && removeError != ENOENT) text += "; " + withError("it cannot be removed", removeError);
    } else {
        const std::string failed = removeWorking();
        if (!failed.empty()) text += "; " + failed;
    }
    ULMARO_THROW(FileException, code, text);
}

}  // namespace Ulmaro
