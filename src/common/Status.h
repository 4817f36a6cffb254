#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Ulmaro {

// The outcome of an operation that reports failure by value rather than by
// an exception: ok, or a kind of failure with a text saying what failed and,
// for a failed system call, its error number. An ok status is one null
// pointer and allocates nothing, so returning one on the good path is as
// cheap as returning a bool. A value type: copies are independent, so one may
// be handed to another thread; a single object is not to be changed from
// several threads at once.
class [[nodiscard]] Status {
public:
    enum class Code : uint8_t { Ok, InvalidArgument, NotFound, Corruption, NotSupported, IoError, TimedOut, Stopped };

    // Ok. So is a status moved from.
    Status() noexcept = default;
    Status(const Status& other);
    Status& operator=(const Status& other);
    Status(Status&& other) noexcept = default;
    Status& operator=(Status&& other) noexcept = default;
    ~Status() = default;

    // Each failure's text is what, then ": " and detail when detail is given.
    // A value the caller was given is wrong (a setting, a name, a request).
    static Status invalidArgument(std::string_view what, std::string_view detail = {});
    static Status notFound(std::string_view what, std::string_view detail = {});
    // Data read back is not what was written or promised (a checksum, a format).
    static Status corruption(std::string_view what, std::string_view detail = {});
    static Status notSupported(std::string_view what, std::string_view detail = {});
    // A system call failed with errorNumber: the text ends in its description,
    // "what: No space left on device (ENOSPC)". errorNumber 0 adds nothing.
    static Status ioError(std::string_view what, int errorNumber);
    static Status ioError(std::string_view what, std::string_view detail = {});
    static Status timedOut(std::string_view what, std::string_view detail = {});
    // A stop request ended the work before it was done.
    static Status stopped(std::string_view what, std::string_view detail = {});

    bool ok() const noexcept { return state_ == nullptr; }
    Code code() const noexcept { return ok() ? Code::Ok : state_->code; }
    bool isInvalidArgument() const noexcept { return code() == Code::InvalidArgument; }
    bool isNotFound() const noexcept { return code() == Code::NotFound; }
    bool isCorruption() const noexcept { return code() == Code::Corruption; }
    bool isNotSupported() const noexcept { return code() == Code::NotSupported; }
    bool isIoError() const noexcept { return code() == Code::IoError; }
    bool isTimedOut() const noexcept { return code() == Code::TimedOut; }
    bool isStopped() const noexcept { return code() == Code::Stopped; }

    // The error number of the failed system call; 0 when there was none.
    int errorNumber() const noexcept { return ok() ? 0 : state_->errorNumber; }
    // What failed, without the kind; empty when ok.
    const std::string& message() const noexcept;
    // "OK", or the kind and the message: "IO error: cannot open x: ...".
    std::string toString() const;

    // The same failure with context put before its message ("storing a.dat:
    // cannot open ..."), kind and error number kept; ok stays ok.
    Status withContext(std::string_view context) const;

    // For a caller that has decided a failure needs no handling: says so
    // where the result would otherwise be dropped silently.
    void ignoreError() const noexcept {}

private:
    struct State {
        Code code;
        int errorNumber;
        std::string message;
    };

    Status(Code code, int errorNumber, std::string message);
    static Status make(Code code, std::string_view what, std::string_view detail, int errorNumber = 0);

    std::unique_ptr<const State> state_;
};

// The name of a kind as toString gives it: "IO error", "Not found".
const char* toString(Status::Code code) noexcept;

}  // namespace Ulmaro
