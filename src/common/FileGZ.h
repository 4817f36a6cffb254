#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/FileBase.h"

struct gzFile_s;

namespace Ulmaro {

// A gzip file through zlib's gz functions, opened for reading or for writing,
// never both. Positions count uncompressed bytes. Reading ends where zlib
// finds the end of the data: the size in the gzip trailer is only a hint, and
// a truncated or corrupt file is an error, never a short read.
class FileGZ : public FileBase {
public:
    explicit FileGZ(const std::string& name);
    // Closes a file still open (committing a write), or discards it while an
    // exception unwinds; a failure of that close is dropped.
    ~FileGZ() override;

    void open(uint16_t access) override;
    void close() override;
    void discard() override;
    bool readBlock(std::string& out, int64_t count) override;
    int64_t read(void* buffer, int64_t count) override;
    bool writeText(const std::string& text) override;
    int64_t write(const void* buffer, int64_t count) override;
    std::string& readLine(std::string& line) override;
    void writeLine(const std::string& text) override;
    void flush() override;
    int64_t seek(int64_t offset, int32_t origin) override;
    int64_t getPosition() override;
    bool isEof() override;

    // Reads the uncompressed size from the trailer (its last four bytes,
    // unsigned): exact for one member below 4 GiB, otherwise a hint.
    void measureSize();

private:
    // Decompresses up to count bytes into out: the number, 0 at the end of
    // the data; a zlib error throws errorCode.
    size_t pull(char* out, size_t count, int32_t errorCode);
    // Decompresses up to count bytes onto the read-ahead.
    size_t fill(size_t count, int32_t errorCode);
    // Bytes handed to the caller so far.
    int64_t handedOut() const { return position_ - static_cast<int64_t>(pending_.size()); }
    // The uncompressed length, read through to the end when reading.
    int64_t endOffset();
    // Positions the stream at an uncompressed offset and drops the read-ahead.
    void moveTo(int64_t target);
    void appendOriginal(const std::string& original, const std::string& working);
    // Closes the zlib stream; false when zlib reported an error.
    bool closeStream();

    gzFile_s* stream_ = nullptr;
    // Uncompressed size: the trailer's hint when reading, the bytes written when writing.
    int64_t size_ = -1;
    // Decompressed bytes read ahead and not yet handed out.
    std::string pending_;
    bool endSeen_ = false;
};

}  // namespace Ulmaro
