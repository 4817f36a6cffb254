#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace UlmaroOpenSSL {

// A block of bytes handed to the digest calls: a copy of given bytes, a view
// of the caller's bytes and length cell, or a whole file's content. Failures
// throw UlmaroCorelib::Exception. Not copyable; used by one thread.
class Binary {
public:
    // Copy the given bytes (adds kOwns).
    static constexpr uint32_t kCopy = 1;
    // Refer to the given bytes and length cell; the caller keeps both alive.
    static constexpr uint32_t kRefer = 2;
    // The Binary owns its data and length cell.
    static constexpr uint32_t kOwns = 4;

    // With neither kCopy nor kRefer the Binary is empty.
    Binary(const unsigned char* data, const int32_t* length, uint32_t flags);
    // Reads the whole file; "\" is read as "/".
    explicit Binary(const std::string& path);
    // Reads the whole file at path; failures name shownPath.
    Binary(const std::string& path, const std::string& shownPath);
    virtual ~Binary();
    Binary(const Binary&) = delete;
    Binary& operator=(const Binary&) = delete;

    // Absent in an empty Binary.
    const unsigned char* getData() const { return data_; }
    const int32_t* getLength() const { return length_; }
    uint32_t getFlags() const { return flags_; }

    // The largest content a Binary holds: what its signed 32-bit length cell counts.
    static constexpr uint64_t kMaxLength = INT32_MAX;

private:
    struct OpenSslFree {
        void operator()(unsigned char* block) const;
    };

    std::unique_ptr<unsigned char, OpenSslFree> ownedData_;
    std::unique_ptr<int32_t> ownedLength_;
    const unsigned char* data_ = nullptr;
    const int32_t* length_ = nullptr;
    uint32_t flags_ = 0;
};

}  // namespace UlmaroOpenSSL
