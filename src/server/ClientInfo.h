#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// The facts of one client host: what it reported in its hello, what the
// server saw of the connection, and when. Also the filter record of a dist
// file, whose fields then hold patterns. A plain value, copied field by field;
// used by one thread at a time.
class ClientInfo {
public:
    // The key form of the client's host name; a filter's host pattern list.
    std::string hostname;
    // Only in a filter record: the hosts that never get the file.
    std::string excludeHost;
    std::string os;
    std::string arch;
    std::string ip;
    std::string version;
    // Kept empty by the store.
    std::string reserved1;
    std::string reserved2;
    // The connection's address and host name as the hello handler derived them.
    std::string peerAddress;
    std::string peerHost;
    // Local time of the update with its zone offset, and its seconds since 1970.
    std::string date;
    std::string epoch;
    // The client's JSON object as text.
    std::string clientText;

    // True when every byte is a hexadecimal digit or ASCII punctuation (so an
    // IPv4 or IPv6 address), and for the empty text.
    static bool isAddressText(const std::string& text);
    // A host name up to its first '.', unless the text is an address.
    static std::string shortHostName(const std::string& name);
    // The store's key of a host name: its short form in lower case.
    static std::string keyOf(const std::string& name);

    // The seconds since 1970 of the last hello (epoch); false when epoch
    // holds no readable time.
    bool greetedAt(int64_t& seconds) const;
};

}  // namespace Ulmaro
