#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logger/FileVerifier.h"

namespace Ulmaro {

class SignedFileRegistry;

// Answers the configuration reader's question whether a file is registered
// and still carries its signature, from the registry attached to it; without
// one every file is unknown. Attach before the Vault is shared: after that,
// checks may run from several threads at once, and attaching again while
// they run is not supported (install a new Vault in the reader instead).
class Vault : public FileVerifier {
public:
    Vault();
    ~Vault() override;
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // With owns the Vault deletes the registry when it goes or when another
    // is attached; otherwise the caller keeps it alive for the Vault's life.
    void attach(SignedFileRegistry* registry, bool owns);

    // -1, 0 or 1 as SignedFileRegistry::verify, -1 without a registry;
    // throws as it does.
    int32_t verify(std::string path, std::string* opened = nullptr) const;

    // verify that never throws: a failure answers 0 with its message.
    int32_t check(const std::string& path, std::string& opened, std::string& failure) const noexcept override;

private:
    std::unique_ptr<SignedFileRegistry> owned_;
    SignedFileRegistry* registry_ = nullptr;
};

}  // namespace Ulmaro
