/*
 * Forwards verification to an attached registry, which it may own. check turns every exception
 * into a 0 answer with a message, for callers that must not throw.
 */
#include "crypto/Vault.h"

#include <exception>
#include <utility>

#include "corelib/Exception.h"
#include "crypto/SignedFileRegistry.h"

namespace Ulmaro {

namespace {

// Copying the text may throw on memory; the failure is then left empty instead of letting the
// exception escape a noexcept function.
void setFailure(std::string& failure, const std::string& text) noexcept {
    try {
        failure = text;
    } catch (...) {
        failure.clear();
    }
}

}  // namespace

Vault::Vault() = default;

Vault::~Vault() = default;

void Vault::attach(SignedFileRegistry* registry, bool owns) {
    if (registry == owned_.get()) {
        // Attached again: only the ownership may change.
        static_cast<void>(owned_.release());
    } else {
        owned_.reset();
    }
    if (owns) owned_.reset(registry);
    registry_ = registry;
}

int32_t Vault::verify(std::string path, std::string* opened) const {
    if (registry_ == nullptr) return -1;
    return registry_->verify(std::move(path), opened);
}

int32_t Vault::check(const std::string& path, std::string& opened, std::string& failure) const noexcept {
    // Cleared first, so an empty failure after a 0 means a plain signature mismatch.
    failure.clear();
    try {
        return verify(path, &opened);
    } catch (const UlmaroCorelib::Exception& e) {
        setFailure(failure, e.getMessage());
    } catch (const std::exception& e) {
        setFailure(failure, e.what());
    } catch (...) {
        setFailure(failure, "Unknown error");
    }
    return 0;
}

}  // namespace Ulmaro
