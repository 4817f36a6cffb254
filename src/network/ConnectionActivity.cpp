/*
 * Builds a connection's activity record from its peer and acceptance time, and names its receive
 * states; a value outside the listed states also reads as idle.
 */
#include "network/ConnectionActivity.h"

#include <utility>

namespace Ulmaro {

ConnectionActivity::ConnectionActivity(std::string peer, int64_t acceptedSeconds)
    : peer_(std::move(peer)), acceptedSeconds_(acceptedSeconds) {}

const char* ConnectionActivity::stateName(State state) {
    switch (state) {
        case State::Message: return "message";
        case State::File: return "file";
        case State::Idle: break;
    }
    return "idle";
}

}  // namespace Ulmaro
