/*
 * Reads and writes gzip files through zlib's gz functions over a descriptor opened by the platform
 * file system, with every position counted in uncompressed bytes. Reading decompresses through
 * pull, either straight into the caller's buffer or, through fill, onto pending_, the read-ahead
 * that readLine and isEof build; handedOut subtracts that read-ahead from position_ to give the
 * caller's position. open must come first: it checks the access, takes the working path from
 * beginOpen and, when appending, moves the old file aside and recompresses it into the new stream.
 * Seeks go through gzseek and, when writing, only forward.
 */
#include "common/FileGZ.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <zlib.h>

#include "common/BasicFile.h"
#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "platform/FileSystem.h"

namespace Ulmaro {

namespace {

// Offsets pass between int64_t and z_off_t in gzseek and gztell, so a narrower z_off_t would cut
// large positions.
static_assert(sizeof(z_off_t) >= 8, "gzip positions must be 64-bit");

// readLine and isEof decompress this many bytes at a time onto the read-ahead.
constexpr size_t kLineBlock = 1024;
constexpr size_t kCopyBlock = 1024;
// zlib counts in unsigned int; larger requests go in parts.
constexpr size_t kLargestCall = size_t{1} << 30;

// gzerror's text for the stream's last error, or an empty text when zlib gives none; it only feeds
// exception messages.
std::string zlibMessage(gzFile stream) {
    int error = Z_OK;
    const char* message = gzerror(stream, &error);
    return message != nullptr ? message : "";
}

}  // namespace

FileGZ::FileGZ(const std::string& name) : FileBase(name) {}

FileGZ::~FileGZ() { closeOnDestruction(); }

void FileGZ::open(uint16_t access) {
    // Opening twice would leak the first stream, so an open file is refused before any state
    // changes.
    if (!closed_) ULMARO_THROW(FileException, FileException::FL_IS_OPEN, name_);
    // The read state of an earlier open is reset so that nothing read then leaks into this one.
    pending_.clear();
    endSeen_ = false;
    size_ = -1;
    position_ = 0;
    const bool reading = (access & ACCESS_READ) != 0;
    const bool writing = (access & ACCESS_WRITE) != 0;
    if (reading && writing) {
        ULMARO_THROW(FileException, FileException::FL_ACCESS_COMB,
                     "Cannot open gzip file: " + name_ + "\tfor both reading and writing.");
    }
    // ACCESS_UNSAFE alone would truncate the file and allow no write.
    if (!reading && !writing) {
        ULMARO_THROW(FileException, FileException::FL_ACCESS_COMB,
                     "Only ACCESS_READ or ACCESS_WRITE or ACCESS_WRITE + ACCESS_UNSAFE allowed for gzip file: " +
                         name_);
    }
    // A read needs an existing file; a write may create one.
    if (reading) requirePresent(name_);

    // The returned path is the one the stream works on; every failure after this point must call
    // releaseLock before throwing.
    const std::string working = beginOpen(access, true, FileException::FL_CANNOT_LOCK);
    std::string original;
    int error = 0;
    if (reading) {
        // The trailer size is only a hint, so a working file that is not there yet is simply left
        // unmeasured with size_ at -1.
        if (FileOps::exists(working)) measureSize();
    } else if ((access & ACCESS_APPEND) != 0 && FileOps::findPresence(working, error) != FileOps::Presence::Missing) {
        // Also when the system cannot tell: the move fails then, rather
        // than the old content being dropped.
        original = working + ".orig.copy";
        // The old content is kept under "<working>.orig.copy" while the working file is truncated
        // and rewritten; it is copied back in by appendOriginal below.
        if (!FileOps::move(working, original, true)) {
            releaseLock();
            ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN, working);
        }
    }

