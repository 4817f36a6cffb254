#pragma once

#include <string>

#include "network/FileReceiver.h"
#include "network/Protocol.h"

namespace UlmaroFuzz {

// One receive of the protocol, chosen by two bits of a plan: a tag, a
// string, a file of version 1 or of version 2 (into target).
inline void receiveOne(Ulmaro::Protocol& protocol, unsigned choice, const std::string& target) {
    switch (choice & 3u) {
        case 0: protocol.receiveType(); break;
        case 1: protocol.receiveString(); break;
        case 2: Ulmaro::FileReceiver(protocol).receiveAnswered(target, 1); break;
        default: Ulmaro::FileReceiver(protocol).receiveAnswered(target, 2); break;
    }
}

}  // namespace UlmaroFuzz
