/*
 * Holds the process-wide allow lists as a shared pointer to lists that are never changed in place.
 * A check copies the pointer under the mutex and then tests its own snapshot without the lock.
 * apply builds the copy before it locks, then only swaps the pointer; reload applies nothing
 * unless both lists were read. controlRequest puts the control-list check in front of a control
 * handler.
 */
#include "network/PeerAccess.h"

#include <memory>
#include <mutex>
#include <utility>

#include "logger/ParamStream.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "platform/Network.h"

namespace Ulmaro {

namespace {

struct AccessState {
    std::mutex mutex;  // guards lists
    std::shared_ptr<const NetworkSettings::AccessLists> lists = std::make_shared<NetworkSettings::AccessLists>();
};

AccessState& state() {
    // Lives for the whole process: connection threads of a core that is gone may still ask.
    static AccessState* shared = new AccessState();
    return *shared;
}

std::shared_ptr<const NetworkSettings::AccessLists> inForce() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().lists;
}

}  // namespace

void PeerAccess::apply(const NetworkSettings::AccessLists& lists) {
    // Built before the lock is taken, so concurrent checks wait only for the pointer swap.
    auto replacement = std::make_shared<const NetworkSettings::AccessLists>(lists);
    std::lock_guard<std::mutex> hold(state().mutex);
    state().lists = std::move(replacement);
}

bool PeerAccess::reload(const ConfReader& reader, std::string& error) {
    NetworkSettings::AccessLists lists;
    if (!NetworkSettings::readAccessLists(reader, lists, error)) return false;
    apply(lists);
    return true;
}

NetworkSettings::AccessLists PeerAccess::current() { return *inForce(); }

bool PeerAccess::mayConnect(uint32_t peer) { return inForce()->allow.allows(peer); }

bool PeerAccess::mayControl(uint32_t peer) { return inForce()->controlAllow.allows(peer); }

MessageHandler PeerAccess::controlRequest(MessageHandler handler) {
    return [handler = std::move(handler)](Protocol* protocol, const char* tag, const char* peer) {
        // The check uses the socket's own address, not the peer text handed to the handler.
        const uint32_t address = protocol->getSocket()->getAddress().address;
        if (mayControl(address)) return handler(protocol, tag, peer);
        ParamStream params;
        params.appendString(tag != nullptr ? tag : "").appendString(Platform::dottedAddress(address));
        ProtocolLog::warning(MSG_CONTROL_REFUSED, params);
        return false;
    };
}

}  // namespace Ulmaro
