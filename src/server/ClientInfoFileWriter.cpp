#include "server/ClientInfoFileWriter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "platform/DurablePlacement.h"
#include "platform/ErrorText.h"
#include "platform/FileRangeCopy.h"
#include "platform/MutexLock.h"
#include "platform/WriteBack.h"
#include "server/ClientInfoFileLoader.h"
#include "server/JsonText.h"
#include "store/DurableReplace.h"

namespace Ulmaro {

namespace {

// What is handed to the file system at once.
constexpr size_t kBufferBytes = 1024 * 1024;
// The buffer's first size; it grows while a large file is written. A file
// of a few clients takes no megabyte (a mapping of its own in most
// allocators).
constexpr size_t kFirstBufferBytes = 64 * 1024;
// What is handed to the disk at once: a file of hundreds of megabytes left
// to the final sync makes every other file's sync meanwhile (an upload's)
// wait behind it.
constexpr uint64_t kStepBytes = 4 * 1024 * 1024;

void debugLine(const ProtocolLog& log, int32_t level, const std::string& text) {
    if (log.wants(level)) log.debug(level, text);
}

// The temporary file, written piece by piece: the buffered text and runs of
// the file before, copied. Used by one thread.
class Output {
public:
    Output(Platform::FileSystem& fs, int fd, int old) : fs_(fs), fd_(fd), old_(old) {
        buffer_.reserve(kFirstBufferBytes);
    }

    void append(const std::string& text) {
        flushRun();
        buffer_ += text;
        position_ += text.size();
        if (buffer_.size() >= kBufferBytes) flushBuffer();
    }
    // The old file's range after the separator; a range that follows the
    // run before there, after the same ",\n", joins it.
    void copy(uint64_t offset, uint64_t length, const std::string& separator) {
        if (runLength_ > 0 && separator == ",\n" && offset == runOffset_ + runLength_ + separator.size()) {
            runLength_ += separator.size() + length;
            position_ += separator.size() + length;
            return;
        }
        append(separator);
        runOffset_ = offset;
        runLength_ = length;
        position_ += length;
    }
    // 0 or the first error.
    int finish() {
        flushRun();
        flushBuffer();
        return error_;
    }
    uint64_t position() const { return position_; }

private:
    void flushBuffer() {
        if (error_ == 0 && !buffer_.empty()) {
            size_t written = 0;
            error_ = fs_.write(fd_, buffer_.data(), buffer_.size(), written);
            handed_ += buffer_.size();
            pace();
        }
        buffer_.clear();
    }
    void flushRun() {
        if (runLength_ == 0) return;
        flushBuffer();
        // A step at a time, so that the disk is paced within a long run too.
        for (uint64_t done = 0; error_ == 0 && done < runLength_;) {
            const uint64_t length = std::min(kStepBytes, runLength_ - done);
            error_ = Platform::copyFileRange(old_, runOffset_ + done, fd_, length);
            done += length;
            handed_ += length;
            pace();
        }
        runLength_ = 0;
    }
    // Each whole step to the disk as soon as it is written, by this thread
    // (in its I/O class, idle for the writer), then waits for the step
    // before: the write goes at the disk's pace, with little unwritten.
    void pace() {
        while (error_ == 0 && handed_ - started_ >= kStepBytes) {
            Platform::startWriteBack(fd_, started_, kStepBytes);
            if (started_ > 0) Platform::awaitWriteBack(fd_, started_ - kStepBytes, kStepBytes);
            started_ += kStepBytes;
        }
    }

