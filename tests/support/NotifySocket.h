#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace UlmaroTest {

// A service manager's notification socket that a test owns: a datagram
// socket bound to a path of its own, whose path goes into NOTIFY_SOCKET of
// the program under test. Used from one thread.
class NotifySocket {
public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ready() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The next datagram, waiting at most the time given; empty when none came.
    // With arrived, also when it reached the socket (system time in ms, as
    // the kernel stamped it; -1 without a stamp), however late it is read.
    std::string receive(int32_t timeoutMilliseconds, int64_t* arrivedMilliseconds = nullptr);
    // Receives until a datagram holds the line; every datagram taken goes
    // to seen. False when none did in the time given.
    bool awaitLine(const std::string& line, int32_t timeoutMilliseconds, std::vector<std::string>* seen = nullptr);

private:
    std::string directory_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace UlmaroTest
