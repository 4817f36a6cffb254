#pragma once

#include <cstdint>
#include <string>

#include "common/ServerMetrics.h"

namespace Ulmaro {

// What an administrator reads and counts of the files clients deliver: one
// NOTICE per stored file (peer address, tag, stored file, bytes,
// milliseconds, protocol version), unless "log.transfers" is false, and the
// counts of files stored and refused. Stateless; safe from any thread.
class TransferLog {
public:
    static constexpr char kSwitchKey[] = "log.transfers";
    static constexpr int32_t MSG_STORED = 95;

    // A file was stored and acknowledged.
    static void stored(const std::string& peerAddress, const std::string& tag, const std::string& path,
                       uint64_t bytes, int64_t milliseconds, int32_t protocolVersion);
    // A file was refused for this reason.
    static void refused(ServerMetrics::Refusal reason);
    // The kind a file of the tag is counted as.
    static ServerMetrics::FileKind kindOf(const std::string& tag);
    // "log.transfers" (Bool); true when missing or not a Bool.
    static bool isEnabled();
};

}  // namespace Ulmaro
