#pragma once

#include <cstdint>

#include "network/HandlerMap.h"
#include "network/NetworkSettings.h"

namespace Ulmaro {

class ConfReader;

// Who may connect to the server and who may send it control requests: the
// allow lists in force, process-wide. They start empty (everyone) and are
// replaced whole by each configuration, so a check sees either the old lists
// or the new ones. Every member may be used from any thread.
class PeerAccess {
public:
    // Coded WARNING (module 3): a control request refused (tag, peer address).
    static constexpr int32_t MSG_CONTROL_REFUSED = 97;

    PeerAccess() = delete;

    static void apply(const NetworkSettings::AccessLists& lists);
    // Reads both lists and puts them in force; false with the reason, and the
    // lists in force unchanged, when one cannot be used.
    static bool reload(const ConfReader& reader, std::string& error);
    static NetworkSettings::AccessLists current();

    static bool mayConnect(uint32_t peer);
    static bool mayControl(uint32_t peer);
    // The handler of a control request, answered only for peers that may
    // send one. Anyone else gets no answer: WARNING 97, and the handler
    // returns false, which ends every loop out to the connection's.
    static MessageHandler controlRequest(MessageHandler handler);
};

}  // namespace Ulmaro
