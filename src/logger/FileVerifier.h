#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// Tells whether a file named in the configuration is a registered one and
// still carries its registered signature. The configuration reader asks it
// when a caller wants a file name verified. Implementations are shared by
// every reader thread, so a check must be safe to run from several threads
// at once.
class FileVerifier {
public:
    virtual ~FileVerifier() = default;

    // -1 the file is not registered, 0 registered but not verified, 1
    // verified. On 1, opened holds the path whose bytes were checked: the
    // one the caller must open, as the path given may need expanding. On 0,
    // failure says why the check could not be made; it stays empty when the
    // signature simply does not match. Never throws.
    virtual int32_t check(const std::string& path, std::string& opened, std::string& failure) const noexcept = 0;

protected:
    FileVerifier() = default;
    FileVerifier(const FileVerifier&) = default;
    FileVerifier& operator=(const FileVerifier&) = default;
};

}  // namespace Ulmaro
