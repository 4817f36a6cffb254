/*
 * Wraps one descriptor from the installed file system in a read buffer, with read, write, append
 * and update modes. Reads go through buffer_, where index_ marks the next unread byte and fill_
 * the end of what was read, so the descriptor's position runs ahead of the caller's by unread()
 * bytes; seek, getPosition and write, through dropReadAhead, all correct for that gap. Writes are
 * not buffered and go straight to the descriptor. Every failing call sets error_, and open and
 * write also keep the file system's code in systemError_.
 */
#include "common/BasicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Ulmaro {

using Platform::currentFileSystem;

namespace {

// Write and write-update truncate, append modes append, and every writing mode except read-update
// creates the file; the default case is reached from open only for an in-range mode not listed.
uint32_t openFlagsOf(int32_t mode) {
    using namespace Platform;
    switch (mode) {
        case BasicFile::MODE_READ: return kOpenRead;
        case BasicFile::MODE_WRITE: return kOpenWrite | kOpenCreate | kOpenTruncate;
        case BasicFile::MODE_APPEND: return kOpenWrite | kOpenCreate | kOpenAppend;
        case BasicFile::MODE_READ_UPDATE: return kOpenRead | kOpenWrite;
        case BasicFile::MODE_WRITE_UPDATE: return kOpenRead | kOpenWrite | kOpenCreate | kOpenTruncate;
        default: return kOpenRead | kOpenWrite | kOpenCreate | kOpenAppend;
    }
}

}  // namespace

BasicFile::~BasicFile() { close(); }

bool BasicFile::isReadable(int32_t mode) {
    return mode == MODE_READ || mode == MODE_READ_UPDATE || mode == MODE_WRITE_UPDATE || mode == MODE_APPEND_UPDATE;
}

bool BasicFile::isWritable(int32_t mode) { return mode >= MODE_WRITE && mode <= MODE_APPEND_UPDATE; }

bool BasicFile::open(const std::string& path, int32_t mode) {
    if (mode_ != MODE_CLOSED) {
        error_ = ERROR_ALREADY_OPEN;
        return false;
    }
    // Opening with MODE_CLOSED does nothing and succeeds, leaving the file closed.
    if (mode == MODE_CLOSED) return true;
    if (mode < MODE_CLOSED || mode > MODE_APPEND_UPDATE) {
        error_ = ERROR_BAD_MODE;
        return false;
    }
    int fd = -1;
    systemError_ = currentFileSystem().open(path, openFlagsOf(mode), 0666, fd);
    if (systemError_ != 0) {
        error_ = ERROR_OPEN;
        return false;
    }
    // The descriptor stays in opened until both checks pass, and only then moves into descriptor_.
    Platform::UniqueDescriptor opened(fd);
    Platform::FileStatus status;
    // Linux opens a directory for reading; the program never wants that.
    systemError_ = currentFileSystem().status(fd, status);
    if (systemError_ == 0 && status.type == Platform::FileType::Directory) systemError_ = EISDIR;
    if (systemError_ != 0) {
        error_ = ERROR_OPEN;
        return false;
    }
    descriptor_ = std::move(opened);
    path_ = path;
    mode_ = mode;
    index_ = fill_ = 0;
    // The status just read gives the size: no second look at the file.
    size_ = static_cast<int64_t>(status.size);
    // write clears sizeKnown_ on every call, since each write may change the size, and isEof then
    // measures again.
    sizeKnown_ = isReadable(mode);
    return true;
}

bool BasicFile::close() {
    if (mode_ == MODE_CLOSED) return true;
    // The mode becomes closed even when closing the descriptor fails, so a later open is allowed.
    const int error = descriptor_.reset();
    mode_ = MODE_CLOSED;
    index_ = fill_ = 0;
    if (error == 0) return true;
    error_ = ERROR_CLOSE;
    return false;
}

int64_t BasicFile::refill() {
    // The buffer is emptied before the read, so on failure (-1) or at the end of the file (0)
    // nothing stale is left to hand out.
    index_ = fill_ = 0;
    size_t got = 0;
    if (currentFileSystem().read(descriptor_.get(), buffer_, kBufferSize, got) != 0) return -1;
    fill_ = got;
    return static_cast<int64_t>(got);
}

