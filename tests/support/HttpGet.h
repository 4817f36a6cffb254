#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "support/SocketPair.h"

namespace UlmaroTest {

// Sends one raw HTTP request to 127.0.0.1:port and reads the whole answer
// (the server closes after an HTTP/1.0 request); "" when nothing answers
// within the seconds given, for the connect and for each receive.
inline std::string httpExchange(uint16_t port, const std::string& request, time_t seconds = 60) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // A bound for a server that never answers, not a pace.
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
        SocketPair::writeAll(fd, request)) {
        answer = SocketPair::readToEnd(fd);
    }
    ::close(fd);
    return answer;
}

// "GET path HTTP/1.0".
inline std::string httpGet(uint16_t port, const std::string& path, time_t seconds = 60) {
    return httpExchange(port, "GET " + path + " HTTP/1.0\r\n\r\n", seconds);
}

// The body of an answer.
inline std::string httpBody(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace UlmaroTest
