/*
 * Builds and formats Status values. Every failing factory goes through make, which joins what and
 * detail into one message and allocates the State that a copy duplicates. An ok status has no
 * State, so copying it, formatting it or adding context to it allocates nothing beyond the text
 * returned.
 */
#include "common/Status.h"

#include "platform/ErrorText.h"

namespace Ulmaro {

Status::Status(Code code, int errorNumber, std::string message)
    : state_(std::make_unique<const State>(State{code, errorNumber, std::move(message)})) {}

// A failure is copied deeply into a State of its own, so the copy outlives its source and can go
// to another thread. An ok source leaves the copy null.
Status::Status(const Status& other) : state_(other.ok() ? nullptr : std::make_unique<const State>(*other.state_)) {}

Status& Status::operator=(const Status& other) {
    if (this != &other) state_ = other.ok() ? nullptr : std::make_unique<const State>(*other.state_);
    return *this;
}

// An empty detail adds no separator: what "open a" with detail "" gives "open a", while detail
// "denied" gives "open a: denied".
Status Status::make(Code code, std::string_view what, std::string_view detail, int errorNumber) {
    std::string message(what);
    if (!detail.empty()) {
        message += ": ";
        message += detail;
    }
    return Status(code, errorNumber, std::move(message));
}

Status Status::invalidArgument(std::string_view what, std::string_view detail) {
    return make(Code::InvalidArgument, what, detail);
}

Status Status::notFound(std::string_view what, std::string_view detail) { return make(Code::NotFound, what, detail); }

Status Status::corruption(std::string_view what, std::string_view detail) {
    return make(Code::Corruption, what, detail);
}

Status Status::notSupported(std::string_view what, std::string_view detail) {
    return make(Code::NotSupported, what, detail);
}

Status Status::ioError(std::string_view what, int errorNumber) {
    // Error number 0 means no system error was given, so neither a description nor a number is
    // recorded.
    if (errorNumber == 0) return make(Code::IoError, what, {});
    return make(Code::IoError, what, Platform::errorDescription(errorNumber), errorNumber);
}

Status Status::ioError(std::string_view what, std::string_view detail) { return make(Code::IoError, what, detail); }

Status Status::timedOut(std::string_view what, std::string_view detail) { return make(Code::TimedOut, what, detail); }

Status Status::stopped(std::string_view what, std::string_view detail) { return make(Code::Stopped, what, detail); }

const std::string& Status::message() const noexcept {
    // A static empty string, so the returned reference stays valid after the call even for an ok
    // status.
    static const std::string kNone;
    return ok() ? kNone : state_->message;
}

std::string Status::toString() const {
    if (ok()) return "OK";
    std::string text = Ulmaro::toString(state_->code);
    text += ": ";
    text += state_->message;
    return text;
}

Status Status::withContext(std::string_view context) const {
    if (ok()) return Status();
    std::string message(context);
    message += ": ";
    message += state_->message;
    return Status(state_->code, state_->errorNumber, std::move(message));
}

const char* toString(Status::Code code) noexcept {
    switch (code) {
        case Status::Code::Ok: return "OK";
        case Status::Code::InvalidArgument: return "Invalid argument";
        case Status::Code::NotFound: return "Not found";
        case Status::Code::Corruption: return "Corruption";
        case Status::Code::NotSupported: return "Not supported";
        case Status::Code::IoError: return "IO error";
        case Status::Code::TimedOut: return "Timed out";
        case Status::Code::Stopped: return "Stopped";
    }
    // Reached only for a value cast into Code that matches none of its members.
    return "Unknown";
}

}  // namespace Ulmaro
