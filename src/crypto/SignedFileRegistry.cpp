/*
 * Keeps registered names and their signatures in a byte-ordered map and checks a path against
 * them. verify normalises the path and each base-directory-plus-name candidate; on the first equal
 * one it reads the file and checks it with the key source's key.
 */
#include "crypto/SignedFileRegistry.h"

#include <utility>

#include "common/FileUtils.h"
#include "corelib/Exception.h"
#include "corelib/PathHelpers.h"
#include "crypto/Binary.h"
#include "crypto/PubKey.h"
#include "crypto/VerifySignature.h"

namespace Ulmaro {

SignedFileRegistry::SignedFileRegistry() = default;

SignedFileRegistry::~SignedFileRegistry() = default;

void SignedFileRegistry::setBaseDirectory(const std::string& directory) { baseDirectory_ = directory; }

void SignedFileRegistry::add(const std::string& name, std::vector<unsigned char> signature) {
    // The length travels in a signed 32-bit cell.
    if (signature.size() > UlmaroOpenSSL::Binary::kMaxLength) {
        throw UlmaroCorelib::Exception("Signature too long for " + name);
    }
    entries_.insert_or_assign(name, std::move(signature));
}

void SignedFileRegistry::setKeySource(std::unique_ptr<PublicKeySource> source) { keySource_ = std::move(source); }

int32_t SignedFileRegistry::verify(std::string path, std::string* opened) const {
    std::string target = path;
    UlmaroCorelib::normalizePath(target);
    for (const auto& [name, bytes] : entries_) {
        std::string candidate = baseDirectory_ + "/" + name;
        UlmaroCorelib::normalizePath(candidate);
        if (candidate != target) continue;

        const int32_t length = static_cast<int32_t>(bytes.size());
        // The Binary only refers to the stored bytes and to the local length cell, and both
        // outlive it within this call.
        const UlmaroOpenSSL::Binary signature(bytes.data(), &length, UlmaroOpenSSL::Binary::kRefer);
        // Not the matched name: its ".." were cancelled as text, which the
        // kernel does not do after a directory link.
        std::string readable = path;
        UlmaroCorelib::expandPathVariables(readable);
        FileUtils::normalisePath(readable);
        const UlmaroOpenSSL::Binary content(readable, path);
        // The file is read before the key source is asked, so an unreadable file throws even
        // without a key source; opened is written only once both have succeeded.
        if (!keySource_) throw UlmaroCorelib::Exception("No public key source");
        const UlmaroOpenSSL::PubKey key = keySource_->getPublicKey();
        if (opened != nullptr) *opened = readable;
        return verifySignature(key, content, name, signature) ? 1 : 0;
    }
    return -1;
}

}  // namespace Ulmaro
