#include "network/OutgoingFile.h"

#include <algorithm>

#include "common/FileException.h"

namespace Ulmaro {

OutgoingFile::OutgoingFile(const std::string& path) : file_(path) {}

void OutgoingFile::open() {
    file_.open(FileBase::ACCESS_READ);
    // Measured on the open file: a look-up by name may answer 0 on a failure
    // or describe a file renamed over it since, and a short announcement
    // would pass for a complete transfer.
    uint64_t size = 0;
    try {
        size = file_.getOpenSize();
    } catch (FileException& e) {
        file_.close();
        ULMARO_PASS_ON(e);
    }
    if (size > kLargestSize) {
        file_.close();
        ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN,
                     file_.getName() + ": " + std::to_string(size) + " bytes are more than a transfer can carry");
    }
    size_ = static_cast<uint32_t>(size);
    done_ = 0;
}

size_t OutgoingFile::read(char* buffer, size_t count) {
    count = static_cast<size_t>(std::min<uint64_t>(count, size_ - done_));
    size_t got = 0;
    while (got < count) {
        // A file that shrank since it was measured ends early: never pad.
        const int64_t n = file_.isEof() ? 0 : file_.read(buffer + got, static_cast<int64_t>(count - got));
        if (n <= 0) {
            ULMARO_THROW(FileException, FileException::FL_READ,
                         file_.getName() + ": the file ended after " + std::to_string(done_ + got) + " of " +
                             std::to_string(size_) + " bytes");
        }
        got += static_cast<size_t>(n);
    }
    done_ += got;
    return got;
}

void OutgoingFile::close() { file_.close(); }

}  // namespace Ulmaro