bool BasicFile::readBuffer(void* buffer, int64_t count, int64_t& got) {
    got = 0;
    if (!isReadable(mode_)) {
        error_ = ERROR_NOT_READABLE;
        return false;
    }
    if (count <= 0) return true;
    char* out = static_cast<char*>(buffer);
    const size_t wanted = static_cast<size_t>(count);
    // Buffered bytes go first: with 10 unread and a count of 4, the call ends here without
    // touching the file.
    size_t taken = std::min(unread(), wanted);
    std::memcpy(out, buffer_ + index_, taken);
    index_ += taken;
    while (taken < wanted) {
        const size_t missing = wanted - taken;
        // One direct read ends the call, so got may be less than count even before the end of the
        // file.
        if (missing >= kBufferSize) {
            // Large reads skip the buffer: the result is the same, with fewer calls.
            size_t n = 0;
            if (currentFileSystem().read(descriptor_.get(), out + taken, missing, n) != 0) {
                error_ = ERROR_READ;
                return false;
            }
            taken += n;
            break;
        }
        const int64_t n = refill();
        if (n < 0) {
            error_ = ERROR_READ;
            return false;
        }
        // End of the file: got reports what was taken so far, which is less than count.
        if (n == 0) break;
        const size_t part = std::min(unread(), missing);
        std::memcpy(out + taken, buffer_, part);
        // The fresh buffer starts at 0, so part is also the new index.
        index_ = part;
        taken += part;
    }
    got = static_cast<int64_t>(taken);
    return true;
}

bool BasicFile::readBlock(std::string& out, int64_t count) {
    out.clear();
    if (!isReadable(mode_)) {
        error_ = ERROR_NOT_READABLE;
        return false;
    }
    // Grows in steps, so a huge count costs no more memory than the file holds.
    constexpr int64_t kStep = 64 * 1024;
    // A count of zero or less leaves out empty and returns true. For a count of 100 KiB on a 70
    // KiB file, the first step fills 64 KiB, and the second asks for 36 KiB, gets 6 KiB and stops.
    while (static_cast<int64_t>(out.size()) < count) {
        const size_t old = out.size();
        const int64_t step = std::min(count - static_cast<int64_t>(old), kStep);
        out.resize(old + static_cast<size_t>(step));
        int64_t got = 0;
        if (!readBuffer(out.data() + old, step, got)) {
            // A failed step drops only its own bytes; out keeps what earlier steps read, yet the
            // call reports false.
            out.resize(old);
            return false;
        }
        out.resize(old + static_cast<size_t>(got));
        if (got < step) break;
    }
    return true;
}

std::string& BasicFile::readLine(std::string& line) {
    line.clear();
    // The end of the file also returns an empty line with ERROR_NONE, which isEof can tell apart
    // from a blank line.
    error_ = ERROR_NONE;
    if (!isReadable(mode_)) {
        error_ = ERROR_NOT_READABLE;
        return line;
    }
    for (;;) {
        if (unread() == 0) {
            const int64_t n = refill();
            if (n < 0) {
                error_ = ERROR_READ;
                line.clear();
                return line;
            }
            // At the end of the file, a last line without a newline is returned as it stands.
            if (n == 0) return line;
        }
        const char* start = buffer_ + index_;
        const char* end = buffer_ + fill_;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
        const char* stop = feed != nullptr ? feed : end;
        for (const char* p = start; p < stop; ++p) {
            // Every carriage return in the line is dropped, not only one just before the newline.
            if (*p != '\r') line.push_back(*p);
        }
        // A line longer than the buffer keeps growing over several refills until a newline or the
        // end of the file.
        index_ = static_cast<size_t>(stop - buffer_);
        if (feed != nullptr) {
            ++index_;
            return line;
        }
    }
}