    Platform::FileSystem& fs = Platform::currentFileSystem();
    const uint32_t flags = reading ? Platform::kOpenRead
                                   : Platform::kOpenWrite | Platform::kOpenCreate | Platform::kOpenTruncate;
    int fd = -1;
    // Reading opens read-only; writing creates or truncates the working file with mode 0666.
    if (fs.open(working, flags, 0666, fd) == 0) {
        // gzdopen takes a descriptor that is already close-on-exec.
        stream_ = gzdopen(fd, reading ? "rb" : "wb");
        // A descriptor that zlib did not take is still ours and is closed here.
        if (stream_ == nullptr) fs.close(fd);
    }
    if (stream_ == nullptr) {
        // On failure the moved-aside original goes back to its name before the lock is released,
        // so an append that cannot open leaves the file as it was.
        if (!original.empty()) FileOps::move(original, working, true);
        releaseLock();
        ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN, working);
    }
    closed_ = false;
    access_ = access;
    // A new write starts at size 0 even in append mode; appendOriginal then counts the old bytes
    // back in through write.
    if (writing) size_ = 0;
    if (!original.empty()) appendOriginal(original, working);
}

// Decompresses the moved-aside file through a second FileGZ and writes it through this file's own
// write, so position_ and size_ grow by the old length.
void FileGZ::appendOriginal(const std::string& original, const std::string& working) {
    // The old content is recompressed into the new stream rather than
    // followed by a second member.
    try {
        // Never skipped on its size: a size that cannot be read looks like 0.
        FileGZ old(original);
        old.open(ACCESS_READ);
        char block[kCopyBlock];
        while (!old.isEof()) write(block, old.read(block, sizeof block));
        old.close();
    } catch (FileException& e) {
        // Undoes the open: the stream is closed, the original goes back over the working file, the
        // lock is released and the file is marked closed before the read or write error is passed
        // on.
        closeStream();
        FileOps::move(original, working, true);
        try {
            releaseLock();
        } catch (const FileException&) {
            // The exception in flight says what went wrong.
        }
        markClosed();
        ULMARO_PASS_ON(e);
    }
    // The position stays at the end of the old content, where writing goes on.
    if (!FileUtils::removeFile(original, true)) {
        // The new stream is already complete, but a leftover copy would be taken up by the next
        // append, so the write is discarded instead of committed.
        discard();
        ULMARO_THROW(FileException, FileException::FL_REMOVE, original);
    }
}

// Does nothing once size_ holds a value, so repeated calls read the trailer once.
void FileGZ::measureSize() {
    if (size_ != -1) return;
    BasicFile file;
    if (!file.open(name_, BasicFile::MODE_READ)) ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN, name_);
    if (!file.seek(-4, BasicFile::ORIGIN_END)) ULMARO_THROW(FileException, FileException::FL_POSITION, name_);
    std::string trailer;
    if (!file.readBlock(trailer, 4) || trailer.size() != 4) {
        ULMARO_THROW(FileException, FileException::FL_READ, name_);
    }
    uint32_t size = 0;
    // The trailer's last four bytes are little-endian; bytes 10 27 00 00 (hex) give, from i = 3
    // down, 0, 0, 0x27, then 0x2710 = 10000.
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(trailer[static_cast<size_t>(i)]);
    size_ = size;
}

// Returns true on a null stream, so closing twice, or after an open that failed, is harmless;
// gzclose also closes the descriptor taken by gzdopen.
bool FileGZ::closeStream() {
    if (stream_ == nullptr) return true;
    const int result = gzclose(stream_);
    stream_ = nullptr;
    return result == Z_OK;
}

void FileGZ::close() {
    if (closed_) return;
    // After a failed close the stream is gone either way, so the file is marked closed in both
    // branches before the exception.
    if (!closeStream()) {
        // The end of the data did not reach the disk: nothing is committed.
        if ((access_ & ACCESS_WRITE) != 0) {
            abandonWrite();
        } else {
            markClosed();
        }
        ULMARO_THROW(FileException, FileException::FL_CANNOT_CLOSE, name_);
    }
    // Reached only when zlib closed cleanly; the written file is handed to commitWrite.
    commitWrite("Failed to update the file: " + name_);
}

void FileGZ::discard() {
    if (closed_) return;
    // The write is abandoned even when zlib fails to close, and only then is the failure reported.
    const bool closedCleanly = closeStream();
    abandonWrite();
    if (!closedCleanly) ULMARO_THROW(FileException, FileException::FL_CANNOT_CLOSE, name_);
}

