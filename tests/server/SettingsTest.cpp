/*
 * Tests that Settings::from turns a checked configuration into a snapshot where each usable value
 * is read and each unusable one leaves a non-empty error text in its place. Each case rewrites
 * server.conf in one shared TempDir, reads it back through CheckedConfiguration::read and compares
 * the snapshot's fields with a row of expectations. Because the file is overwritten each time, a
 * case sees only its own text.
 */
#include "server/Settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/CheckedConfiguration.h"
#include "support/ConfText.h"
#include "support/TempDir.h"

namespace {

using Ulmaro::Settings;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;

// The snapshot of a file with errors (one a later core may have to run
// on) carries, for each unusable value, why; the usable ones are read.
TEST(SettingsTest, EachValueIsReadOrSaysWhyNot) {
    // One row per file: the text added to the network and metrics groups, then the expected
    // values. Each error is a bool because only whether its text is empty is compared.
    struct Case {
        const char* name;
        std::string network;
        std::string metrics;
        uint32_t listenAddress;
        bool listenAddressError;
        Settings::Metrics::Listen listenGiven;
        std::vector<std::string> pages;
        bool pagesError;
    };
    const Case cases[] = {
        {"nothing given", "", "", 0, false, Settings::Metrics::Listen::Default, {}, false},
        {"all usable", confEntry("listen-address", "String", "127.0.0.1"),
         confEntry("listen", "String", "") + confEntry("pages", "String", "clients connections"), 0x7F000001u, false,
         Settings::Metrics::Listen::Given, {"clients", "connections"}, false},
        {"an address out of range", confEntry("listen-address", "String", "127.0.0.300"), "", 0, true,
         Settings::Metrics::Listen::Default, {}, false},
        {"a listen of another type", "", confEntry("listen", "Integer", "9"), 0, false,
         Settings::Metrics::Listen::NotAString, {}, false},
        {"an unknown page", "", confEntry("pages", "String", "clients, nodes"), 0, false,
         Settings::Metrics::Listen::Default, {}, true},
    };
    UlmaroTest::TempDir tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // server-port 47001 is written in every case, so the plainPort check below shows that an
        // error in another value does not stop the port from being read.
        tree.write("server.conf", confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", "47001") +
                                                                                c.network)) +
                                      confGroup("metrics", c.metrics));
        const auto checked = Ulmaro::CheckedConfiguration::read(tree.path() + "/server.conf", false);
        const std::shared_ptr<const Settings> settings = Settings::from(*checked);
        EXPECT_EQ(settings->network.plainPort, 47001);
        EXPECT_EQ(settings->network.listenAddress, c.listenAddress);
        EXPECT_EQ(!settings->network.listenAddressError.empty(), c.listenAddressError)
            << settings->network.listenAddressError;
        EXPECT_EQ(settings->metrics.listenGiven, c.listenGiven);
        EXPECT_EQ(settings->metrics.pages, c.pages);
        EXPECT_EQ(!settings->metrics.pagesError.empty(), c.pagesError);
        if (c.pagesError) {
            // rfind from position 0 returns 0 only when the text starts with the prefix, so this
            // checks that the error names its key first.
            EXPECT_EQ(settings->metrics.pagesError.rfind("metrics.pages: ", 0), 0u);
        }
    }
}

// What the sender sends to, with how many connections, and the directory of
// the installed version; a value that cannot be used says why, and never
// makes the server send to its own port.
TEST(SettingsTest, TheUpstreamServerIsReadOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string network;
        std::string host;
        uint16_t port;
        // Matched as a substring. An empty expectation is found in any text, so the separate
        // emptiness check is what tells "no error" from "some error".
        const char* portError;  // a part of it; "" for none
        int32_t connections;
        const char* connectionsError;
        bool tlsError;
    };
    const std::string named = confEntry("server-name", "String", " 127.0.0.1 ");
    const std::string own = confEntry("server-port", "NetworkPort", "47001");
    // Without upstream-port, the port falls back to server-port (47001), and with neither it is 0
    // with no error. Connections default to 8. Values 1 and 64 are taken, while 0, 65 or a String
    // keep 8 and set an error.
    const Case cases[] = {
        {"nothing given", "", "", 0, "", 8, "", false},
        {"the server's own port", named + own, "127.0.0.1", 47001, "", 8, "", false},
        {"the upstream port wins", named + own + confEntry("upstream-port", "NetworkPort", "47002"), "127.0.0.1",
         47002, "", 8, "", false},
        {"upstream port 0", named + own + confEntry("upstream-port", "NetworkPort", "0"), "127.0.0.1", 0,
         "\"protocol.network.upstream-port\" is not a NetworkPort", 8, "", false},
        {"one connection", own + confEntry("upstream-connections", "Integer", "1"), "", 47001, "", 1, "", false},
        {"sixty-four connections", own + confEntry("upstream-connections", "Integer", "64"), "", 47001, "", 64, "",
         false},
        {"no connection", own + confEntry("upstream-connections", "Integer", "0"), "", 47001, "", 8,
         "\"protocol.network.upstream-connections\" is not an Integer from 1 to 64", false},
        {"too many connections", own + confEntry("upstream-connections", "Integer", "65"), "", 47001, "", 8,
         "upstream-connections", false},
        {"connections as a String", own + confEntry("upstream-connections", "String", "8"), "", 47001, "", 8,
         "upstream-connections", false},
        {"TLS of another type", own + confEntry("upstream-tls", "Integer", "1"), "", 47001, "", 8, "", true},
    };
    UlmaroTest::TempDir tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.write("server.conf", confGroup("protocol", confGroup("network", c.network)));
        const auto checked = Ulmaro::CheckedConfiguration::read(tree.path() + "/server.conf", false);
        const std::shared_ptr<const Settings> settings = Settings::from(*checked);
        const Settings::Upstream& upstream = settings->upstream;
        EXPECT_EQ(upstream.host, c.host);
        EXPECT_EQ(upstream.port, c.port);
        EXPECT_NE(upstream.portError.find(c.portError), std::string::npos) << upstream.portError;
        EXPECT_EQ(upstream.portError.empty(), std::string(c.portError).empty()) << upstream.portError;
        EXPECT_EQ(upstream.connections, c.connections);
        EXPECT_NE(upstream.connectionsError.find(c.connectionsError), std::string::npos) << upstream.connectionsError;
        EXPECT_EQ(upstream.connectionsError.empty(), std::string(c.connectionsError).empty());
        EXPECT_EQ(!upstream.tlsError.empty(), c.tlsError) << upstream.tlsError;
        // tls stays false in every row, including the one where upstream-tls has the wrong type.
        EXPECT_FALSE(upstream.tls);
    }
    // The DirName "/etc/u/" comes back unchanged, trailing slash included.
    tree.write("server.conf", confGroup("Ulmaro", confGroup("directories", confEntry("conf", "DirName", "/etc/u/"))));
    EXPECT_EQ(Settings::from(*Ulmaro::CheckedConfiguration::read(tree.path() + "/server.conf", false))->directories.conf,
              std::optional<std::string>("/etc/u/"));
    // An empty Ulmaro group yields nullopt, so an absent directory differs from one given as
    // empty.
    tree.write("server.conf", confGroup("Ulmaro", ""));
    EXPECT_EQ(Settings::from(*Ulmaro::CheckedConfiguration::read(tree.path() + "/server.conf", false))->directories.conf,
              std::nullopt);
}

}  // namespace
