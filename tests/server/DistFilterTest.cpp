/*
 * Tests how agent configuration files are chosen and sent to clients, from matching pattern lists
 * and parsing peer text up to a whole pull played over a socket pair. Each fixture query builds a
 * fresh filter and calls getDistInfo (reads the JSON filter file), prepareHost (splits the peer
 * text), the store's parseClientInfo (adds the client's record) and chooseFile, in that order. The
 * fixture's conf directory holds four alternatives whose content is their own name and an
 * "agent.cfg" holding "configured", so a received file's content shows which one was picked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/ProtocolException.h"
#include "logger/ProtocolMessages.h"
#include "network/FileReceiver.h"
#include "network/Protocol.h"
#include "network/ProtocolTestSupport.h"
#include "server/ClientInfoStore.h"
#include "server/Settings.h"
#include "server/DistFilter.h"
#include "server/JsonText.h"
#include "support/Gzip.h"
#include "support/SmallStack.h"
#include "support/SocketPair.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::handleOver;
using UlmaroTest::Peer;
using UlmaroTest::ServerSetUp;
using UlmaroTest::SocketPair;
using UlmaroTest::TempDir;

namespace {

// Each list item is matched against the value ignoring case. "?" stands for exactly one character,
// so "pc0?" fails on "pc012". An empty list, or a list holding only a comma, matches nothing, and
// an empty value fails even against "*".
TEST(DistPatternTest, PatternListsMatchAnyItemIgnoringCase) {
    struct Case {
        const char* list;
        const char* value;
        bool match;
    };
    const Case cases[] = {
        {"*", "pc01", true},          {"pc0*", "PC01", true},         {"pc0?", "pc012", false},
        {"pc01, pc02", "pc02", true}, {" pc01 ,,pc02 ", "pc01", true}, {"pc01, pc02", "pc03", false},
        {" pc01", "pc01", false},     {"", "pc01", false},             {"*", "", false},
        {",", "pc01", false},         {"10.0.0.*", "10.0.0.7", true},  {"a,*", "anything", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DistFilter::matchesPatternList(c.list, c.value), c.match) << c.list << " / " << c.value;
    }
}

// The address is the text before " (". The host is the part in parentheses, lowercased and cut at
// its first dot. Without parentheses the host stays empty.
TEST(DistPatternTest, ThePeerTextGivesTheAddressAndTheShortHostName) {
    struct Case {
        const char* peer;
        const char* address;
        const char* host;
    };
    const Case cases[] = {
        {"10.0.0.1 (PC01.corp.example)", "10.0.0.1", "pc01"},
        {"10.0.0.1 (pc02)", "10.0.0.1", "pc02"},
        {"10.0.0.1", "10.0.0.1", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        DistInfo d;
        // prepareHost is called on a filter built with a default log and an empty reader, so it
        // needs neither of them.
        DistFilter(ProtocolLog(), SmartPointer<ConfReader>()).prepareHost(d, c.peer);
        EXPECT_EQ(d.clientAddress, c.address) << c.peer;
        EXPECT_EQ(d.clientHost, c.host) << c.peer;
    }
}

class DistFilterTest : public ::testing::Test {
protected:
    // conf_ can be built from setUp_ because setUp_ is declared first. The store is attached only
    // after configure, so it reads the settings just written.
    DistFilterTest() : conf_(setUp_.directory("conf")) {
        setUp_.configure({{"conf", conf_}});
        store_.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
        for (const char* name : {"alt-a", "alt-b", "alt-c", "alt-d"}) writeConf(std::string("dist_file/") + name, name);
        writeConf("agent.cfg", "configured");
    }

    void writeConf(const std::string& name, const std::string& content) {
        setUp_.tree().write("conf/" + name, content);
    }
    void writeDistConfig(const std::string& json) { writeConf(DistFilter::kConfigFileName, json); }
    // The filter of the configuration as written now.
    DistFilter filter() const { return DistFilter(setUp_.protocolLog(), setUp_.reader()); }

    // The file chosen for "agent.cfg" for a peer, with the store's records.
    std::string chosenFor(const std::string& peer) {
        // Every call to filter() builds a new DistFilter, so each step sees the configuration as
        // it is on disk at that moment. The result is a path relative to conf, or the requested
        // name itself when no alternative applies.
        DistInfo d = filter().getDistInfo(conf_);
        filter().prepareHost(d, peer);
        store_.parseClientInfo(d);
        return filter().chooseFile(d, "agent.cfg");
    }

    // For example, alternative("alt-a", "\"os\": \"AIX\"") gives "\"alt-a\": {\"filters\":
    // {\"os\": \"AIX\"}}".
    static std::string alternative(const std::string& name, const std::string& filters) {
        return "\"" + name + "\": {\"filters\": {" + filters + "}}";
    }
    void alternatives(const std::vector<std::string>& list) {
        std::string body;
        // A comma goes only before the second and later items, so the object body stays valid
        // JSON.
        for (const std::string& item : list) body += (body.empty() ? "" : ",") + item;
        writeDistConfig("{\"agent.cfg\": {" + body + "}}");
    }

    ServerSetUp setUp_;
    const std::string conf_;
    ClientInfoStore store_;
};

// Host names in the configuration are cut at their first dot, so "pc0*.corp" is read as "pc0*".
// That is why "PC02" matches it as well as "pc01.corp".
TEST_F(DistFilterTest, WithoutClientInfoOnlyHostAndAddressFiltersCanMatch) {
    alternatives({alternative("alt-a", R"("hostname": "pc0*.corp")"),
                  alternative("alt-b", R"("hostname": "*", "os": "Linux")"),
                  alternative("alt-c", R"("hostname": "*", "ip": "10.1.*")")});
    // Alternatives are tried in the order they are written, and the first one that matches is
    // chosen.
    EXPECT_EQ(chosenFor("10.0.0.1 (pc01.corp)"), "dist_file/alt-a");
    EXPECT_EQ(chosenFor("10.0.0.2 (PC02)"), "dist_file/alt-a");
    // The os filter cannot be tested without a record; the address filter can.
    EXPECT_EQ(chosenFor("10.1.0.3 (other)"), "dist_file/alt-c");
    // No filter matches this peer, so the requested name comes back unchanged.
    EXPECT_EQ(chosenFor("10.0.0.3 (other)"), "agent.cfg");
    // The empty table, once per pull that filters.
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::TEXT), 4);
}

// The os value "linux" matches the record's "Linux" because case is ignored, and "9.*" matches the
// version "9.2".
TEST_F(DistFilterTest, ClientInfoFiltersByItsFactsAndItsPeerHost) {
    ASSERT_TRUE(store_.addClientInfo("pc01", "10.0.0.1",
                                     R"({"hostname":"laptop7","os":"Linux","arch":"x86_64","version":"9.2"})"));
    ASSERT_TRUE(store_.addClientInfo("pc09", "10.0.0.9", R"({"hostname":"pc09","os":"AIX","version":"9.2"})"));
    alternatives({alternative("alt-a", R"("hostname": "pc0*", "os": "AIX")"),
                  alternative("alt-b", R"("hostname": "pc0*", "os": "linux", "version": "9.*")"),
                  alternative("alt-c", R"("hostname": "*")")});
    // Found by host; the reported name differs, the peer host matches.
    EXPECT_EQ(chosenFor("10.0.0.1 (laptop7.corp)"), "dist_file/alt-b");
    // pc09's record reports AIX, so the first alternative already applies to it.
    EXPECT_EQ(chosenFor("10.0.0.9 (pc09)"), "dist_file/alt-a");
    // There is no record for pc08, so only the alternative that filters on host alone can match.
    EXPECT_EQ(chosenFor("10.0.0.8 (pc08)"), "dist_file/alt-c");
}

// An excluded host skips that alternative, and the next one is tried.
TEST_F(DistFilterTest, ExcludedHostsNeverGetTheAlternative) {
    alternatives({alternative("alt-a", R"("hostname": "*", "exclude-host": "pc01, pc02.corp")"),
                  alternative("alt-b", R"("hostname": "pc0*")")});
    EXPECT_EQ(chosenFor("10.0.0.1 (pc01)"), "dist_file/alt-b");
    EXPECT_EQ(chosenFor("10.0.0.2 (pc02.corp)"), "dist_file/alt-b");
    EXPECT_EQ(chosenFor("10.0.0.3 (pc03)"), "dist_file/alt-a");
    ASSERT_TRUE(store_.addClientInfo("pc02", "10.0.0.2", R"({"hostname":"laptop"})"));
    EXPECT_EQ(chosenFor("10.0.0.2 (laptop)"), "dist_file/alt-b");
}

TEST_F(DistFilterTest, ABareAddressFallsBackToTheAddressAsHost) {
    alternatives({alternative("alt-a", R"("hostname": "pc*")"), alternative("alt-b", R"("hostname": "10.0.0.*")")});
    EXPECT_EQ(chosenFor("10.0.0.7"), "dist_file/alt-b");
    EXPECT_EQ(chosenFor("10.0.1.7"), "agent.cfg");
}

// The same DistInfo is reused for three lookups. The last one shows that a miss clears
// clientInfoFound rather than keeping the earlier result.
TEST_F(DistFilterTest, TheAddressScanPrefersWhatTheServerSaw) {
    // "a-claims" comes first in key order but only claims the address.
    ASSERT_TRUE(store_.addClientInfo("x", "10.0.0.5", R"({"hostname":"a-claims","ip":"10.0.0.7","os":"AIX"})"));
    ASSERT_TRUE(store_.addClientInfo("y", "10.0.0.7", R"({"hostname":"b-seen","ip":"192.168.0.1","os":"Linux"})"));
    alternatives({alternative("alt-a", R"("os": "Linux")")});
    DistInfo d = filter().getDistInfo(conf_);
    filter().prepareHost(d, "10.0.0.7");
    store_.parseClientInfo(d);
    ASSERT_TRUE(d.clientInfoFound);
    EXPECT_EQ(d.clientInfo.hostname, "b-seen");
    // A claim alone is still found.
    filter().prepareHost(d, "192.168.0.1");
    store_.parseClientInfo(d);
    ASSERT_TRUE(d.clientInfoFound);
    EXPECT_EQ(d.clientInfo.hostname, "b-seen");
    filter().prepareHost(d, "10.0.0.99");
    store_.parseClientInfo(d);
    EXPECT_FALSE(d.clientInfoFound);
}

// Six entries are refused, each with one warning: two that climb out of dist_file, one that names
// a directory, "..", "gone", and "zz-alt-d" while it does not yet exist. Once zz-alt-d is written,
// the refused ones are still skipped and the last entry is taken.
TEST_F(DistFilterTest, MissingOrUnsafeAlternativesAreSkipped) {
    writeConf("secret", "not for clients");
    std::filesystem::create_directories(conf_ + "dist_file/sub");
    alternatives({alternative("../secret", R"("hostname": "*")"), alternative("sub", R"("hostname": "*")"),
                  alternative("..", R"("hostname": "*")"), alternative("a/../../secret", R"("hostname": "*")"),
                  alternative("gone", R"("hostname": "*")"), alternative("zz-alt-d", R"("hostname": "*")")});
    EXPECT_EQ(chosenFor("10.0.0.1 (pc01)"), "agent.cfg");
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::NO_DIST_FILE), 6);
    writeConf("dist_file/zz-alt-d", "last");
    EXPECT_EQ(chosenFor("10.0.0.1 (pc01)"), "dist_file/zz-alt-d");
}

// The cases cover a file that is blank or holds only comments (disabled with no warning), JSON
// that does not parse, a top level that is not an object, and an entry that is not an object. An
// alternative with no "filters" member is dropped silently, and a number given as a filter value
// is accepted.
TEST_F(DistFilterTest, TheConfigFileIsCheckedAtEveryLevel) {
    struct Case {
        const char* content;
        bool enabled;
        int32_t warnings;
        size_t alternatives;
    };
    const Case cases[] = {
        {"\n   \n// only a comment\n", false, 0, 0},
        {"{ not json", false, 1, 0},
        {"[1, 2]", false, 1, 0},
        {R"({"agent.cfg": "x"})", false, 1, 0},
        {R"({"agent.cfg": {"alt-a": {"filters": "x"}, "alt-b": {"filters": {"os": ["x"]}}, "alt-c": 5}})", false, 2, 0},
        {R"({"agent.cfg": {"alt-a": {"filters": {}}, "alt-b": {"filters": {"os": 5}}, "alt-c": {}}})", true, 0, 2},
        {R"(// comments are allowed
            {"agent.cfg": {"alt-a": {"filters": {"hostname": "PC01.corp"}}}})", true, 0, 1},
    };
    for (const Case& c : cases) {
        setUp_.log().clear();
        writeDistConfig(c.content);
        const DistInfo d = filter().getDistInfo(conf_);
        EXPECT_EQ(d.filteringEnabled, c.enabled) << c.content;
        EXPECT_EQ(setUp_.warnings(ProtocolMessages::TEXT), c.warnings) << c.content;
        const auto entry = d.filterMap.find("agent.cfg");
        // When the file has no "agent.cfg" entry, the expected count is zero.
        EXPECT_EQ(entry == d.filterMap.end() ? 0u : entry->second.size(), c.alternatives) << c.content;
    }
    // Defaults, the number as text, and host names cut at their first dot.
    DistInfo d = filter().getDistInfo(conf_);
    const ClientInfo& read = d.filterMap.at("agent.cfg").front().second;
    EXPECT_EQ(read.hostname, "PC01");
    EXPECT_EQ(read.excludeHost, "");
    EXPECT_EQ(read.os, "*");
    std::filesystem::remove(conf_ + DistFilter::kConfigFileName);
    EXPECT_FALSE(filter().getDistInfo(conf_).filteringEnabled);
    // An empty configuration directory also leaves filtering off.
    EXPECT_EQ(filter().getDistInfo("").filteringEnabled, false);
}

// The file is read on a connection thread's stack (a pull reads it) to a
// bounded depth; a deeper one disables filtering like any that does not parse.
TEST_F(DistFilterTest, AConfigFileNestedPastTheBoundIsRefusedOnAConnectionStack) {
    // The filters are four levels down; their extra member nests the rest.
    const auto nested = [](size_t depth) {
        // The four object levels plus depth - 4 brackets make depth levels in all. For example, a
        // depth of 6 gives "...\"x\": [[]]}}}}".
        return R"({"agent.cfg": {"alt-a": {"filters": {"os": "*", "x": )" + std::string(depth - 4, '[') +
               std::string(depth - 4, ']') + "}}}}";
    };
    EXPECT_TRUE(UlmaroTest::runOnConnectionStack([&] {
        // The 100000-level case checks that very deep input is refused with one warning, and that
        // reading it does not run past the connection's smaller stack.
        for (const size_t depth : {size_t{JsonText::kFileDepth}, size_t{JsonText::kFileDepth + 1}, size_t{100000}}) {
            setUp_.log().clear();
            writeDistConfig(nested(depth));
            const bool withinBound = depth <= JsonText::kFileDepth;
            EXPECT_EQ(filter().getDistInfo(conf_).filteringEnabled, withinBound) << depth;
            EXPECT_EQ(setUp_.warnings(ProtocolMessages::TEXT), withinBound ? 0 : 1) << depth;
        }
    }));
}

// The client's side of a pull, played over a socket pair.
class DistConversationTest : public DistFilterTest {
protected:
    // Both handles come from pair_, and both Protocols come from those handles, so all of these
    // rely on being declared in the order pair_, server_, client_, serverSide_, clientSide_. Only
    // the server side logs to the protocol log.
    DistConversationTest()
        : server_(handleOver(pair_.releaseFirst(), "server", setUp_.protocolLog())),
          client_(handleOver(pair_.releaseSecond(), "client")),
          serverSide_(server_.get()),
          clientSide_(client_.get()) {}

    // Each pair becomes a group "fileN" with its server and client names, placed under
    // "distreplace".
    void configureDistFiles(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string entries;
        int n = 0;
        for (const auto& [server, client] : files) {
            entries += confGroup("file" + std::to_string(++n), confEntry("Server_Filename", "String", server) +
                                                                    confEntry("Client_Filename", "String", client));
        }
        setUp_.configure({{"conf", conf_}}, "", confGroup("distreplace", entries));
    }

    // Pulls every file (failing the transfer of the one named failName) and
    // returns the client names and contents received. afterFirst runs once
    // the first file is in, before it is acknowledged.
    std::vector<std::pair<std::string, std::string>> pull(const std::string& failName = "",
                                                          const std::function<void()>& afterFirst = {}) {
        // The client asks for one file per PULL_REP_REQ_. PULL_REP_END_ means there are no more
        // files, and anything other than PULL_REP_ACK_ fails the test.
        std::vector<std::pair<std::string, std::string>> received;
        Peer peer([&] {
            try {
                for (;;) {
                    clientSide_.sendType("PULL_REP_REQ_");
                    const std::string reply = clientSide_.receiveType();
                    if (reply == "PULL_REP_END_") return;
                    ASSERT_EQ(reply, "PULL_REP_ACK_");
                    const std::string name = clientSide_.receiveString();
                    if (name == failName) {
                        // The announced size is read, and exactly that many bytes are drained, so
                        // the next message starts where the server expects it.
                        const int32_t size = clientSide_.receiveScalar();
                        // The file's bytes are read and dropped.
                        for (size_t left = static_cast<size_t>(size); left > 0;) {
                            size_t got = 0;
                            clientSide_.receiveArrived(left, got);
                            ASSERT_GT(got, 0u);
                            left -= got;
                        }
                        clientSide_.sendString("ERROR");
                        clientSide_.sendType("FL_FAILED____");
                    } else {
                        const std::string target = clientDir_.file(name);
                        FileReceiver(clientSide_).receiveAnswered(target, 1);
                        received.emplace_back(name, TempDir::read(target));
                    }
                    if (afterFirst && received.size() == 1 && name != failName) afterFirst();
                    clientSide_.sendType("FL_ACKNOWLEDZ");
                }
            } catch (const ProtocolException& e) {
                ADD_FAILURE() << e.getFullText();
            }
        });
        // distributeFiles runs on this thread while the peer plays the client. Joining afterwards
        // makes sure received is complete before it is returned.
        EXPECT_EQ(filter().distributeFiles("10.0.0.1 (pc01)", serverSide_, conf_, store_), 0);
        peer.join();
        return received;
    }

    SocketPair pair_;
    std::unique_ptr<SocketHandle> server_;
    std::unique_ptr<SocketHandle> client_;
    Protocol serverSide_;
    Protocol clientSide_;
    TempDir clientDir_;
};

// The gzip file arrives byte for byte, so it is not unpacked or recompressed. Six entries are
// refused: two that climb above conf, an absolute path, a directory, an empty server name and an
// empty client name.
TEST_F(DistConversationTest, EachSafeFileIsSentAsItsRawBytes) {
    const std::string gzip = UlmaroTest::gzipped(std::string(5000, 'z'));
    writeConf("files/packed.gz", gzip);
    writeConf("secret", "no");
    setUp_.tree().write("outside", "no");
    configureDistFiles({{"agent.cfg", "agent.cfg"},
                        {"files/packed.gz", "packed.gz"},
                        {"../outside", "x"},
                        {"files/../../outside", "w"},
                        {conf_ + "secret", "y"},
                        {"files", "z"},
                        {"", "empty"},
                        {"agent.cfg", ""}});
    const auto received = pull();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (std::pair<std::string, std::string>{"agent.cfg", "configured"}));
    EXPECT_EQ(received[1].first, "packed.gz");
    EXPECT_EQ(received[1].second, gzip);
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::NO_DIST_FILE), 6);
}

TEST_F(DistConversationTest, AFailedSendEndsTheRequest) {
    writeConf("two.cfg", "2");
    writeConf("three.cfg", "3");
    configureDistFiles({{"agent.cfg", "one"}, {"two.cfg", "two"}, {"three.cfg", "three"}});
    // After "two" fails, "three" is never sent, and only "one" reaches the client.
    const auto received = pull("two");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "one");
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::TRANSFER_FAILED), 1);
}

// A broken filter file turns filtering off, but the configured files are still sent. The next pull
// reads the file again and sends alt-d's content under the client name agent.cfg.
TEST_F(DistConversationTest, ABadConfigFileSendsTheConfiguredFilesAndTheNextPullFilters) {
    configureDistFiles({{"agent.cfg", "agent.cfg"}});
    writeDistConfig("{ broken");
    EXPECT_EQ(pull(), (std::vector<std::pair<std::string, std::string>>{{"agent.cfg", "configured"}}));
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::TEXT), 1);
    alternatives({alternative("alt-d", R"("hostname": "pc01")")});
    EXPECT_EQ(pull(), (std::vector<std::pair<std::string, std::string>>{{"agent.cfg", "alt-d"}}));
}

TEST_F(DistConversationTest, APullGoesOnWhenTheCoreLetsGoOfTheReaderMeanwhile) {
    writeConf("two.cfg", "2");
    configureDistFiles({{"agent.cfg", "one"}, {"two.cfg", "two"}});
    // Under AddressSanitizer a reader reached without a handle of its own is
    // read after it was freed.
    const auto received = pull("", [this] { setUp_.releaseReader(); });
    EXPECT_EQ(received, (std::vector<std::pair<std::string, std::string>>{{"one", "configured"}, {"two", "2"}}));
}

// With an empty distreplace group, the first request is answered with PULL_REP_END_.
TEST_F(DistConversationTest, NoDistFilesAnswersTheFirstRequestWithTheEnd) {
    configureDistFiles({});
    EXPECT_TRUE(pull().empty());
}

}  // namespace
