#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/FilePlain.h"

namespace Ulmaro {

// The source of a file being sent: exactly its bytes on disk (a gzip file is
// sent compressed, as stored), and exactly as many as were announced, so the
// receiver never reads file content as the next message.
class OutgoingFile {
public:
    // The size travels as 32 bits.
    static constexpr uint64_t kLargestSize = 0xFFFFFFFFu;

    explicit OutgoingFile(const std::string& path);
    OutgoingFile(const OutgoingFile&) = delete;
    OutgoingFile& operator=(const OutgoingFile&) = delete;

    // Opens the file and takes the size of what it opened. FileException when
    // it cannot be opened, its size cannot be read or it is larger than the
    // protocol can announce.
    void open();
    uint32_t getSize() const { return size_; }
    // The next up to count bytes of the announced size; FileException when
    // the file ends before.
    size_t read(char* buffer, size_t count);
    void close();

private:
    FilePlain file_;
    uint32_t size_ = 0;
    uint64_t done_ = 0;
};

}  // namespace Ulmaro
