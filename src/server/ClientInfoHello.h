#pragma once

#include <cstdint>
#include <string>

#include "network/ProtocolLog.h"
#include "server/ClientInfo.h"
#include "server/ClientInfoTable.h"

namespace Ulmaro {

// One hello's text read into the record the client-info store keeps, with
// the keys it is stored under. A hello whose text is the one its address
// sent last is made again from that record without being read; any other is
// parsed, checked and its texts kept in the form the file gives back.
// Used by one thread at a time (the hello's own); the table it looks in is
// safe from any thread.
class ClientInfoHello {
public:
    // The server's facts of the hello: the connection's peer host and
    // address, the second it came (seconds since 1970) and the address it
    // came from (the connection's own; empty: the peer address).
    ClientInfoHello(const std::string& peerHost, const std::string& peerAddress, int64_t now,
                    const std::string& source);

    // Reads text. False, after ERROR CLIENT_INFO_REFUSED with the reason,
    // for a text that is no JSON object with a usable "hostname", nested
    // too deep, or without memory for the record. helloHost, when given,
    // receives the "hostname" text of a hello that parsed.
    bool read(const ProtocolLog& log, ClientInfoTable& table, const std::string& text, std::string* helloHost);

    // After read: the record, its key, and the key under which an earlier
    // version's file brought the same host back (the key itself mostly).
    ClientInfoTable::Record& record() { return record_; }
    const std::string& key() const { return key_; }
    const std::string& formerKey() const { return formerKey_; }
    // The address the hello is counted against.
    const std::string& from() const { return from_; }

private:
    // Parses text into a new record; false after the refusal.
    bool parse(const ProtocolLog& log, const std::string& text, const ClientInfoRecord::Digest& digest,
               std::string* helloHost);

    ClientInfo server_;
    std::string from_;
    ClientInfoTable::Record record_;
    std::string key_;
    std::string formerKey_;
};

}  // namespace Ulmaro
