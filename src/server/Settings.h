#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "network/ParallelSender.h"
#include "platform/TlsSettings.h"
#include "server/ClientInfoStore.h"

namespace Ulmaro {

class CheckedConfiguration;

// The server's own settings of one configuration, read once from the bytes
// that were checked (through the checked configuration's reader, never the
// live one): the ports, the listen address, the TLS listener, the metrics
// endpoint, the upstream server the sender sends to, the client-info
// store's bounds and the directories. Made whole by from() and never
// changed afterwards; a reload makes new ones and the core swaps them in
// whole, so whoever still holds the ones before (a thread counting the
// incoming directory, say) keeps a view of one configuration. Safe to share
// between threads.
struct Settings {
    struct Network {
        // "protocol.network.server-port"; 0 when it is missing or no port.
        uint16_t plainPort = 0;
        // "protocol.network.tls.port" with usable TLS settings; 0 otherwise.
        uint16_t tlsPort = 0;
        // "protocol.network.listen-address" (0: every address), when usable;
        // otherwise listenAddressError says why and a listener keeps the one before.
        uint32_t listenAddress = 0;
        std::string listenAddressError;
    };
    struct Tls {
        // The TLS listener's port (0: none) and what it shows and checks,
        // when usable; otherwise error says why.
        uint16_t port = 0;
        Platform::TlsSettings listener;
        std::string error;
    };
    struct Metrics {
        enum class Listen { Default, Given, NotAString };
        // "metrics.listen": not given (beside the server's port), given, or unusable.
        Listen listenGiven = Listen::Default;
        std::string listen;
        // The names "metrics.pages" gives; pagesError says why none when they are unusable.
        std::vector<std::string> pages;
        std::string pagesError;
    };
    struct Upstream {
        // "protocol.network.server-name"; empty when not set.
        std::string host;
        // "upstream-port", else "server-port"; 0 when neither gives one
        // (portError says why an upstream-port there was not taken).
        uint16_t port = 0;
        std::string portError;
        // "upstream-connections"; the default when unusable (connectionsError says why).
        int32_t connections = ParallelSender::kDefaultConnections;
        std::string connectionsError;
        // "upstream-tls" and what the sender checks and shows; when they
        // cannot be used, tlsError says why and nothing may be sent.
        bool tls = false;
        Platform::TlsSettings tlsSettings;
        std::string tlsError;
    };
    struct Directories {
        // "Ulmaro.directories.incoming", with its separator; empty when not set.
        std::string incoming;
        // "Ulmaro.directories.conf" as written; none when not set.
        std::optional<std::string> conf;
    };

    static std::shared_ptr<const Settings> from(const CheckedConfiguration& checked);
    // The same, holding reader: one built from those very bytes alone.
    static std::shared_ptr<const Settings> from(const CheckedConfiguration& checked, SmartPointer<ConfReader> reader);
    // The same of a reader alone (a core a test builds without checked bytes).
    static std::shared_ptr<const Settings> from(const ConfReader& reader);
    // The snapshot when there is one, else the settings of the reader, else the defaults.
    static std::shared_ptr<const Settings> orFrom(std::shared_ptr<const Settings> snapshot, const ConfReader* reader);

    Network network;
    Tls tls;
    Metrics metrics;
    Upstream upstream;
    // "Ulmaro.clientinfo.*"; a key that is missing or below its least value gives its default.
    ClientInfoStore::Limits clientInfo;
    Directories directories;
    // A reader of these bytes, through which the classes that read their own
    // keys (the logger's channels, the cron's jobs, a session's or a job's
    // look-ups) read them. Never rebuilt: a reload builds a new one with new
    // settings, and whoever holds these reads one whole configuration until
    // it lets go. Empty when the settings were not made with one.
    SmartPointer<ConfReader> reader;
};

}  // namespace Ulmaro
