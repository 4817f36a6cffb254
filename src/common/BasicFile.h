#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/FileSystem.h"

namespace Ulmaro {

// A thin file with a read-ahead buffer that reports failures as error codes
// instead of exceptions. Writes go straight to the file; positions and sizes
// are 64-bit.
class BasicFile {
public:
    // The modes are numbered as the stdio texts they stand for.
    enum Mode : int32_t {
        MODE_CLOSED = 0,
        MODE_READ = 1,          // "rb"
        MODE_WRITE = 2,         // "wb"
        MODE_APPEND = 3,        // "ab"
        MODE_READ_UPDATE = 4,   // "r+b"
        MODE_WRITE_UPDATE = 5,  // "w+b"
        MODE_APPEND_UPDATE = 6, // "a+b"
    };

    enum Error : int32_t {
        ERROR_NONE = 0,
        ERROR_NOT_OPEN = 1,
        ERROR_ALREADY_OPEN = 2,
        ERROR_BAD_MODE = 3,
        ERROR_OPEN = 4,
        ERROR_BAD_ORIGIN = 5,
        ERROR_NOT_READABLE = 6,
        ERROR_READ = 7,
        ERROR_NOT_WRITABLE = 8,
        ERROR_SHORT_WRITE = 9,
        ERROR_POSITION = 12,
        ERROR_CLOSE = 13,
    };

    // Origins of seek.
    static constexpr int32_t ORIGIN_BEGIN = 0;
    static constexpr int32_t ORIGIN_END = 1;
    static constexpr int32_t ORIGIN_CURRENT = 2;

    static constexpr size_t kBufferSize = 1024;

    BasicFile() = default;
    virtual ~BasicFile();
    BasicFile(const BasicFile&) = delete;
    BasicFile& operator=(const BasicFile&) = delete;

    // Mode 0 opens nothing and succeeds. A directory does not open.
    bool open(const std::string& path, int32_t mode);
    // Closed in any case; false (ERROR_CLOSE) when the system reported an
    // error, such as a write-back that failed on a network file system.
    bool close();

    // Replaces out with up to count bytes; fewer only at the end of the file.
    bool readBlock(std::string& out, int64_t count);
    // The same into a buffer; got receives the number of bytes.
    bool readBuffer(void* buffer, int64_t count, int64_t& got);
    // The text up to the next line feed, which is consumed; every carriage
    // return is dropped. At the end of the file, what was collected.
    std::string& readLine(std::string& line);

    bool write(const void* data, size_t count);
    bool writeText(const std::string& text);
    // The text and a line feed, in one write.
    bool writeLine(const std::string& text);
    bool flush();

    bool seek(int64_t offset, int32_t origin);
    // The position of the next byte to read or write; -1 when closed.
    int64_t getPosition();
    void measureSize();
    // The facts of the open file (not of whatever its path names now).
    bool getStatus(Platform::FileStatus& status);
    // Readable modes: the position has reached the size; other modes: true.
    bool isEof();

    int32_t getError() const { return error_; }
    // The errno value behind the last failed open or write; 0 when the system reported none.
    int getSystemError() const { return systemError_; }
    int32_t getMode() const { return mode_; }
    const std::string& getPath() const { return path_; }

    static bool isReadable(int32_t mode);
    static bool isWritable(int32_t mode);

private:
    size_t unread() const { return fill_ - index_; }
    // Reads the next block into the empty buffer: its byte count, -1 on error.
    int64_t refill();
    // Gives back the bytes read ahead, so that the file position is the caller's.
    bool dropReadAhead();

    std::string path_;
    int32_t mode_ = MODE_CLOSED;
    Platform::UniqueDescriptor descriptor_;
    int64_t size_ = 0;
    bool sizeKnown_ = false;
    int32_t error_ = ERROR_NONE;
    int systemError_ = 0;
    char buffer_[kBufferSize] = {};
    size_t index_ = 0;
    size_t fill_ = 0;
};

}  // namespace Ulmaro
