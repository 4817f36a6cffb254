#pragma once

#include <cstdint>
#include <string>

#include "common/BasicFile.h"
#include "common/FileBase.h"

namespace Ulmaro {

// An uncompressed file.
class FilePlain : public FileBase {
public:
    explicit FilePlain(const std::string& name);
    // Closes a file still open (committing a write), or discards it while an
    // exception unwinds; a failure of that close is dropped.
    ~FilePlain() override;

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

    // Whether the open file is still the one its name leads to: false when
    // it is closed, or when another process renamed or removed it.
    bool isStillAtPath();
    // The size of the open file itself, not of whatever its name leads to
    // now; FL_ACCESS when it cannot be read.
    uint64_t getOpenSize();

private:
    void throwWriteError();

    BasicFile file_;
};

}  // namespace Ulmaro
