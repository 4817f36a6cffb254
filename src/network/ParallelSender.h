#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/Protocol.h"
#include "platform/TlsContext.h"

namespace Ulmaro {


// The batch sender of "sendfiles": uploads data files of one type to the
// upstream server over several connections at once, each file offered on
// one of them only, in the conversation of Protocol::sendFiles (version 1)
// or Protocol::sendFilesV2 (version 2), in TLS when a context is given. The
// first connection opens alone, on the calling thread; only once the server
// has taken its opening do the others open, each on a thread of its own, so
// that a server out of reach or of version 1 costs one attempt. Every rule
// of a single connection holds: a file is deleted only after its own
// acknowledgement; a file whose connection broke stays for the next run;
// "do not send" on any connection stops the offers of all of them; a stop
// request to the calling thread stops them between files (version 2); the
// calling thread's forced end cuts every connection. Used by one thread at
// a time; its connections run on threads of their own meanwhile.
class ParallelSender {
public:
    // The server above acknowledges a file only after a sync of its disk that
    // began after the file came, and a connection sends its next file only
    // then: a sender has as many files in flight as connections, and each sync
    // serves at most that many. 8 forward 0.6 to 0.8 of what 50 agents of the
    // server above deliver (measured by ForwardBench); more speed up a busier
    // edge at the cost of a connection thread of the server above each.
    static constexpr int32_t kDefaultConnections = 8;
    static constexpr int32_t kMaxConnections = 64;

    // To the upstream server, whose log the connections write to;
    // connections is kept within 1 and kMaxConnections.
    ParallelSender(Protocol::Upstream upstream, int32_t connections, std::shared_ptr<const Platform::TlsContext> tls);

    // A Protocol::BatchResult: BATCH_SENT when every connection ended its
    // conversation (one that could not open leaves its share to the
    // others); the first connection's BATCH_NO_CONNECTION or
    // BATCH_NO_VERSION_2 when it could not open, with nothing offered; else
    // BATCH_PROTOCOL_ERROR or BATCH_OTHER_ERROR when a connection broke. The
    // paths acknowledged after a complete transfer are appended to acknowledged.
    int32_t send(const std::vector<std::string>& paths, const char* type, bool deleteAfter, int32_t version,
                 std::vector<std::string>* acknowledged);

    // What the last send did besides: the connections whose conversation
    // opened, and the offers the server above answered "do not send".
    struct RunFacts {
        int32_t connections = 0;
        int32_t refusals = 0;
    };
    const RunFacts& lastRun() const { return lastRun_; }

private:
    const Protocol::Upstream upstream_;
    const int32_t connections_;
    const std::shared_ptr<const Platform::TlsContext> tls_;
    RunFacts lastRun_;
};

}  // namespace Ulmaro
