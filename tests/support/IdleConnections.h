#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace UlmaroTest {

// Connections that never say a word, made to a port from one local address
// and held until destroyed: what a peer does that would take every place a
// server has. Made without waiting for each: those a server's queue cannot
// take yet complete as it drains. Addresses in host byte order. For one
// thread.
class IdleConnections {
public:
    IdleConnections(uint32_t from, uint32_t to, uint16_t port, size_t count);
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // The connections whose connect was started.
    size_t made() const { return fds_.size(); }
    // Of those, the ones connected (the server's system took them, accepted
    // or not) and not closed: nothing to read and no end seen.
    size_t held() const;

private:
    std::vector<int> fds_;
};

}  // namespace UlmaroTest
