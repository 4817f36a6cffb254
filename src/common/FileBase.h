#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/LockFile.h"
#include "common/TimeSpan.h"

namespace Ulmaro {

// The file of the program: opened with an access mask, read and written,
// then closed (committing) or discarded. A write is safe by default: it takes
// the lock file "<name>.lock" and goes to "<name>.tmp", a copy of the file
// that replaces it only when a close completes; a write that fails, or an
// exception that unwinds past the open file, leaves the old file as it was.
// Every failure is a FileException naming the file.
class FileBase {
public:
    static constexpr uint16_t ACCESS_READ = 0x01;
    static constexpr uint16_t ACCESS_WRITE = 0x02;
    // With read and write: start from an empty file.
    static constexpr uint16_t ACCESS_TRUNCATE = 0x04;
    static constexpr uint16_t ACCESS_CREATE = 0x08;
    static constexpr uint16_t ACCESS_APPEND = 0x10;
    // Write in place, without the tmp file.
    static constexpr uint16_t ACCESS_UNSAFE = 0x20;
    static constexpr uint16_t ACCESS_NOLOCK = 0x40;

    explicit FileBase(const std::string& name);
    virtual ~FileBase();
    FileBase(const FileBase&) = delete;
    FileBase& operator=(const FileBase&) = delete;

    virtual void open(uint16_t access) = 0;
    virtual void close() = 0;
    virtual void discard() = 0;
    // Up to count bytes into out; true when exactly count came.
    virtual bool readBlock(std::string& out, int64_t count) = 0;
    virtual int64_t read(void* buffer, int64_t count) = 0;
    virtual bool writeText(const std::string& text) = 0;
    virtual int64_t write(const void* buffer, int64_t count) = 0;
    virtual std::string& readLine(std::string& line) = 0;
    virtual void writeLine(const std::string& text) = 0;
    virtual void flush() = 0;
    // Origin 0 begin, 1 current, 2 end.
    virtual int64_t seek(int64_t offset, int32_t origin) = 0;
    virtual int64_t getPosition();
    virtual bool isEof();
    // True when every byte below 0x20 is a tab, line feed or carriage return;
    // otherwise FL_CHECK_TEXT.
    virtual bool checkText(const std::string& text);

    const std::string& getName() const { return name_; }
    std::string getBaseName() const;
    // The size of the file on disk (for a gzip file the compressed size).
    uint64_t getSize() const;
    bool isClosed() const { return closed_; }
    // Clean-up of a write that will not be committed: removes the tmp file
    // and a target that only this write created, and gives up the lock.
    void releaseLock();

    static std::string tmpPathOf(const std::string& name) { return name + ".tmp"; }

protected:
    // The checks common to every kind of file before a write opens: takes the
    // lock file (unless ACCESS_NOLOCK) and prepares the tmp file (unless
    // ACCESS_UNSAFE). Returns the path to write.
    std::string beginOpen(uint16_t access, bool holdTarget, int32_t cannotMakeLockCode);
    // After the stream is closed: puts the tmp file in place, gives up the
    // lock and marks the file closed. renameFailureText is the extra text of
    // FL_RENAME.
    void commitWrite(const std::string& renameFailureText);
    // After the stream is closed: drops what was written.
    void abandonWrite();
    void markClosed();
    // Before a read opens: FL_EXISTS_NOT with missingText when the file is
    // missing, FL_CANNOT_OPEN when the system cannot tell.
    void requirePresent(const std::string& missingText) const;
    // A failed write keeps the tmp file from replacing the file.
    void noteWriteFailed() { writeFailed_ = true; }
    // For the destructors of the file kinds: closes an open file, or discards
    // it while an exception unwinds; never throws.
    void closeOnDestruction() noexcept;

    std::string name_;
    bool throughTmp_ = false;
    uint16_t access_ = 0;
    int64_t position_ = 0;
    bool closed_ = true;
    std::unique_ptr<LockFile> lockFile_;
    TimeSpan lockTimeout_{30};

private:
    bool moveTmpIntoPlace();
    void unlockOrThrow();

    int exceptionsAtOpen_ = 0;
    bool writeFailed_ = false;
};

}  // namespace Ulmaro