// gzread takes an unsigned count, so a 3 GiB request goes in three calls of 1 GiB each; position_
// grows by everything decompressed, including bytes that fill keeps as read-ahead.
size_t FileGZ::pull(char* out, size_t count, int32_t errorCode) {
    size_t total = 0;
    while (total < count && !endSeen_) {
        const auto part = static_cast<unsigned>(std::min(count - total, kLargestCall));
        const int got = gzread(stream_, out + total, part);
        if (got < 0) ULMARO_THROW(FileException, errorCode, name_ + ": " + zlibMessage(stream_));
        // zlib returns 0 both at a clean end and when the data stops early; only gzerror tells
        // them apart.
        if (got == 0) {
            int error = Z_OK;
            gzerror(stream_, &error);
            // A file cut off inside its data ends here as well, with an error.
            if (error != Z_OK) ULMARO_THROW(FileException, errorCode, name_ + ": " + zlibMessage(stream_));
            endSeen_ = true;
            break;
        }
        total += static_cast<size_t>(got);
    }
    position_ += static_cast<int64_t>(total);
    return total;
}

// pending_ is grown by count before the read and cut back to what arrived, so after a throw it
// still holds only real data.
size_t FileGZ::fill(size_t count, int32_t errorCode) {
    const size_t old = pending_.size();
    pending_.resize(old + count);
    size_t got = 0;
    try {
        got = pull(pending_.data() + old, count, errorCode);
    } catch (FileException& e) {
        pending_.resize(old);
        ULMARO_PASS_ON(e);
    }
    pending_.resize(old + got);
    return got;
}

int64_t FileGZ::read(void* buffer, int64_t count) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    if ((access_ & ACCESS_READ) == 0) ULMARO_THROW(FileException, FileException::FL_READ, name_);
    // isEof may decompress onto the read-ahead, which the copy below then hands out first; at the
    // end even a count of 0 throws FL_EOF.
    if (isEof()) ULMARO_THROW(FileException, FileException::FL_EOF, name_);
    if (count <= 0) return 0;
    char* out = static_cast<char*>(buffer);
    const auto wanted = static_cast<size_t>(count);
    // The read-ahead is served first, then the rest comes straight from zlib: with 10 bytes
    // pending and count 25, 10 are copied and 15 pulled.
    size_t got = std::min(pending_.size(), wanted);
    std::memcpy(out, pending_.data(), got);
    pending_.erase(0, got);
    if (got < wanted) got += pull(out + got, wanted - got, FileException::FL_READ);
    return static_cast<int64_t>(got);
}

bool FileGZ::readBlock(std::string& out, int64_t count) {
    try {
        // A negative count reads nothing and returns false, as 0 differs from the count.
        out.assign(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
    } catch (const std::bad_alloc&) {
        ULMARO_THROW(FileException, FileException::FL_MEM, "Unable to read from the file: " + name_);
    }
    int64_t got = 0;
    try {
        got = read(out.data(), count);
    } catch (FileException& e) {
        out.clear();
        ULMARO_PASS_ON(e);
    }
    out.resize(static_cast<size_t>(got));
    // False for a short read, such as the last block of the data, with out holding what arrived.
    return got == count;
}

std::string& FileGZ::readLine(std::string& line) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    if ((access_ & ACCESS_READ) == 0) ULMARO_THROW(FileException, FileException::FL_CANNOT_READ, name_);
    // searched marks how far pending_ has been scanned, so each new block of 1024 bytes is
    // searched only once.
    size_t searched = 0;
    size_t feed = std::string::npos;
    while ((feed = pending_.find('\n', searched)) == std::string::npos) {
        searched = pending_.size();
        if (fill(kLineBlock, FileException::FL_CANNOT_READ) == 0) break;
    }
    // A last line without a line feed is still a line.
    if (pending_.empty()) ULMARO_THROW(FileException, FileException::FL_EOF, name_);
    if (feed == std::string::npos) {
        // The swap hands over the whole unterminated rest; clear then empties pending_ of the old
        // line text.
        line.swap(pending_);
        pending_.clear();
    } else {
        line.assign(pending_, 0, feed);
        pending_.erase(0, feed + 1);
    }
    // The line feed itself was already dropped above; stripLineEnd works on what remains.
    stripLineEnd(line);
    return line;
}

