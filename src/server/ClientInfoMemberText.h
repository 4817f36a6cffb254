#pragma once

#include <cstddef>
#include <string>

#include "server/ClientInfo.h"

namespace Ulmaro {

// One member of the client-info file read without a JSON tree, when it is
// of the plain shape the server writes: a "client" object of texts and
// lists of texts, a "server" object of texts, every text printable ASCII
// without a quote or a backslash, no comment, no member twice. From it the
// facts of the record and the member as the store keeps it, rendered as
// StyledWriter renders the rebuilt entry. Anything else is left to the
// JSON parser: read() is then false and nothing is to be trusted. A start-up
// reads a fleet's file a member at a time, and the tree costs most of it.
// Stateless: safe from any thread.
class ClientInfoMemberText {
public:
    struct Read {
        // The member name in the file.
        std::string fileName;
        ClientInfo facts;
        // The member the record holds: its head (the name and the client
        // object), then its tail (the server's object) of tailSize bytes.
        std::string member;
        size_t tailSize = 0;
    };

    // token: the member's name as the file quotes it; text: its value.
    static bool read(const std::string& token, const std::string& text, Read& read);
};

}  // namespace Ulmaro
