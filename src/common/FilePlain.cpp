/*
 * Implements FileBase for an uncompressed file that lives in a BasicFile member. open checks the
 * access flags, turns them into a BasicFile mode and opens the path that beginOpen returns; close
 * and discard end the session through commitWrite or abandonWrite. The read, write and seek
 * methods check closed_ and access_, and they turn BasicFile failures into FileException codes.
 * position_ follows the BasicFile's position. open must come before any transfer, and close or
 * discard ends it.
 */
#include "common/FilePlain.h"

#include <cstring>

#include "common/FileException.h"
#include "platform/ErrorText.h"

namespace Ulmaro {

namespace {

// Returns FL_NONE for a usable set of flags and FL_ACCESS_COMB otherwise.
int32_t checkAccessCombination(uint16_t access) {
    const bool read = (access & FileBase::ACCESS_READ) != 0;
    const bool write = (access & FileBase::ACCESS_WRITE) != 0;
    const uint16_t writeOnly = FileBase::ACCESS_TRUNCATE | FileBase::ACCESS_CREATE | FileBase::ACCESS_APPEND;
    // Read-only access with truncate, create or append is refused: READ|CREATE fails, while
    // READ|WRITE|CREATE passes.
    if (read && !write && (access & writeOnly) != 0) return FileException::FL_ACCESS_COMB;
    // Truncate and append together are refused even when write is set.
    if ((access & FileBase::ACCESS_TRUNCATE) != 0 && (access & FileBase::ACCESS_APPEND) != 0) {
        return FileException::FL_ACCESS_COMB;
    }
    if (!read && !write) return FileException::FL_ACCESS_COMB;
    return FileException::FL_NONE;
}

int32_t modeFor(uint16_t access) {
    const bool append = (access & FileBase::ACCESS_APPEND) != 0;
    const bool read = (access & FileBase::ACCESS_READ) != 0;
    const bool write = (access & FileBase::ACCESS_WRITE) != 0;
    // Read plus write picks append-update, then write-update for truncate, and read-update
    // otherwise.
    if (read && write) {
        if (append) return BasicFile::MODE_APPEND_UPDATE;
        return (access & FileBase::ACCESS_TRUNCATE) != 0 ? BasicFile::MODE_WRITE_UPDATE : BasicFile::MODE_READ_UPDATE;
    }
    if (read) return BasicFile::MODE_READ;
    // Only write-only access gets here, and without append it opens in MODE_WRITE whether or not
    // truncate is set.
    return append ? BasicFile::MODE_APPEND : BasicFile::MODE_WRITE;
}

}  // namespace

FilePlain::FilePlain(const std::string& name) : FileBase(name) {}

FilePlain::~FilePlain() { closeOnDestruction(); }

void FilePlain::open(uint16_t access) {
    // Opening an already open file throws FL_IS_OPEN.
    if (!closed_) ULMARO_THROW(FileException, FileException::FL_IS_OPEN, name_);
    if (const int32_t code = checkAccessCombination(access)) ULMARO_THROW(FileException, code, name_);
    // Read-only access requires the file to exist already. Access that includes write may create
    // it.
    if ((access & ACCESS_READ) != 0 && (access & ACCESS_WRITE) == 0) requirePresent(name_ + "-->File does not exist.");
    // The protection argument is true unless ACCESS_UNSAFE is set, and the path actually opened is
    // the one beginOpen returns.
    const std::string working = beginOpen(access, (access & ACCESS_UNSAFE) == 0, FileException::FL_MEM);
    if (!file_.open(working, modeFor(access))) {
        const int error = file_.getSystemError();
        // releaseLock runs before the throw, so a failed open does not hold on to what beginOpen
        // set up.
        releaseLock();
        ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN,
                     error != 0 ? working + ": " + Platform::errorDescription(error) : working);
    }
    // The open state is set only after BasicFile::open succeeds.
    closed_ = false;
    access_ = access;
    position_ = 0;
    // With append, position_ starts at the end of the file. If that seek fails, position_ stays 0.
    if ((access & ACCESS_APPEND) != 0 && file_.seek(0, BasicFile::ORIGIN_END)) position_ = file_.getPosition();
}

void FilePlain::close() {
    if (closed_) return;
    // A failed close of a read-only file is ignored and still goes on to commitWrite.
    if (!file_.close() && (access_ & ACCESS_WRITE) != 0) {
        // What was written may never have reached the disk: nothing is committed.
        abandonWrite();
        ULMARO_THROW(FileException, FileException::FL_CANNOT_CLOSE, name_);
    }
    commitWrite("Failed to update the file \"" + name_ + "\"");
}

void FilePlain::discard() {
    if (closed_) return;
    // The result of closing is ignored, because the write is abandoned either way.
    file_.close();
    abandonWrite();
}