    Platform::FileSystem& fs_;
    const int fd_;
    // Read by the kernel's range copy, which the descriptors' own file system
    // must therefore be the operating system's for.
    const int old_;
    std::string buffer_;
    uint64_t position_ = 0;
    uint64_t runOffset_ = 0;
    uint64_t runLength_ = 0;
    // Bytes handed to the file, and those whose write-back was started.
    uint64_t handed_ = 0;
    uint64_t started_ = 0;
    int error_ = 0;
};

}  // namespace

bool ClientInfoFileWriter::unchangedSince(const std::string& path, const Platform::FileStatus& status) const {
    Platform::FileStatus now;
    return services_.fileSystem().pathStatus(path, false, now) == 0 && now.isSameFile(status) &&
           now.size == status.size && now.modified.seconds == status.modified.seconds &&
           now.modified.nanoseconds == status.modified.nanoseconds;
}

void ClientInfoFileWriter::checkPresent(const ProtocolLog& log, const std::string& path) const {
    Platform::FileSystem& fs = services_.fileSystem();
    if (!FileOps::exists(fs, path)) return;
    std::string content;
    Json::Value old;
    if (Platform::readWholeFile(fs, path, content) != 0 || !JsonText::parse(content, old, true, JsonText::kFileDepth)) {
        ClientInfoFileLoader::setAside(services_, log, path);
    }
}

void ClientInfoFileWriter::noteLoaded(const std::string& path) {
    Platform::MutexLock hold(mutex_);
    if (services_.fileSystem().pathStatus(path, false, loaded_) == 0) {
        loadedPath_ = path;
    } else {
        loadedPath_.clear();
    }
}

ClientInfoFileWriter::Stats ClientInfoFileWriter::lastWrite() {
    Platform::MutexLock hold(mutex_);
    return stats_;
}

int32_t ClientInfoFileWriter::writeText(const ProtocolLog& log, const std::string& confDirectory,
                                        const std::string& text, const CannotSync& cannotSync) {
    if (confDirectory.empty()) return -1;
    const std::string path = confDirectory + kFileName;
    const std::string temp = confDirectory + kTempFileName;
    Platform::MutexLock hold(mutex_);
    try {
        checkPresent(log, path);
        DurableReplaceOptions options;
        options.temporaryName = kTempFileName;
        options.cannotSync = cannotSync;
        options.services = services_;
        if (const Status written = durableReplace(path, text, options); !written.ok()) {
            debugLine(log, 2, "ServerFunctions::createJsonFile: Failed to write the json file through " + quoted(temp) +
                                  ": " + Platform::errorDescription(written.errorNumber()));
            return -1;
        }
        writtenPath_.clear();
        spans_.clear();
        return 0;
    } catch (const std::exception& e) {
        FileUtils::removeFile(services_.fileSystem(), temp, false);
        debugLine(log, 1, std::string("ServerFunctions::createJsonFile: ") + e.what());
        return -1;
    }
}

int32_t ClientInfoFileWriter::write(const ProtocolLog& log, const std::string& confDirectory,
                                    const ClientInfoTable::Snapshot& records, uint64_t generation,
                                    const CannotSync& cannotSync) {
    if (confDirectory.empty()) return -1;
    const std::string path = confDirectory + kFileName;
    const std::string temp = confDirectory + kTempFileName;
    Platform::FileSystem& fs = services_.fileSystem();
    Platform::MutexLock hold(mutex_);
    const bool own = !writtenPath_.empty() && path == writtenPath_ && unchangedSince(path, written_);
    if (own && generation == writtenGeneration_) {
        debugLine(log, 4, "ServerProtocolHandler::handleClientInfoUpdate: No record changed; the file stays as it is");
        return 0;
    }
    int fd = -1;
    int old = -1;
    bool handedOver = false;
    try {
        // The file's members in JsonCpp's order (bytewise, as std::string
        // orders); of two records with the same name the later one stays.
        std::vector<const ClientInfoRecord*> members;
        members.reserve(records.size());
        for (const auto& [key, record] : records) {
            Json::Value unused;
            if (record->usable) {
                members.push_back(record.get());
            } else if (ClientInfoRecord::entryOf(log, *record, unused) != 0) {
                debugLine(log, 1,
                          "ServerProtocolHandler::handleClientInfoUpdate: Unable to update client data for host \"" +
                              record->peerHost + "\": " + record->clientText);
            }
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const ClientInfoRecord* a, const ClientInfoRecord* b) { return a->name < b->name; });
        const auto sameName = [](const ClientInfoRecord* a, const ClientInfoRecord* b) { return a->name == b->name; };
        std::reverse(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end(), sameName), members.end());
        std::reverse(members.begin(), members.end());