// Puts the descriptor back at the caller's position before a write: with 4096 bytes filled and
// index_ at 100, it seeks back 3996.
bool BasicFile::dropReadAhead() {
    if (unread() == 0) {
        index_ = fill_ = 0;
        return true;
    }
    int64_t position = 0;
    const int64_t back = -static_cast<int64_t>(unread());
    index_ = fill_ = 0;
    return currentFileSystem().seek(descriptor_.get(), back, Platform::Whence::Current, position) == 0;
}

bool BasicFile::write(const void* data, size_t count) {
    error_ = ERROR_NONE;
    if (!isWritable(mode_)) {
        error_ = ERROR_NOT_WRITABLE;
        return false;
    }
    size_t written = 0;
    sizeKnown_ = false;
    systemError_ = 0;
    // dropReadAhead runs first, so the write lands where the caller has read to; if it fails, the
    // call also reports ERROR_SHORT_WRITE, with systemError_ left at 0.
    if (!dropReadAhead() || (systemError_ = currentFileSystem().write(descriptor_.get(), data, count, written)) != 0) {
        error_ = ERROR_SHORT_WRITE;
        return false;
    }
    return true;
}

bool BasicFile::writeText(const std::string& text) { return write(text.data(), text.size()); }

bool BasicFile::writeLine(const std::string& text) { return writeText(text + "\n"); }

bool BasicFile::flush() {
    // Nothing is held back: writes went to the file already.
    if (isWritable(mode_)) return true;
    error_ = ERROR_NOT_WRITABLE;
    return false;
}

bool BasicFile::seek(int64_t offset, int32_t origin) {
    if (mode_ == MODE_CLOSED) {
        error_ = ERROR_NOT_OPEN;
        return false;
    }
    Platform::Whence whence = Platform::Whence::Begin;
    if (origin == ORIGIN_END) {
        whence = Platform::Whence::End;
    } else if (origin == ORIGIN_CURRENT) {
        whence = Platform::Whence::Current;
        // The descriptor is unread() bytes ahead of the caller, so the offset moves back by that
        // much: with 10 unread, seeking 5 forward seeks the descriptor 5 back. This must happen
        // before the buffer is emptied below.
        offset -= static_cast<int64_t>(unread());
    } else if (origin != ORIGIN_BEGIN) {
        error_ = ERROR_BAD_ORIGIN;
        return false;
    }
    index_ = fill_ = 0;
    int64_t position = 0;
    if (currentFileSystem().seek(descriptor_.get(), offset, whence, position) != 0) {
        error_ = ERROR_POSITION;
        return false;
    }
    return true;
}

int64_t BasicFile::getPosition() {
    if (mode_ == MODE_CLOSED) {
        error_ = ERROR_NOT_OPEN;
        return -1;
    }
    int64_t position = 0;
    if (currentFileSystem().seek(descriptor_.get(), 0, Platform::Whence::Current, position) != 0) {
        error_ = ERROR_POSITION;
        return -1;
    }
    // The caller's position is the descriptor's position minus what is buffered but not yet read.
    return position - static_cast<int64_t>(unread());
}

void BasicFile::measureSize() {
    if (mode_ == MODE_CLOSED) {
        error_ = ERROR_NOT_OPEN;
        return;
    }
    // Measured without moving, so nothing read ahead is lost.
    Platform::FileStatus status;
    if (currentFileSystem().status(descriptor_.get(), status) != 0) {
        error_ = ERROR_POSITION;
        return;
    }
    size_ = static_cast<int64_t>(status.size);
    sizeKnown_ = true;
}

bool BasicFile::getStatus(Platform::FileStatus& status) {
    if (mode_ == MODE_CLOSED) {
        error_ = ERROR_NOT_OPEN;
        return false;
    }
    return currentFileSystem().status(descriptor_.get(), status) == 0;
}

bool BasicFile::isEof() {
    // Modes that cannot read always count as at the end.
    if (!isReadable(mode_)) return true;
    // After a write sizeKnown_ is false, so the size is measured again before the comparison.
    if (!sizeKnown_) measureSize();
    return getPosition() >= size_;
}

}  // namespace Ulmaro