bool FileGZ::isEof() {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    // When writing, the position moves with size_, so this compares the counters and never touches
    // zlib.
    if ((access_ & ACCESS_WRITE) != 0) return position_ >= size_;
    if (!pending_.empty()) return false;
    if (endSeen_) return true;
    // Below the trailer's size more data is due; at or above it only zlib knows.
    if (size_ >= 0 && position_ < size_) return false;
    // Past the hint only a trial read tells; what it decompresses stays in pending_ for the next
    // read.
    return fill(kLineBlock, FileException::FL_READ) == 0;
}

int64_t FileGZ::getPosition() { return handedOut(); }

// When reading, everything left is decompressed into a 64 KiB scratch buffer and thrown away, so
// the position afterwards is the full length; callers must then move back with moveTo.
int64_t FileGZ::endOffset() {
    if ((access_ & ACCESS_WRITE) != 0) return size_;
    std::string scratch(64 * 1024, '\0');
    while (!endSeen_) pull(scratch.data(), scratch.size(), FileException::FL_READ);
    return position_;
}

int64_t FileGZ::seek(int64_t offset, int32_t origin) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    const int64_t current = handedOut();
    int64_t target = 0;
    // Origin 1 counts from the caller's position; an offset that would go below 0 throws.
    if (origin == 1) {
        if (offset == 0) return current;
        if (offset < -current) ULMARO_THROW(FileException, FileException::FL_ERROR, "FileGZ seek underflow.");
        target = current + offset;
    } else if (origin == 2) {
        const int64_t end = endOffset();
        if (offset > end) {
            // Finding the end read through the data: back to where the caller stood.
            moveTo(current);
            ULMARO_THROW(FileException, FileException::FL_ERROR, "FileGZ seek overflow.");
        }
        // Origin 2 takes the offset back from the end: an end of 1000 with offset 100 gives 900.
        target = end - offset;
    } else if (origin == 0) {
        target = offset;
    } else {
        ULMARO_THROW(FileException, FileException::FL_POSITION, name_);
    }
    // Checked against the caller's position: zlib cannot go back in a written stream.
    if ((access_ & ACCESS_WRITE) != 0 && target < current) {
        ULMARO_THROW(FileException, FileException::FL_ERROR, "FileGZ negative seek for FILE_WRITE.");
    }
    moveTo(target);
    return position_;
}

void FileGZ::moveTo(int64_t target) {
    // When writing, gzseek fills the gap up to the target with compressed zeros, which is why
    // size_ may grow here.
    if (gzseek(stream_, static_cast<z_off_t>(target), SEEK_SET) < 0) {
        ULMARO_THROW(FileException, FileException::FL_POSITION, name_);
    }
    // The position comes back from zlib rather than from target, and the read-ahead is dropped
    // since it belonged to the old position.
    position_ = gztell(stream_);
    pending_.clear();
    endSeen_ = false;
    if ((access_ & ACCESS_WRITE) != 0) size_ = std::max(size_, position_);
}

int64_t FileGZ::write(const void* buffer, int64_t count) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    if ((access_ & ACCESS_WRITE) == 0) ULMARO_THROW(FileException, FileException::FL_CANNOT_WRITE, name_);
    const char* in = static_cast<const char*>(buffer);
    // Requests above 1 GiB are written in parts because gzwrite takes an unsigned count; a count
    // of 0 or less skips the loop and returns 0.
    for (int64_t done = 0; done < count;) {
        const auto part = static_cast<unsigned>(std::min(static_cast<size_t>(count - done), kLargestCall));
        if (gzwrite(stream_, in + done, part) <= 0) {
            // The failure is recorded before the throw through noteWriteFailed.
            noteWriteFailed();
            ULMARO_THROW(FileException, FileException::FL_WRITE, name_);
        }
        done += part;
    }
    if (count <= 0) return 0;
    position_ += count;
    size_ += count;
    return count;
}

bool FileGZ::writeText(const std::string& text) {
    try {
        write(text.data(), static_cast<int64_t>(text.size()));
    } catch (FileException& e) {
        ULMARO_PASS_ON(e);
    }
    return true;
}

void FileGZ::writeLine(const std::string& text) {
    const std::string line = text + "\n";
    write(line.data(), static_cast<int64_t>(line.size()));
}

// zlib buffers the compressed data; it reaches the file when the stream is closed.
void FileGZ::flush() {}

}  // namespace Ulmaro
