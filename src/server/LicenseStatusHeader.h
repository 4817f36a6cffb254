#pragma once

#include <cstddef>
#include <string>

#include "common/Status.h"

namespace Ulmaro::Platform {
class FileSystem;
}  // namespace Ulmaro::Platform

namespace Ulmaro {

// The header of a licence-status file: "product=" and "time=" lines, which
// name the directory and the file the status is filed under. A client
// writes them, so a value is used only when it is one safe path component.
// A plain value of one thread.
class LicenseStatusHeader {
public:
    // At most this much of a file is read for its header.
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr size_t kMaxValueLength = 128;

    // Reads the header of a file on the file system; an IO error, with the system's error
    // number, when it cannot be read.
    Status read(Platform::FileSystem& fs, const std::string& path);
    // The header lines of a text: lower-cased, carriage returns dropped,
    // values trimmed; reading stops at "end_header" or once both were found.
    void parse(const std::string& text);

    const std::string& getProduct() const { return product_; }
    const std::string& getTime() const { return time_; }

    // Ok when both values may become a directory and a file name; otherwise
    // an invalid argument whose message says why not.
    Status checkSafe() const;
    // 1 to 128 bytes, no '/', '\', byte below 0x20 or 0x7F, not "." or "..".
    static Status checkComponent(const std::string& value);

private:
    std::string product_;
    std::string time_;
    bool hasProduct_ = false;
    bool hasTime_ = false;
};

}  // namespace Ulmaro
