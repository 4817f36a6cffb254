#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Ulmaro {

// How many new host names one peer address may bring into the client-info
// store in a minute ("Ulmaro.clientinfo.new-hosts-per-address"): an
// address's minute starts with its first new host. Addresses whose minute has
// passed are forgotten as more arrive, so it holds little more than the
// addresses of the last minute. Not locked: its owner serialises the calls.
class NewHostAllowance {
public:
    static constexpr int64_t kMinuteMilliseconds = 60 * 1000;

    NewHostAllowance() = default;
    NewHostAllowance(const NewHostAllowance&) = delete;
    NewHostAllowance& operator=(const NewHostAllowance&) = delete;

    // True, and the host counted, when the address may bring one more new
    // host at the monotonic time given; a limit of 0 admits every one.
    bool admit(const std::string& address, uint32_t perMinute, int64_t nowMilliseconds);
    // The addresses it holds a minute of.
    size_t addresses() const { return minutes_.size(); }

private:
    struct Minute {
        int64_t start = 0;
        uint32_t hosts = 0;
    };
    void forgetPast(int64_t nowMilliseconds);

    std::unordered_map<std::string, Minute> minutes_;
    // The number of addresses at which the next look for past minutes is due.
    size_t sweepAt_ = 64;
};

}  // namespace Ulmaro