        if (!own && !(path == loadedPath_ && unchangedSince(path, loaded_))) checkPresent(log, path);
        if (own && !spans_.empty() && fs.open(path, Platform::kOpenRead, 0, old) != 0) old = -1;
        if (const int error = fs.open(temp, Platform::kOpenWrite | Platform::kOpenCreate | Platform::kOpenTruncate,
                                      0644, fd);
            error != 0) {
            debugLine(log, 2, "ServerFunctions::createJsonFile: Failed to write the json file through " + quoted(temp) +
                                  ": " + Platform::errorDescription(error));
            if (old >= 0) fs.close(old);
            return -1;
        }
        Stats stats;
        std::vector<Span> spans;
        spans.reserve(members.size());
        Output out(fs, fd, old);
        static const std::string kEmpty = Json::StyledWriter().write(Json::Value(Json::objectValue));
        if (members.empty()) out.append(kEmpty);
        std::string unpacked;
        for (const ClientInfoRecord* member : members) {
            const std::string separator = spans.empty() ? "{\n" : ",\n";
            const auto before = old >= 0 ? std::lower_bound(spans_.begin(), spans_.end(), Span{member->serial, 0, 0})
                                         : spans_.end();
            if (before != spans_.end() && before->serial == member->serial) {
                out.copy(before->offset, before->length, separator);
                ++stats.copied;
            } else {
                if (!member->memberText(unpacked)) throw std::bad_alloc();
                out.append(separator);
                out.append(unpacked);
                ++stats.unpacked;
            }
            spans.push_back(Span{member->serial, out.position() - member->memberSize(), member->memberSize()});
        }
        if (!members.empty()) out.append("\n}\n");
        int error = out.finish();
        stats.members = members.size();
        stats.bytes = out.position();
        if (old >= 0) {
            fs.close(old);
            old = -1;
        }
        Platform::FileStatus status;
        if (error == 0 && fs.status(fd, status) != 0) status = Platform::FileStatus();
        bool renamed = false;
        if (error == 0) {
            Platform::DurablePlacement placement(fs, Platform::DurablePlacement::kPaths, temp, path);
            placement.setDescriptor(fd);
            handedOver = true;
            error = placement.place();
            renamed = placement.renamed();
            if (placement.cannotSync() && cannotSync) {
                std::string directory = confDirectory;
                FileUtils::stripTrailingSeparators(directory);
                cannotSync(directory.empty() ? std::string(".") : directory);
            }
        } else {
            fs.close(fd);
            handedOver = true;
        }
        if (!renamed) fs.remove(temp);
        if (error != 0) {
            debugLine(log, 2, "ServerFunctions::createJsonFile: Failed to write the json file through " + quoted(temp) +
                                  ": " + Platform::errorDescription(error));
            writtenPath_.clear();
            spans_.clear();
            return -1;
        }
        std::sort(spans.begin(), spans.end());
        writtenPath_ = status.inode != 0 ? path : std::string();
        written_ = status;
        writtenGeneration_ = generation;
        spans_ = std::move(spans);
        stats_ = stats;
        return 0;
    } catch (const std::exception& e) {
        if (old >= 0) fs.close(old);
        if (fd >= 0 && !handedOver) fs.close(fd);
        fs.remove(temp);
        writtenPath_.clear();
        spans_.clear();
        debugLine(log, 1, std::string("ServerFunctions::createJsonFile: ") + e.what());
        return -1;
    }
}

}  // namespace Ulmaro
