#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "ServerTree.h"
#include "support/ProcessProbe.h"

// What the benchmarks that run the server program ask of it and make for it.

// The resident memory once it stopped changing for a second (KiB).
inline long settledResident(pid_t pid) {
    long last = UlmaroTest::processStatusField(pid, "VmRSS");
    for (int tries = 0; tries < 30; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long now = UlmaroTest::processStatusField(pid, "VmRSS");
        if (now == last) return now;
        last = now;
    }
    return last;
}

// A CA, the central server's certificate for 127.0.0.1 and a client's (its
// files named after the client: "edge.pem", "edge-key.pem"), made with the
// openssl command in the directory.
inline void makeCertificates(const std::string& directory, const std::string& client = "edge") {
    const std::string script =
        "set -e; cd '" + directory + "'; key='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes';"
        "openssl req -x509 $key -days 2 -subj /CN=BenchCA -keyout ca-key.pem -out ca.pem 2>/dev/null;"
        "for who in central " + client + "; do"
        "  openssl req $key -subj /CN=$who -keyout $who-key.pem -out $who.csr 2>/dev/null;"
        "  printf 'subjectAltName=IP:127.0.0.1\\n' > $who.ext;"
        "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2"
        "    -extfile $who.ext -out $who.pem 2>/dev/null;"
        "done; chmod 600 *-key.pem";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl could not make the certificates");
}

// Gives the tree's server a TLS port, past its plain one, with the
// certificates makeCertificates made in keys and any further TLS settings
// (configuration lines); the port.
inline uint16_t serveTls(const UlmaroBench::ServerTree& tree, const std::string& keys, const std::string& more = "") {
    const uint16_t tlsPort = UlmaroBench::freeServerPort(static_cast<uint16_t>(tree.port() + 2));
    tree.editConfiguration(
        "server-port(NetworkPort) = \"" + std::to_string(tree.port()) + "\" {}",
        "server-port(NetworkPort) = \"" + std::to_string(tree.port()) + "\" {}\n        tls() = \"\" {\n" +
            "            port(NetworkPort) = \"" + std::to_string(tlsPort) + "\" {}\n" +
            "            certificate(FileName) = \"" + keys + "/central.pem\" {}\n" +
            "            key(FileName) = \"" + keys + "/central-key.pem\" {}\n" +
            "            client-ca(FileName) = \"" + keys + "/ca.pem\" {}\n" + more + "        }");
    return tlsPort;
}
