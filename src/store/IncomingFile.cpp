#include "store/IncomingFile.h"

#include <zlib.h>

#include <cerrno>

#include "common/FileException.h"
#include "common/FileUtils.h"
#include "common/ServerMetrics.h"
#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"

namespace Ulmaro {

namespace {

// Bytes gathered before a write: a small file goes out in one.
constexpr size_t kWriteBlock = 256 * 1024;
// Names a namer may give before the directory counts as unusable.
constexpr int kNameAttempts = 1000;
// gzip framing, as the file layer's gzip writer makes it.
constexpr int kGzipWindow = 15 + 16;
constexpr int kMemoryLevel = 8;

std::string withError(const std::string& text, int error) {
    return text + ": " + Platform::errorDescription(error);
}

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

// A plain stream deflated into gzip framing on its way to the buffer.
class IncomingFile::Compressor {
public:
    Compressor() {
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, kMemoryLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Compressor() { deflateEnd(&stream_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Appends what deflate makes of the bytes (all that is left with finish).
    void add(const char* data, size_t count, bool finish, std::string& out) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(count);
        char chunk[16384];
        int result = Z_OK;
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(chunk);
            stream_.avail_out = sizeof chunk;
            result = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
            out.append(chunk, sizeof chunk - stream_.avail_out);
        } while (stream_.avail_out == 0 || (finish && result != Z_STREAM_END));
    }

private:
    z_stream stream_{};
};

IncomingFile::IncomingFile(std::string target, Durability durability, Namer namer)
    : target_(std::move(target)), durability_(durability), namer_(std::move(namer)) {}

IncomingFile::~IncomingFile() {
    try {
        discard();
    } catch (...) {
        // Nothing else can be done about a clean-up that failed.
    }
}

std::string IncomingFile::targetName() const { return FileUtils::getFileName(target_); }

void IncomingFile::open() {
    std::string directory = FileUtils::getDirectory(target_);
    if (directory.empty()) directory = ".";
    int error = 0;
    directory_ = GroupCommit::forDirectory(directory, error);
    if (!directory_) {
        ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN,
                     withError(target_ + ": its directory cannot be opened", error));
    }
    Platform::FileSystem& fs = Platform::currentFileSystem();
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
        target_ = namer_();
    }
    created_ = true;
    failureMark_ = directory_->fileSystemFailureMark();
    written_ = 0;
    buffer_.clear();
    compressor_.reset();
}

void IncomingFile::begin(bool gzipStream) {
    if (!gzipStream && FileUtils::getExtension(target_) == "gz") compressor_ = std::make_unique<Compressor>();
}

void IncomingFile::write(const char* data, size_t count) {
    if (compressor_) {
        compressor_->add(data, count, false, buffer_);
    } else if (buffer_.empty() && count >= kWriteBlock) {
        writeOut(data, count);
        return;
    } else {
        buffer_.append(data, count);
    }
    if (buffer_.size() >= kWriteBlock) flush();
}

void IncomingFile::flush() {
    writeOut(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void IncomingFile::writeOut(const char* data, size_t count) {
    if (count == 0) return;
    size_t written = 0;
    const int error = Platform::currentFileSystem().write(fd_, data, count, written);
    if (error != 0) fail(FileException::FL_WRITE, "writing", error, false);
    written_ += count;
}

void IncomingFile::commit() {
    Platform::FileSystem& fs = Platform::currentFileSystem();
    Platform::Clock& clock = Platform::currentClock();
    const int64_t started = clock.monotonicMicroseconds();
    if (compressor_) {
        compressor_->add(nullptr, 0, true, buffer_);
        compressor_.reset();
    }
    flush();
    // A large file is synced on its own in either mode: a sync of the whole
    // file system would wait for every other writer's data as well.
    const Durability durability = written_ >= kOwnSyncBytes ? Durability::File : durability_;
    // A small file's sync ends in moments: the directory's next sync waits for it.
    const bool announced = durability_ == Durability::File && written_ < kOwnSyncBytes;
    Announcement announcement(announced ? directory_.get() : nullptr);
    if (durability == Durability::File) {
        // Never tried again: the written pages may be gone after a failure.
        const int error = Platform::syncOutcome(fs.sync(fd_));
        if (error != 0) fail(FileException::FL_FLUSH, "syncing", error, false);
    }
    // A close can report a write-back that failed.
    const int closeError = fs.close(fd_);
    fd_ = -1;
    if (closeError != 0) fail(FileException::FL_CANNOT_CLOSE, "closing", closeError, false);
    for (int attempt = 1;; ++attempt) {
        const int error = fs.renameAt(directory_->descriptor(), working_, targetName(), !namer_);
        if (error == 0) break;
        if (error != EEXIST || !namer_ || attempt == kNameAttempts) {
            fail(FileException::FL_RENAME, "renaming it to " + targetName(), error, false);
        }
        target_ = namer_();
    }
    int error = directory_->syncAfterNow(durability, announcement.arrive());
    // In file mode the file's own sync told about its data; in batch mode a failed
    // sync of the file system since the first write may have lost it.
    if (error == 0 && durability == Durability::Batch) error = directory_->fileSystemFailureSince(failureMark_);
    if (error != 0) fail(FileException::FL_FLUSH, "syncing its directory", error, true);
    created_ = false;
    ServerMetrics::syncSeconds().observe(static_cast<double>(clock.monotonicMicroseconds() - started) / 1e6);
}

void IncomingFile::discard() {
    if (!created_) return;
    const std::string failed = removeWorking();
    if (!failed.empty()) ULMARO_THROW(FileException, FileException::FL_REMOVE, failed);
}

std::string IncomingFile::removeWorking() {
    created_ = false;
    compressor_.reset();
    buffer_.clear();
    Platform::FileSystem& fs = Platform::currentFileSystem();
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
        // A file that replaced another stays: removing it would leave none.
        if (!namer_) ULMARO_THROW(FileException, code, text);
        // Not durable under its own new name: the sender sends it again, and
        // only that copy may stay.
        const int removeError = Platform::currentFileSystem().removeAt(directory_->descriptor(), targetName());
        if (removeError != 0 && removeError != ENOENT) text += "; " + withError("it cannot be removed", removeError);
    } else {
        const std::string failed = removeWorking();
        if (!failed.empty()) text += "; " + failed;
    }
    ULMARO_THROW(FileException, code, text);
}

}  // namespace Ulmaro