int64_t FilePlain::read(void* buffer, int64_t count) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    if ((access_ & ACCESS_READ) == 0) ULMARO_THROW(FileException, FileException::FL_READ, name_);
    // Reading at end of file throws FL_EOF instead of returning 0.
    if (file_.isEof()) ULMARO_THROW(FileException, FileException::FL_EOF, name_);
    int64_t got = 0;
    if (!file_.readBuffer(buffer, count, got)) ULMARO_THROW(FileException, FileException::FL_READ, name_);
    // position_ grows by the bytes actually read, which can be fewer than count.
    position_ += got;
    return got;
}

bool FilePlain::readBlock(std::string& out, int64_t count) {
    // Nothing checks closed_ or access_ here, and position_ is not advanced. The result is true
    // only when out holds exactly count bytes.
    if (!file_.readBlock(out, count)) ULMARO_THROW(FileException, FileException::FL_READ, name_);
    return static_cast<int64_t>(out.size()) == count;
}

std::string& FilePlain::readLine(std::string& line) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    if ((access_ & ACCESS_READ) == 0) ULMARO_THROW(FileException, FileException::FL_CANNOT_READ, name_);
    if (file_.isEof()) ULMARO_THROW(FileException, FileException::FL_EOF, name_);
    file_.readLine(line);
    // BasicFile::readLine reports failure only through getError, so the error is checked after the
    // call.
    if (file_.getError() != BasicFile::ERROR_NONE) ULMARO_THROW(FileException, FileException::FL_READ, name_);
    return line;
}

void FilePlain::throwWriteError() {
    // The failure is recorded with noteWriteFailed before the exception leaves. The message then
    // adds the BasicFile error code, its mode and, when one is set, the system error text.
    noteWriteFailed();
    const int error = file_.getSystemError();
    ULMARO_THROW(FileException, FileException::FL_WRITE,
                 name_ + " - BFile error: " + std::to_string(file_.getError()) +
                     " - Access: " + std::to_string(file_.getMode()) +
                     (error != 0 ? " - " + Platform::errorDescription(error) : std::string()));
}

int64_t FilePlain::write(const void* buffer, int64_t count) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    if ((access_ & ACCESS_WRITE) == 0) ULMARO_THROW(FileException, FileException::FL_CANNOT_WRITE, name_);
    // A zero or negative count returns 0 without touching the file.
    if (count <= 0) return 0;
    if (!file_.write(buffer, static_cast<size_t>(count))) throwWriteError();
    position_ += count;
    return count;
}

bool FilePlain::writeText(const std::string& text) {
    // Returns true or throws. It does not check closed_ or access_ and does not move position_.
    if (!file_.writeText(text)) throwWriteError();
    return true;
}

void FilePlain::writeLine(const std::string& text) {
    if (!file_.writeLine(text)) throwWriteError();
}

void FilePlain::flush() {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    if ((access_ & ACCESS_WRITE) == 0) ULMARO_THROW(FileException, FileException::FL_CANNOT_WRITE, name_);
    if (!file_.flush()) ULMARO_THROW(FileException, FileException::FL_FLUSH, name_);
}

int64_t FilePlain::seek(int64_t offset, int32_t origin) {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    // The file's origins run begin, current, end; the BasicFile's begin, end, current.
    const int32_t basicOrigin = origin == 0   ? BasicFile::ORIGIN_BEGIN
                                : origin == 1 ? BasicFile::ORIGIN_CURRENT
                                : origin == 2 ? BasicFile::ORIGIN_END
                                              : -1;
    // Any origin other than 0, 1 or 2 is passed on as -1, and a false result throws FL_POSITION.
    if (!file_.seek(offset, basicOrigin)) ULMARO_THROW(FileException, FileException::FL_POSITION, name_);
    // The position is read back from the file rather than computed from offset.
    position_ = file_.getPosition();
    return position_;
}

int64_t FilePlain::getPosition() {
    // Refreshes the cached position, which readBlock, writeText and writeLine leave unchanged.
    position_ = file_.getPosition();
    return position_;
}

bool FilePlain::isEof() { return file_.isEof(); }

uint64_t FilePlain::getOpenSize() {
    if (closed_) ULMARO_THROW(FileException, FileException::FL_IS_CLOSED, name_);
    Platform::FileStatus status;
    if (!file_.getStatus(status)) {
        ULMARO_THROW(FileException, FileException::FL_ACCESS, name_ + ": the size of the open file cannot be read");
    }
    return status.size;
}

bool FilePlain::isStillAtPath() {
    if (closed_) return false;
    Platform::FileStatus open;
    Platform::FileStatus named;
    // The open handle's status is compared with the status of name_ with links followed. Any
    // failed lookup gives false.
    return file_.getStatus(open) && Platform::currentFileSystem().pathStatus(name_, true, named) == 0 &&
           open.isSameFile(named);
}

}  // namespace Ulmaro
