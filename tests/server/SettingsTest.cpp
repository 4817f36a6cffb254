#include "server/Settings.h"

#include <cstdint>
#include <memory>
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
            EXPECT_EQ(settings->metrics.pagesError.rfind("metrics.pages: ", 0), 0u);
        }
    }
}

}  // namespace
