#include "crypto/Binary.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "common/FileUtils.h"
#include "corelib/Exception.h"
#include "corelib/PathHelpers.h"

namespace UlmaroOpenSSL {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

UlmaroCorelib::Exception allocationFailure(uint64_t count, const std::string& shownPath) {
    return UlmaroCorelib::Exception("Failed to allocate memory of size " + std::to_string(count) + " for file " +
                                    shownPath);
}

}  // namespace

void Binary::OpenSslFree::operator()(unsigned char* block) const { OPENSSL_free(block); }

Binary::Binary(const unsigned char* data, const int32_t* length, uint32_t flags) {
    if ((flags & kCopy) != 0) {
        flags_ = flags | kOwns;
        const int32_t count = length != nullptr && *length > 0 ? *length : 0;
        if (count > 0) {
            ownedData_.reset(static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(count))));
            if (!ownedData_) {
                throw UlmaroCorelib::Exception("Failed to allocate memory of size " + std::to_string(count));
            }
            std::memcpy(ownedData_.get(), data, static_cast<size_t>(count));
        }
        ownedLength_ = std::make_unique<int32_t>(count);
        data_ = ownedData_.get();
        length_ = ownedLength_.get();
    } else if ((flags & kRefer) != 0) {
        flags_ = flags & ~kOwns;
        data_ = data;
        length_ = length;
    } else {
        flags_ = flags & ~kOwns;
    }
}

Binary::Binary(const std::string& path) : Binary(path, path) {}

Binary::Binary(const std::string& path, const std::string& shownPath)
    : ownedLength_(std::make_unique<int32_t>(0)), flags_(kOwns) {
    length_ = ownedLength_.get();
    // OpenSSL opens the file itself, so it gets the native form here.
    std::string native = path;
    Ulmaro::FileUtils::normalisePath(native);

    // The whole size, so that a file too long for the length cell is refused
    // instead of being checked over part of its bytes.
    const uint64_t size = UlmaroCorelib::getFileSize(native);
    if (size == 0 || size > kMaxLength) throw allocationFailure(size, shownPath);
    ownedData_.reset(static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size))));
    if (!ownedData_) throw allocationFailure(size, shownPath);
    data_ = ownedData_.get();

    // "e": the descriptor is closed on exec, like every other of the program.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(native.c_str(), "rbe"));
    if (!bio) {
        ERR_clear_error();
        throw UlmaroCorelib::Exception("Failed to create new file Bio to read: " + shownPath);
    }
    uint64_t total = 0;
    while (total < size) {
        const int got = BIO_read(bio.get(), ownedData_.get() + total, static_cast<int>(size - total));
        if (got <= 0) break;
        total += static_cast<uint64_t>(got);
    }
    unsigned char beyond = 0;
    // A file that grew since it was measured would be checked over part of its bytes.
    if (total == 0 || (total == size && BIO_read(bio.get(), &beyond, 1) > 0)) {
        ERR_clear_error();
        throw UlmaroCorelib::Exception("Failed to read file Bio: " + shownPath);
    }
    ERR_clear_error();
    *ownedLength_ = static_cast<int32_t>(total);
    if (BIO_free(bio.release()) != 1) {
        ERR_clear_error();
        throw UlmaroCorelib::Exception("Failed to free up file Bio: " + shownPath);
    }
}

Binary::~Binary() = default;

}  // namespace UlmaroOpenSSL
