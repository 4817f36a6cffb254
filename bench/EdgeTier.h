#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ServerTree.h"
#include "support/EdgeConfiguration.h"

// Edge servers in front of a central one, as "More than one machine" sets
// them up: the shipped forwarding job, in TLS when asked.

namespace UlmaroBench {

// Asks a server to start the first job of its crontab listing.
inline void startFirstJob(uint16_t port) {
    const int fd = connectTo(port);
    if (fd < 0) return;
    const std::string request = std::string("CMD_ST_NR_REQ") + std::string(4, '\0');
    char reply[13];
    if (writeAll(fd, request.data(), request.size())) readAll(fd, reply, sizeof reply);
    ::close(fd);
}

// No metrics pages, which the servers would want on neighbouring ports, and
// no transfer log.
inline void switchOffCommonLines(const ServerTree& tree) {
    tree.editConfiguration("listen(String) = \"127.0.0.1:" + std::to_string(tree.port() + 1) + "\"",
                           "listen(String) = \"\"");
    tree.editConfiguration("transfers(Bool) = \"true\"", "transfers(Bool) = \"false\"");
}

// An edge as the example says, forwarding to the central server over the
// given connections (0: the default; in TLS to tlsPort when not 0, with the
// certificates makeCertificates made in keys); its job is started only by
// the bench (startFirstJob).
inline std::unique_ptr<ServerTree> makeEdge(const ServerTree& central, int connections, uint16_t tlsPort = 0,
                                            const std::string& keys = "") {
    namespace fs = std::filesystem;
    auto edge = std::make_unique<ServerTree>();
    switchOffCommonLines(*edge);
    edge->editConfiguration(UlmaroTest::EdgeConfiguration::kShippedSaveIncoming,
                            UlmaroTest::EdgeConfiguration::saveIncoming());
    std::string upstream = "server-port(NetworkPort) = \"" + std::to_string(edge->port()) + "\" {}\n" +
                           "        server-name(String) = \"127.0.0.1\" {}\n" +
                           "        upstream-port(NetworkPort) = \"" +
                           std::to_string(tlsPort != 0 ? tlsPort : central.port()) + "\" {}";
    if (tlsPort != 0) {
        upstream += "\n        upstream-tls(Bool) = \"true\" {}\n        upstream-ca(FileName) = \"" + keys +
                    "/ca.pem\" {}\n        upstream-certificate(FileName) = \"" + keys +
                    "/edge.pem\" {}\n        upstream-key(FileName) = \"" + keys + "/edge-key.pem\" {}";
    }
    if (connections > 0) {
        upstream += "\n        upstream-connections(Integer) = \"" + std::to_string(connections) + "\" {}";
    }
    edge->editConfiguration("server-port(NetworkPort) = \"" + std::to_string(edge->port()) + "\" {}", upstream);
    // The program is build/bench/bench/bench_<Name> in the source tree.
    const fs::path bench = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path source = bench.parent_path().parent_path().parent_path();
    fs::copy_file(source / "dist" / "examples" / "forward.jobs", edge->root() + "/Configuration/forward.jobs");
    edge->editConfiguration(UlmaroTest::EdgeConfiguration::kShippedJobs, UlmaroTest::EdgeConfiguration::jobs());
    edge->start();
    return edge;
}

}  // namespace UlmaroBench
