/*
 * Exercises ClientInfoStore from end to end: hellos stored under a key made from the host name;
 * bad, deep or oversized hellos refused with a logged error; bounds on clients, bytes and new
 * hosts per address; loading a file member by member with a corrupt one set aside; writing through
 * a temporary file; expiry at the writer's cycle; the host of an address; and the writer's loop
 * and thread. Most tests use store_, the core's store. Others attach a fresh store to the setup's
 * protocol log and current clientinfo settings, starting empty under the bounds just configured.
 * FakeClock sets record times and measures pauses; FaultyFileSystem counts or fails file calls
 * while it lives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "ServerTestSupport.h"
#include "common/DateTime.h"
#include "common/JobInstance.h"
#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "logger/ProtocolMessages.h"
#include "network/ConnectionRegistry.h"
#include "common/ThreadInstance.h"
#include "platform/FileSystem.h"
#include "server/ClientInfoRecord.h"
#include "server/ClientInfoStore.h"
#include "server/Settings.h"
#include "server/DistInfo.h"
#include "server/JsonText.h"
#include "server/NewHostAllowance.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"
#include "support/ConfText.h"
#include "support/FaultyFileSystem.h"
#include "support/SmallStack.h"

using namespace Ulmaro;
using UlmaroTest::FakeClock;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::ServerSetUp;
using UlmaroTest::TempDir;

namespace {

class ClientInfoStoreTest : public ::testing::Test {
protected:
    ClientInfoStoreTest() : conf_(setUp_.directory("conf")), file_(conf_ + ClientInfoStore::kFileName) {}

    // Parses the current file under the file depth bound; a file that does not parse fails the
    // test and yields a null root.
    Json::Value writtenFile() const {
        Json::Value root;
        EXPECT_TRUE(JsonText::parse(TempDir::read(file_), root, true, JsonText::kFileDepth));
        return root;
    }

    FakeClock clock_;
    ServerSetUp setUp_;
    // The core's store, which logs to the core and reads its bounds there.
    ClientInfoStore& store_ = setUp_.core()->clientInfo();
    const std::string conf_;
    const std::string file_;
};

TEST_F(ClientInfoStoreTest, AHelloIsStoredUnderTheShortLowerCasedHostName) {
    struct Case {
        const char* hostname;
        const char* key;
    };
    const Case cases[] = {
        {"PC01.corp.example", "pc01"}, {"10.0.0.5", "10.0.0.5"}, {"fe80::1", "fe80::1"}, {"Pc02", "pc02"}};
    for (const Case& c : cases) {
        const std::string text = std::string("{\"hostname\":\"") + c.hostname +
                                 "\",\"ip\":\"10.1.1.1\",\"os\":\"Linux\",\"arch\":\"x86_64\",\"version\":5}";
        EXPECT_TRUE(store_.addClientInfo("peer-host", "10.9.9.9", text)) << c.hostname;
        const auto records = store_.records(true);
        ASSERT_EQ(records.count(c.key), 1u) << c.hostname;
        const ClientInfo& record = records.at(c.key);
        // For a hello, the record's hostname is the key itself, lower case included.
        EXPECT_EQ(record.hostname, c.key);
        EXPECT_EQ(record.os, "Linux");
        EXPECT_EQ(record.arch, "x86_64");
        EXPECT_EQ(record.ip, "10.1.1.1");
        // Numbers are taken as JsonCpp converts them.
        EXPECT_EQ(record.version, "5");
        EXPECT_EQ(record.peerHost, "peer-host");
        EXPECT_EQ(record.peerAddress, "10.9.9.9");
        // 1700000000 is the epoch in seconds that the fake clock starts at.
        EXPECT_EQ(record.epoch, "1700000000");
        EXPECT_EQ(record.date, DateTime(1700000000).toLocalString(false, true));
        // The client's object as the file holds it.
        Json::Value stored;
        Json::Value sent;
        ASSERT_TRUE(JsonText::parse(record.clientText, stored, false, JsonText::kHelloDepth));
        ASSERT_TRUE(JsonText::parse(text, sent, false, JsonText::kHelloDepth));
        EXPECT_EQ(stored, sent);
    }
    // Four hellos, four distinct keys.
    EXPECT_EQ(store_.records().size(), 4u);

    // A second hello of the same key replaces the first.
    EXPECT_TRUE(store_.addClientInfo("other", "10.9.9.8", R"({"hostname":"pc01","os":"AIX"})"));
    // Still four: pc01 is replaced whole, so every fact the new hello leaves out, such as arch,
    // goes empty.
    EXPECT_EQ(store_.records().size(), 4u);
    EXPECT_EQ(store_.records().at("pc01").os, "AIX");
    EXPECT_EQ(store_.records().at("pc01").arch, "");
}

TEST_F(ClientInfoStoreTest, ABadHelloIsRefusedAndNothingIsStored) {
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Texts that are no JSON, lack a hostname, hold a null, empty or non-text one or one empty
    // before its first dot, give os or version as an object or list, are not an object at all, or
    // nest 10000 levels deep inside the object or alone.
    const std::string cases[] = {
        "not json",
        "{}",
        R"({"hostname":null})",
        R"({"hostname":""})",
        R"({"hostname":".corp"})",
        R"({"hostname":{}})",
        R"({"hostname":"pc01","os":["x"]})",
        R"({"hostname":"pc01","version":{"major":1}})",
        R"(["hostname","pc01"])",
        R"("pc01")",
        "{\"hostname\":\"pc01\"," + deep + "}",
        deep,
    };
    // A running count: each refusal must add exactly one CLIENT_INFO_REFUSED error.
    int32_t refusals = 0;
    for (const std::string& text : cases) {
        // The 60-byte prefix keeps the messages for the 20000-byte deep texts short.
        EXPECT_FALSE(store_.addClientInfo("peer", "10.0.0.1", text)) << text.substr(0, 60);
        EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_REFUSED), ++refusals) << text.substr(0, 60);
    }
    EXPECT_TRUE(store_.records().empty());
    // The error names the peer host first and the peer address second.
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::CLIENT_INFO_REFUSED)[0], "peer");
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::CLIENT_INFO_REFUSED)[1], "10.0.0.1");

    // An empty text is refused without a message.
    EXPECT_FALSE(store_.addClientInfo("peer", "10.0.0.1", ""));
    // Still the same count after the empty text.
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_REFUSED), refusals);
}

// A hello whose outer object holds arrays nested to the given depth, every
// level counted.
std::string helloNested(size_t depth) {
    // depth counts the outer object as level one, so depth 3 gives {"hostname":"deep","x":[[]]};
    // depth must be at least 1, since depth - 1 is unsigned.
    return R"({"hostname":"deep","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// JSON from peers and files is read on a connection thread's stack to a
// bounded depth: a deeper text is refused (a file set aside) as any other
// that does not parse, and the server goes on.
TEST_F(ClientInfoStoreTest, HellosAndFilesNestedPastTheirBoundAreRefusedOnAConnectionStack) {
    // At the bound the hello is stored, one level more is refused, and 100000 levels are refused
    // with the stack intact.
    const size_t bound = JsonText::kHelloDepth;
    // Puts the hello under "client" of member "deep", next to a server part naming the peer.
    const auto fileHolding = [](const std::string& hello) {
        return R"({"deep":{"server":{"hostname":"peer"},"client":)" + hello + "}}";
    };
    // The whole body runs on a connection thread's stack; the check passes only when
    // runOnConnectionStack returns true.
    EXPECT_TRUE(UlmaroTest::runOnConnectionStack([&] {
        struct Case {
            size_t depth;
            bool stored;
        };
        for (const Case& c : {Case{bound, true}, Case{bound + 1, false}, Case{100000, false}}) {
            // Counts are taken before each case and compared as differences, since the setup's log
            // is shared across cases.
            const int32_t refusals = setUp_.errors(ProtocolMessages::CLIENT_INFO_REFUSED);
            // A fresh store per case, so earlier records do not add to the sizes checked.
            ClientInfoStore store;
            store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
            EXPECT_EQ(store.addClientInfo("peer", "10.0.0.1", helloNested(c.depth)), c.stored) << c.depth;
            EXPECT_EQ(store.records().size(), c.stored ? 1u : 0u) << c.depth;
            EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_REFUSED), refusals + (c.stored ? 0 : 1)) << c.depth;

            // The file holds a hello two levels down.
            const int32_t setAside = setUp_.errors(ProtocolMessages::CLIENT_INFO_SET_ASIDE);
            ClientInfoStore loaded;
            loaded.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
            // The same depth read from a file: a file too deep is refused whole and set aside,
            // which logs CLIENT_INFO_SET_ASIDE once.
            EXPECT_EQ(loaded.parseClientInfoJson(setUp_.tree().write("conf/deep.json", fileHolding(helloNested(c.depth)))),
                      c.stored)
                << c.depth;
            EXPECT_EQ(loaded.records().size(), c.stored ? 1u : 0u) << c.depth;
            EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_SET_ASIDE), setAside + (c.stored ? 0 : 1)) << c.depth;
        }
    }));
}

TEST_F(ClientInfoStoreTest, TheWrittenFileIsParsedBackIntoTheSameRecords) {
    ASSERT_TRUE(store_.addClientInfo(
        "pc01", "10.0.0.1",
        R"({"hostname":"PC01.corp","ip":"10.0.0.1","os":"Linux","arch":"x86_64","version":"9.1",)"
        R"("jobs":["a","b"],"patches":[],"extra":{"kept":true}})"));
    // A hello whose hostname is an address.
    ASSERT_TRUE(store_.addClientInfo("10.0.0.2", "10.0.0.2", R"({"hostname":"10.0.0.2","os":"AIX"})"));
    ASSERT_EQ(store_.writeFile(conf_), 0);

    const Json::Value root = writtenFile();
    ASSERT_TRUE(root.isObject());
    // Members are named after the client's own text.
    EXPECT_EQ(root.getMemberNames(), (std::vector<std::string>{"10.0.0.2", "PC01.corp"}));
    const Json::Value& entry = root["PC01.corp"];
    EXPECT_EQ(entry["client"]["extra"]["kept"].asBool(), true);
    EXPECT_EQ(entry["client"]["jobs"][1].asString(), "b");
    // The server part records the peer name and address passed to addClientInfo and the time of
    // the hello.
    EXPECT_EQ(entry["server"]["hostname"].asString(), "pc01");
    EXPECT_EQ(entry["server"]["ip"].asString(), "10.0.0.1");
    EXPECT_EQ(entry["server"]["epoch"].asString(), "1700000000");
    EXPECT_EQ(entry["server"]["date"].asString(), DateTime(1700000000).toLocalString(false, true));
    // A completed write leaves no temporary file next to the real one.
    EXPECT_FALSE(std::filesystem::exists(conf_ + ClientInfoStore::kTempFileName));

    // An unattached store, which reads the file without the core's bounds or log.
    ClientInfoStore loaded;
    EXPECT_TRUE(loaded.parseClientInfoJson(file_));
    const auto records = loaded.records(true);
    ASSERT_EQ(records.size(), 2u);
    const ClientInfo& pc01 = records.at("pc01");
    // Cut at its first dot but not lower-cased: the key is.
    EXPECT_EQ(pc01.hostname, "PC01");
    EXPECT_EQ(pc01.os, "Linux");
    EXPECT_EQ(pc01.version, "9.1");
    // peerHost comes back from the server part's hostname.
    EXPECT_EQ(pc01.peerHost, "pc01");
    EXPECT_EQ(pc01.peerAddress, "10.0.0.1");
    EXPECT_EQ(pc01.epoch, "1700000000");
    Json::Value client;
    ASSERT_TRUE(JsonText::parse(pc01.clientText, client, false, JsonText::kHelloDepth));
    EXPECT_EQ(client["hostname"].asString(), "PC01");
    EXPECT_EQ(client["jobs"].size(), 2u);
    // An empty list survives the round trip as a list.
    EXPECT_TRUE(client["patches"].isArray());
    EXPECT_EQ(records.at("10.0.0.2").hostname, "10.0.0.2");

    // The reloaded records write the same members again.
    ASSERT_EQ(loaded.writeFile(conf_), 0);
    // The second write names pc01's member "PC01", the hostname its loaded client text holds.
    EXPECT_EQ(writtenFile().getMemberNames(), (std::vector<std::string>{"10.0.0.2", "PC01"}));
}

TEST_F(ClientInfoStoreTest, TheCycleWritesWhatStyledWriterWritesForTheWholeTable) {
    // Names that order differently bytewise and by letter case, prefixes,
    // bytes above 0x7F, escapes, two records with one name (the later
    // key's stays), short and long arrays, a reloaded record.
    const char* const hellos[] = {
        R"({"hostname":"pc01","jobs":["a"]})",
        R"({"hostname":"PC02.corp","os":"Linux","jobs":[],"patches":["p1","p2","p3","p4","p5","p6","p7","p8","p9"]})",
        R"({"hostname":"pc0","extra":{"n":[1,2.5,true,null]},"version":"9.\"2\""})",
        "{\"hostname\":\"h\u00e9te\",\"ip\":\"\xc3\xa9\"}",
        R"({"hostname":"Zeta","long":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
        R"({"hostname":"10.0.0.9"})",
    };
    // Each hello comes from its own peer name and address, so the server parts differ too.
    int n = 0;
    for (const char* hello : hellos) {
        ASSERT_TRUE(store_.addClientInfo("peer" + std::to_string(n), "10.0.0." + std::to_string(n), hello)) << hello;
        ++n;
    }
    // Both of the file's members name host "same"; they are loaded into a store that already holds
    // the six hellos.
    setUp_.tree().write("conf/old.json", R"({"SAME": {"client": {"hostname": "same"}}, "same2": {"client": {"hostname": "same"}}})");
    ASSERT_TRUE(store_.parseClientInfoJson(conf_ + "old.json"));
    Json::Value root;
    // The reference: every held record converted, in records(true)'s order, into one root that
    // StyledWriter then writes whole.
    for (const auto& [key, record] : store_.records(true)) {
        ASSERT_EQ(store_.clientInfoToJson(record, root), 0);
    }
    ASSERT_EQ(store_.writeFile(conf_), 0);
    EXPECT_EQ(TempDir::read(file_), Json::StyledWriter().write(root));
}

// Letters and digits drawn at random: a text that packs to about two
// thirds of its length, as a hostile client's would.
std::string randomText(size_t length, uint32_t seed) {
    // Thirty-six symbols, picked by the generator's output modulo 36; the fixed seed gives the
    // same text on every run.
    static const char kSymbols[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 random(seed);
    std::string text;
    for (size_t n = 0; n < length; ++n) text += kSymbols[random() % 36];
    return text;
}

// The file as StyledWriter writes the hellos given, each under its
// "hostname", with the server's facts the store recorded.
std::string expectedFile(ClientInfoStore& store, const std::vector<std::string>& hellos) {
    // Server facts come from the store's records, found through ClientInfo::keyOf of the name, so
    // every hello given must have been stored; a later hello of the same name replaces an earlier
    // one in root.
    const std::map<std::string, ClientInfo> records = store.records();
    Json::Value root(Json::objectValue);
    for (const std::string& hello : hellos) {
        Json::Value client;
        EXPECT_TRUE(JsonText::parse(hello, client, false, JsonText::kHelloDepth)) << hello;
        // escapeTexts is applied to the client part so it can be compared with the written file.
        JsonText::escapeTexts(client);
        const std::string name = client["hostname"].asString();
        const ClientInfo& facts = records.at(ClientInfo::keyOf(name));
        Json::Value& entry = root[name];
        entry["client"] = client;
        entry["server"]["hostname"] = facts.peerHost;
        entry["server"]["ip"] = facts.peerAddress;
        entry["server"]["epoch"] = facts.epoch;
        entry["server"]["date"] = facts.date;
    }
    return Json::StyledWriter().write(root);
}

TEST_F(ClientInfoStoreTest, LongFactsAreHeldOnlyInTheMemberAndComeBackWhole) {
    struct Case {
        const char* what;
        std::string os;
        std::string arch;
        std::string ip;
        std::string version;
    };
    // The long cases reach 16 KiB in one fact or 4 KiB in each of the four; the last one carries
    // JSON escapes inside the texts.
    const Case cases[] = {
        {"short facts", "Windows Server 2019", "x64", "10.20.30.40", "7.0.1"},
        {"a long os", randomText(16 * 1024, 1), "x64", "10.20.30.41", "7.0.1"},
        {"a long ip", "Linux", "x64", randomText(8 * 1024, 2), "7.0.1"},
        {"all long", randomText(4 * 1024, 3), randomText(4 * 1024, 4), randomText(4 * 1024, 5),
         randomText(4 * 1024, 6)},
        {"escapes and unicode", "\\\"q\\\" \\u00e9\\u4e2d " + randomText(300, 7), "a\\\\b", "10.0.0.9",
         "1\\n" + randomText(100, 8)},
    };
    std::vector<std::string> hellos;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string host = "host" + std::to_string(n);
        const std::string hello = "{\"hostname\":\"" + host + "\",\"os\":\"" + c.os + "\",\"arch\":\"" + c.arch +
                                  "\",\"ip\":\"" + c.ip + "\",\"version\":\"" + c.version + "\",\"jobs\":[\"a\"]}";
        Json::Value client;
        ASSERT_TRUE(JsonText::parse(hello, client, false, JsonText::kHelloDepth));
        // What the record holds, and what the store gives back of it.
        ClientInfo sent;
        // The expected facts, read from the parsed client with scalarMember, with hostname and
        // epoch set by hand.
        sent.hostname = host;
        JsonText::scalarMember(client, "os", sent.os);
        JsonText::scalarMember(client, "arch", sent.arch);
        JsonText::scalarMember(client, "ip", sent.ip);
        JsonText::scalarMember(client, "version", sent.version);
        sent.epoch = "1700000000";
        ClientInfo copy = sent;
        // make gets a copy, so sent stays whole for the comparisons below.
        const auto record = ClientInfoRecord::make(std::move(copy), Json::Value(client), "10.0.0.1");
        // A record may hold at most half again the hello's size plus 1024 bytes: the 16,475-byte
        // hello of "a long os" allows 25,736.
        EXPECT_LE(static_cast<double>(record->heldBytes()), 1.5 * static_cast<double>(hello.size()) + 1024);
        const ClientInfo back = record->facts();
        EXPECT_EQ(back.os, sent.os);
        EXPECT_EQ(back.arch, sent.arch);
        EXPECT_EQ(back.ip, sent.ip);
        EXPECT_EQ(back.version, sent.version);

        // The same hello goes through the store from its own peer and 10.0.1.n address.
        ASSERT_TRUE(store_.addClientInfo("peer" + std::to_string(n), "10.0.1." + std::to_string(n), hello));
        const ClientInfo stored = store_.records().at(host);
        EXPECT_EQ(stored.os, sent.os);
        EXPECT_EQ(stored.ip, sent.ip);
        // A DistInfo with filtering on and clientHost set is matched to that host's record, and
        // clientInfo is filled from it.
        DistInfo d;
        d.filteringEnabled = true;
        d.clientHost = host;
        store_.parseClientInfo(d);
        ASSERT_TRUE(d.clientInfoFound);
        EXPECT_EQ(d.clientInfo.os, sent.os);
        EXPECT_EQ(d.clientInfo.version, sent.version);
        hellos.push_back(hello);
        ++n;
    }
    // A host found by the ip it reported, which is short.
    DistInfo byIp;
    byIp.filteringEnabled = true;
    byIp.clientAddress = "10.0.0.9";
    store_.parseClientInfo(byIp);
    ASSERT_TRUE(byIp.clientInfoFound);
    EXPECT_EQ(byIp.clientInfo.hostname, "host4");
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // The file holds each hello's client part whole, long facts included.
    EXPECT_EQ(TempDir::read(file_), expectedFile(store_, hellos));
}

TEST(ClientInfoRecordTest, ARecordMadeAgainIsTheOneMadeFromTheTextWithTheNewServerFacts) {
    const std::string clients[] = {
        R"({"hostname":"pc01","jobs":["a","b"],"patches":[]})",
        R"({"hostname":"PC02.corp","extra":{"n":[1,2.5,true,null],"o":{}},"version":"9.\"2\""})",
        // The server part found by its place, whatever the name or the client hold.
        R"({"hostname":"x\"client\" : {}","client":{},"server":{"epoch":"1"}})",
        "{\"hostname\":\"h\\u00e9te\",\"os\":\"" + std::string(200, 'o') + "\"}",
    };
    for (const std::string& text : clients) {
        SCOPED_TRACE(text);
        Json::Value client;
        ASSERT_TRUE(JsonText::parse(text, client, false, JsonText::kHelloDepth));
        ClientInfo first;
        first.hostname = "h";
        first.peerHost = "peer-a";
        first.peerAddress = "10.0.0.1";
        first.epoch = "1700000000";
        first.date = "2023-11-14 22:13:20 +0000";
        // Passing the text's digest makes this a record made from a hello, which is what again can
        // remake.
        const ClientInfoRecord::Digest digest = ClientInfoRecord::digestOf(text);
        const auto last = ClientInfoRecord::make(ClientInfo(first), Json::Value(client), "10.0.0.1", &digest);
        ASSERT_TRUE(last->fromHello);
        ClientInfo server;
        // Quotes in the new peer name must come out in the remade text just as make renders them.
        server.peerHost = "peer-b.with \"quotes\"";
        server.peerAddress = "10.0.0.2";
        server.epoch = "1700000060";
        server.date = "2023-11-14 22:14:20 +0000";
        const auto again = ClientInfoRecord::again(*last, server, "10.0.0.2");
        ASSERT_NE(again, nullptr);
        // The reference is the same client made from scratch, with first's facts under the new
        // server facts.
        ClientInfo expectedFacts = first;
        expectedFacts.peerHost = server.peerHost;
        expectedFacts.peerAddress = server.peerAddress;
        expectedFacts.epoch = server.epoch;
        expectedFacts.date = server.date;
        const auto expected = ClientInfoRecord::make(ClientInfo(expectedFacts), Json::Value(client), "10.0.0.2");
        std::string againText;
        std::string expectedText;
        ASSERT_TRUE(again->memberText(againText));
        ASSERT_TRUE(expected->memberText(expectedText));
        EXPECT_EQ(againText, expectedText);
        EXPECT_EQ(again->memberSize(), expectedText.size());
        EXPECT_EQ(again->epoch, server.epoch);
        EXPECT_EQ(again->source, "10.0.0.2");
        EXPECT_EQ(again->facts().os, expected->facts().os);
        EXPECT_EQ(again->cost, expected->cost);
        // The remade record is a record of its own, with a new serial.
        EXPECT_NE(again->serial, last->serial);
        // Only a record made from a hello is made again so.
        EXPECT_EQ(ClientInfoRecord::again(*expected, server, "10.0.0.2"), nullptr);
    }
}

TEST_F(ClientInfoStoreTest, AHelloSaidAgainIsWrittenWithItsNewTimeAndPeer) {
    const std::string same = R"({"hostname":"PC01.corp","os":"Linux","jobs":["a","b"]})";
    const std::string escaped = "{\"hostname\":\"pc02\",\"os\":\"\xff\"}";
    ASSERT_TRUE(store_.addClientInfo("peer-a", "10.0.0.1", same));
    ASSERT_TRUE(store_.addClientInfo("peer-a", "10.0.0.1", escaped));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    const std::string before = TempDir::read(file_);
    // Again, the same texts a minute later: from the same address through
    // another peer, and from another address.
    clock_.advance(60 * 1000);
    std::string helloHost;
    // helloHost receives the hostname as the client sent it, "PC01.corp", not the key.
    ASSERT_TRUE(store_.addClientInfo("peer-b", "10.0.0.1", same, std::string(), &helloHost));
    EXPECT_EQ(helloHost, "PC01.corp");
    EXPECT_EQ(store_.hostAt("10.0.0.1"), std::nullopt);
    ASSERT_TRUE(store_.addClientInfo("peer-c", "10.0.0.3", escaped));
    EXPECT_EQ(store_.hostAt("10.0.0.1"), "PC01.corp");
    const std::map<std::string, ClientInfo> records = store_.records();
    EXPECT_EQ(records.at("pc01").peerHost, "peer-b");
    // The epoch is the clock's time in whole seconds, one minute after the first hellos.
    EXPECT_EQ(records.at("pc01").epoch, std::to_string(clock_.realtimeMilliseconds() / 1000));
    EXPECT_EQ(records.at("pc01").os, "Linux");
    EXPECT_EQ(records.at("pc02").peerAddress, "10.0.0.3");
    ASSERT_EQ(store_.writeFile(conf_), 0);
    const std::string after = TempDir::read(file_);
    // The same texts give a new file, since peer and time are part of each member.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, expectedFile(store_, {same, escaped}));
    // A changed text is read in full again.
    const std::string changed = R"({"hostname":"PC01.corp","os":"Linux 6","jobs":["a"]})";
    // A changed text is read in full, and its member is written from it.
    ASSERT_TRUE(store_.addClientInfo("peer-b", "10.0.0.1", changed));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    EXPECT_EQ(TempDir::read(file_), expectedFile(store_, {changed, escaped}));
}

TEST_F(ClientInfoStoreTest, OnlyTheWritersOwnUnchangedFileIsNotReadBack) {
    ASSERT_TRUE(store_.addClientInfo("pc01", "10.0.0.1", R"({"hostname":"pc01"})"));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    {
        // While faults lives it counts file calls: this write must not Read the file the store
        // wrote and left unchanged.
        FaultyFileSystem faults;
        ASSERT_EQ(store_.writeFile(conf_), 0);
        // Its own file, unchanged: written, not read.
        EXPECT_EQ(faults.count(FileCall::Read, ClientInfoStore::kFileName), 0);
    }
    // A file changed behind its back is checked again, and set aside when corrupt.
    setUp_.tree().write("conf/ulmaro_client_info.json", "{ broken");
    // The write finds the file changed, moves the corrupt one to ".invalid", writes its own and
    // still returns 0.
    ASSERT_EQ(store_.writeFile(conf_), 0);
    EXPECT_EQ(TempDir::read(file_ + ".invalid"), "{ broken");
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_SET_ASIDE), 1);
    // Another writer's file is read.
    ClientInfoStore other;
    {
        FaultyFileSystem faults;
        // other has written nothing, so the file in place is not its own and must be read.
        ASSERT_EQ(other.writeFile(conf_), 0);
        EXPECT_GT(faults.count(FileCall::Read, ClientInfoStore::kFileName), 0);
    }
}

TEST_F(ClientInfoStoreTest, AnEmptyTableWritesAnEmptyObjectAndAnOlderNullStillLoads) {
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // An empty table writes an empty object and a newline.
    EXPECT_EQ(TempDir::read(file_), "{}\n");
    // A null root is written the same way.
    EXPECT_EQ(store_.createJsonFile(conf_, Json::Value()), 0);
    EXPECT_EQ(TempDir::read(file_), "{}\n");
    EXPECT_TRUE(store_.parseClientInfoJson(file_));
    EXPECT_TRUE(store_.records().empty());
    // What earlier versions wrote for an empty table.
    setUp_.tree().write("conf/null.json", "null\n");
    // A file holding null loads as an empty table and is not set aside.
    EXPECT_TRUE(store_.parseClientInfoJson(conf_ + "null.json"));
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_SET_ASIDE), 0);
}

TEST_F(ClientInfoStoreTest, EveryHostNameComesBackFromTheFileAsItWasStored) {
    // Raw bytes in the JSON text; "\\u0000" is a NUL in the name.
    const std::string names[] = {
        "PC\xe9",       "PC\xea",          "bad\xc3(",     "cut\xe2\x82",     "over\xc0\xaf",
        "sur\xed\xa0\x80", "nul\\u0000a",     "nul\\u0000b",   "h\xc3\xb4te",     "back\\\\slash",
        "emoji\xf0\x9f\x98\x80",
    };
    // Every hello also carries os "o" followed by byte 0xff, which must come back unchanged after
    // the reload.
    for (const std::string& name : names) {
        ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.1", "{\"hostname\":\"" + name + "\",\"os\":\"o\xff\"}"))
            << name;
    }
    // Eleven names give eleven records: no two fold into one key.
    const auto stored = store_.records();
    // Each name its own host.
    ASSERT_EQ(stored.size(), std::size(names));
    ASSERT_EQ(store_.writeFile(conf_), 0);

    ClientInfoStore loaded;
    ASSERT_TRUE(loaded.parseClientInfoJson(file_));
    const auto reloaded = loaded.records();
    ASSERT_EQ(reloaded.size(), stored.size());
    // Keys and os values are compared one by one between the stored and the reloaded tables.
    for (const auto& [key, record] : stored) {
        ASSERT_EQ(reloaded.count(key), 1u) << key;
        EXPECT_EQ(reloaded.at(key).os, record.os) << key;
    }
    // Valid UTF-8 stays as it is.
    EXPECT_EQ(reloaded.count("h\xc3\xb4te"), 1u);
    // The hello's JSON escape for a backslash becomes a single backslash in the key.
    EXPECT_EQ(reloaded.count("back\\slash"), 1u);
    // The next hellos find their hosts.
    for (const std::string& name : names) {
        // After the reload each name's hello lands on its loaded record, so the count does not
        // grow.
        ASSERT_TRUE(loaded.addClientInfo("peer", "10.0.0.1", "{\"hostname\":\"" + name + "\"}")) << name;
    }
    EXPECT_EQ(loaded.records().size(), stored.size());
}

TEST_F(ClientInfoStoreTest, AHostThatAFileHeldInAnotherFormIsNotAddedTwice) {
    // "PC\xe9" and "a\0b" as earlier versions wrote them, and "Q\xe9" as
    // an editor may leave it.
    setUp_.tree().write("conf/old.json", "{\"PC\\ufffd\": {\"client\": {\"hostname\": \"PC\\ufffd\"}},"
                                         " \"a\": {\"client\": {\"hostname\": \"a\"}},"
                                         " \"Q\xe9\": {\"client\": {\"hostname\": \"Q\xe9\"}}}");
    // The three members load as three records.
    ASSERT_TRUE(store_.parseClientInfoJson(conf_ + "old.json"));
    ASSERT_EQ(store_.records().size(), 3u);
    ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.1", "{\"hostname\":\"PC\xe9\"}"));
    ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.2", R"({"hostname":"a\u0000b"})"));
    ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.3", "{\"hostname\":\"Q\xe9\"}"));
    const auto records = store_.records();
    // Each hello joins the record its name was loaded under, so the count stays at three.
    ASSERT_EQ(records.size(), 3u);
    // The keys spell the raw byte and the NUL as backslash-x escapes, in lower case: the hello
    // "PC\xe9" is keyed by the six plain characters pc\xe9.
    EXPECT_EQ(records.count("pc\\xe9"), 1u);
    EXPECT_EQ(records.count("a\\x00b"), 1u);
    EXPECT_EQ(records.count("q\\xe9"), 1u);
}

TEST_F(ClientInfoStoreTest, ALoadKeepsTheFirstOfTwoMembersAndKeysAlreadyPresent) {
    ASSERT_TRUE(store_.addClientInfo("h", "10.0.0.9", R"({"hostname":"pc03","os":"present"})"));
    // The metric counts one record after one hello.
    EXPECT_EQ(setUp_.core()->metrics().clientInfoRecords().value(), 1);
    setUp_.tree().write("conf/clients.json", R"({
        "PC01.a": {"client": {"hostname": "PC01.a", "os": "first"}, "server": {"hostname": "x.corp", "ip": "1.1.1.1"}},
        "pc01.b": {"client": {"hostname": "pc01.b", "os": "second"}},
        "pc03": {"client": {"hostname": "pc03", "os": "loaded"}}
    })");
    // The file's "PC01.a" and "pc01.b" both key to pc01, and pc03 is already held.
    EXPECT_TRUE(store_.parseClientInfoJson(conf_ + "clients.json"));
    const auto records = store_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(setUp_.core()->metrics().clientInfoRecords().value(), 2) << "the records held, not the members read";
    // Of two members with one key, the first in the file wins.
    EXPECT_EQ(records.at("pc01").os, "first");
    // The server part's "x.corp" is cut at its first dot for peerHost.
    EXPECT_EQ(records.at("pc01").peerHost, "x");
    // A key already held keeps its record: the earlier hello beats the file.
    EXPECT_EQ(records.at("pc03").os, "present");
}

TEST_F(ClientInfoStoreTest, MembersOfTheWrongShapeAreSkippedWithoutAnException) {
    struct Case {
        const char* content;
        bool result;
        std::vector<std::string> keys;
    };
    // A member that is no object, or has an empty name, gives no record; members with parts of the
    // wrong type still give records keyed pc01 and pc02; a top-level array or text fails the whole
    // load.
    const Case cases[] = {
        {R"({"pc01":"x"})", true, {}},
        {R"({"pc01":{"client":{"hostname":"pc01","jobs":5,"os":"Linux"}}})", true, {"pc01"}},
        {R"({"pc01":{"client":"x","server":[1]}, "pc02":{"client":{"hostname":{"a":1},"patches":[[1]]}}})", true,
         {"pc01", "pc02"}},
        {R"({"":{"client":{}}})", true, {}},
        {"[1,2]", false, {}},
        {"\"text\"", false, {}},
    };
    for (const Case& c : cases) {
        ClientInfoStore store;
        store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
        const std::string path = setUp_.tree().write("conf/shape.json", c.content);
        EXPECT_EQ(store.parseClientInfoJson(path), c.result) << c.content;
        std::vector<std::string> keys;
        for (const auto& [key, record] : store.records()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.content;
        // A record that lost a part still rebuilds a usable client text.
        for (const auto& [key, record] : store.records(true)) {
            // Every record kept must still convert, whatever part it lost.
            Json::Value root;
            EXPECT_EQ(store.clientInfoToJson(record, root), 0) << c.content;
        }
    }
    // A default-constructed store holds nothing.
    EXPECT_EQ(ClientInfoStore().records().size(), 0u);
    ClientInfoStore store;
    store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
    store.parseClientInfoJson(setUp_.tree().write("conf/jobs.json", cases[1].content));
    // A list of the wrong type does not cost the record its other facts.
    EXPECT_EQ(store.records().at("pc01").os, "Linux");
}

// A loaded record's lists are texts, whatever scalars the file held, and a
// list of texts comes through as it was.
TEST_F(ClientInfoStoreTest, ALoadedRecordsListsAreTexts) {
    struct Case {
        const char* jobs;
        const char* rebuilt;
    };
    // Scalars become their text and null the empty text, so [1,true,null,"c",2.5] gives
    // ["1","true","","c","2.5"]; a value that is not a list of scalars gives an empty list.
    const Case cases[] = {
        {R"(["a","b"])", R"(["a","b"])"},
        {R"([1,true,null,"c",2.5])", R"(["1","true","","c","2.5"])"},
        {R"([])", R"([])"},
        {R"(null)", R"([])"},
        {R"("a")", R"([])"},
        {R"(["a",["b"]])", R"([])"},
    };
    for (const Case& c : cases) {
        ClientInfoStore store;
        store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
        // jobs and patches get the same value, and both are checked.
        const std::string content = std::string(R"({"pc01":{"client":{"hostname":"pc01","jobs":)") + c.jobs +
                                    R"(,"patches":)" + c.jobs + "}}}";
        ASSERT_TRUE(store.parseClientInfoJson(setUp_.tree().write("conf/lists.json", content))) << c.jobs;
        const auto records = store.records(true);
        ASSERT_EQ(records.size(), 1u) << c.jobs;
        Json::Value root;
        ASSERT_EQ(store.clientInfoToJson(records.begin()->second, root), 0) << c.jobs;
        Json::Value expected;
        ASSERT_TRUE(Json::Reader().parse(c.rebuilt, expected));
        EXPECT_EQ(root["pc01"]["client"]["jobs"], expected) << c.jobs;
        EXPECT_EQ(root["pc01"]["client"]["patches"], expected) << c.jobs;
    }
}

// The file is read a member at a time; what it gives must be what the whole
// document parsed at once gave, for the plain shape and every other.
TEST_F(ClientInfoStoreTest, AFileReadMemberByMemberGivesWhatTheWholeDocumentGave) {
    struct Case {
        const char* name;
        std::string content;
        bool result;
        // key=os of every record loaded.
        std::vector<std::string> records;
    };
    // One member in a spaced layout, with the client's hostname equal to the member's name.
    const auto member = [](const std::string& name, const std::string& os) {
        return "\"" + name + "\" : {\"client\" : {\"hostname\" : \"" + name + "\", \"os\" : \"" + os + "\"}}";
    };
    // Members across the blocks the file is read in, which grow while reads fill them.
    Case large{"members across several read blocks", "{", true, {}};
    // 3000 members with os texts of 600 to 696 bytes make a file of over two million bytes.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "pc" + std::to_string(10000 + i);
        // i % 97 sets the length and i % 26 the letter, so neighbouring members differ.
        const std::string os = std::string(static_cast<size_t>(600 + i % 97), static_cast<char>('a' + i % 26));
        large.content += (i == 0 ? "" : ",\n") + member(name, os);
        large.records.push_back(name + "=" + os);
    }
    large.content += "}";
    std::string many;
    std::vector<std::string> manyRecords;
    // pc000 to pc299, zero-padded so that their bytewise order is the file's order.
    for (int n = 0; n < 300; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "pc%03d", n);
        many += std::string(n == 0 ? "" : ",\n") + member(name, "os" + std::to_string(n));
        // pc000's expected os is "last": of two members with the same name the later wins, unlike
        // two different names that share a key, where the first wins.
        manyRecords.push_back(std::string(name) + "=" + (n == 0 ? "last" : "os" + std::to_string(n)));
    }
    const Case cases[] = {
        {"plain", "{\n" + member("pc01", "a") + ",\n" + member("pc02", "b") + "\n}\n", true, {"pc01=a", "pc02=b"}},
        {"comments between and inside members",
         "// written by hand\n{ /* first */ " + member("pc01", "a") +
             " , // next\n \"pc02\" : {\"client\" : /* the client */ {\"hostname\" : \"pc02\", \"os\" : \"b\"}} }",
         true, {"pc01=a", "pc02=b"}},
        {"the later of two members of one name", "{" + member("pc01", "a") + "," + member("pc01", "b") + "}", true,
         {"pc01=b"}},
        {"braces, quotes and slashes inside texts",
         R"({"pc01" : {"client" : {"hostname" : "pc01", "os" : "{[\"/*x*/\\\"}]"}}})", true, {"pc01={[\"/*x*/\\\"}]"}},
        {"an escaped name", R"({"pc\u0030\u0031" : {"client" : {"hostname" : "pc01", "os" : "a"}}})", true,
         {"pc01=a"}},
        {"a member that is no object", "{" + member("pc01", "a") + ", \"pc02\" : 5}", true, {"pc01=a"}},
        {"a trailing comma", "{" + member("pc01", "a") + ",}", true, {"pc01=a"}},
        {"text after the object", "{" + member("pc01", "a") + "} tail", true, {"pc01=a"}},
        {"empty", "{}", true, {}},
        {"cut short after a whole member", "{" + member("pc01", "a") + "," + member("pc02", "b"), false, {}},
        {"a bad value after a good member", "{" + member("pc01", "a") + ", \"pc02\" : {\"client\" : {\"os\" : x}}}",
         false, {}},
        large,
        // Members are parsed on several threads: many of them, in the file's order.
        {"many members, the first again last", "{" + many + "," + member("pc000", "last") + "}", true, manyRecords},
        {"a bad value after many good members", "{" + many + ", \"pc999\" : {\"client\" : x}}", false, {}},
    };
    // Each case gets a fresh store.
    for (const Case& c : cases) {
        ClientInfoStore store;
        store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
        const std::string path = setUp_.tree().write("conf/members.json", c.content);
        EXPECT_EQ(store.parseClientInfoJson(path), c.result) << c.name;
        std::vector<std::string> records;
        for (const auto& [key, record] : store.records()) records.push_back(key + "=" + record.os);
        EXPECT_EQ(records, c.records) << c.name;
        // A file that is not read is set aside whole, nothing of it kept.
        EXPECT_EQ(std::filesystem::exists(path), c.result) << c.name;
        // Removes the set-aside copy before the next case writes the same path.
        std::filesystem::remove(path + ".invalid");
    }
}

TEST_F(ClientInfoStoreTest, ACorruptFileIsSetAsideAndTheTableStartsEmpty) {
    setUp_.tree().write("conf/ulmaro_client_info.json", "{\"pc01\": {");
    // An older ".invalid" is already there and gets replaced.
    setUp_.tree().write("conf/ulmaro_client_info.json.invalid", "an older one");
    EXPECT_FALSE(store_.parseClientInfoJson(file_));
    EXPECT_TRUE(store_.records().empty());
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(TempDir::read(file_ + ".invalid"), "{\"pc01\": {");
    // The error names the file and the path it was moved to.
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::CLIENT_INFO_SET_ASIDE),
              (std::vector<std::string>{file_, file_ + ".invalid"}));

    // The next file holds the clients greeted since.
    ASSERT_TRUE(store_.addClientInfo("pc05", "10.0.0.5", R"({"hostname":"pc05"})"));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // The new file holds pc05 alone, nothing of the corrupt one.
    EXPECT_EQ(writtenFile().getMemberNames(), std::vector<std::string>{"pc05"});

    // A file that cannot be moved aside still leaves the table empty.
    FaultyFileSystem faults;
    // From here on every rename fails with EACCES.
    faults.fail(FileCall::Rename, EACCES);
    setUp_.tree().write("conf/broken.json", "]");
    ClientInfoStore other;
    EXPECT_FALSE(other.parseClientInfoJson(conf_ + "broken.json"));
    EXPECT_TRUE(other.records().empty());
    // Still one: the failed move adds no further CLIENT_INFO_SET_ASIDE error.
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_SET_ASIDE), 1);
}

TEST_F(ClientInfoStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(store_.addClientInfo("pc01", "10.0.0.1", R"({"hostname":"pc01"})"));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    const std::string good = TempDir::read(file_);
    ASSERT_TRUE(store_.addClientInfo("pc02", "10.0.0.2", R"({"hostname":"pc02"})"));

    // Each step of the write, in turn, fails with EIO on the temporary file; each time writeFile
    // returns -1, the file keeps pc01 alone, and no temporary file is left.
    for (const FileCall call : {FileCall::Write, FileCall::Sync, FileCall::Close, FileCall::Rename}) {
        FaultyFileSystem faults;
        faults.fail(call, EIO, "ulmaro_client_info_temp");
        EXPECT_EQ(store_.writeFile(conf_), -1) << static_cast<int>(call);
        EXPECT_EQ(TempDir::read(file_), good);
        EXPECT_FALSE(std::filesystem::exists(conf_ + ClientInfoStore::kTempFileName)) << static_cast<int>(call);
    }
    // No configuration directory: nothing written.
    EXPECT_EQ(store_.createJsonFile("", Json::Value()), -1);

    // The next cycle writes both.
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // Once the faults are gone, the pending pc02 is written too.
    EXPECT_EQ(writtenFile().getMemberNames(), (std::vector<std::string>{"pc01", "pc02"}));
    // The old file that was kept was never taken for corrupt.
    EXPECT_FALSE(std::filesystem::exists(file_ + ".invalid"));
}

// The store's bounds as configured: "Ulmaro.clientinfo" entries.
std::string bounds(const std::string& entries) { return UlmaroTest::confGroup("clientinfo", entries); }

// Pads os with 'x' so the text is exactly size bytes: helloOf("pc01", 100) has a 25-byte head and
// a 2-byte tail, so 73 x. A size no larger than head plus tail, 0 included, gives the hello
// unpadded.
std::string helloOf(const std::string& host, size_t size = 0) {
    std::string text = "{\"hostname\":\"" + host + "\",\"os\":\"";
    const std::string end = "\"}";
    if (size > text.size() + end.size()) text.append(size - text.size() - end.size(), 'x');
    return text + end;
}

TEST_F(ClientInfoStoreTest, AHelloLargerThanTheRecordSizeIsRefusedUnparsed) {
    struct Case {
        const char* entries;
        size_t size;
        bool stored;
    };
    const std::string limit100 = UlmaroTest::confEntry("max-record-size", "Integer", "100");
    // The default bound is 64 KiB, so 65536 bytes are stored and 65537 refused; with 100
    // configured, 100 pass and 101 do not.
    const Case cases[] = {
        {"", 64 * 1024, true},
        {"", 64 * 1024 + 1, false},
        {limit100.c_str(), 100, true},
        {limit100.c_str(), 101, false},
    };
    for (const Case& c : cases) {
        // Each case configures its bound, clears the log and attaches a new store, so the error
        // count is that case's alone.
        setUp_.configure({{"conf", conf_}}, bounds(c.entries));
        setUp_.log().clear();
        ClientInfoStore store;
        store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
        EXPECT_EQ(store.addClientInfo("peer", "10.0.0.1", helloOf("pc01", c.size)), c.stored) << c.size;
        EXPECT_EQ(store.records().size(), c.stored ? 1u : 0u) << c.size;
        EXPECT_EQ(setUp_.errors(ProtocolMessages::CLIENT_INFO_REFUSED), c.stored ? 0 : 1) << c.size;
        const std::vector<std::string> parameters = setUp_.errorParameters(ProtocolMessages::CLIENT_INFO_REFUSED);
        // The message gives the bound itself, one less than the refused size: 100 for a 101-byte
        // hello.
        if (!c.stored && parameters.size() == 3) {
            EXPECT_EQ(parameters[2],
                      "The client info has " + std::to_string(c.size) + " bytes, more than the " +
                          std::to_string(c.size - 1) + " of \"Ulmaro.clientinfo.max-record-size\"");
        }
    }
}

TEST_F(ClientInfoStoreTest, ANewHostBeyondTheMostClientsIsRefusedWithAWarningAMinute) {
    setUp_.configure({{"conf", conf_}}, bounds(UlmaroTest::confEntry("max-clients", "Integer", "2")));
    EXPECT_TRUE(store_.addClientInfo("a", "10.0.0.1", helloOf("pc01")));
    EXPECT_TRUE(store_.addClientInfo("b", "10.0.0.2", helloOf("pc02")));
    // With max-clients at 2, the new hosts pc03 and pc04 are refused.
    EXPECT_FALSE(store_.addClientInfo("c", "10.0.0.3", helloOf("pc03")));
    EXPECT_FALSE(store_.addClientInfo("d", "10.0.0.4", helloOf("pc04")));
    // A host already known is still refreshed.
    EXPECT_TRUE(store_.addClientInfo("a2", "10.0.0.1", helloOf("PC01.corp")));
    // "PC01.corp" keys to the known pc01, so it was refreshed past the bound without adding a
    // record.
    EXPECT_EQ(store_.records().size(), 2u);
    EXPECT_EQ(store_.records().at("pc01").peerHost, "a2");
    // Two refusals, but one warning within the minute.
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::CLIENTS_AT_LIMIT), 1);
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::CLIENTS_AT_LIMIT), (std::vector<std::string>{"2", "1", "1"}));
    clock_.advance(60000);
    setUp_.log().clear();
    // A minute later the refusal of pc05 warns again, now with the values 2, 2 and 3 after pc04's
    // and pc05's refusals.
    EXPECT_FALSE(store_.addClientInfo("e", "10.0.0.5", helloOf("pc05")));
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::CLIENTS_AT_LIMIT), 1);
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::CLIENTS_AT_LIMIT), (std::vector<std::string>{"2", "2", "3"}));
}

// Hellos of one size from peers of one name length: each counts the same.
TEST_F(ClientInfoStoreTest, ANewHostOrAGrownRecordBeyondTheBytesIsRefusedWithAWarningAMinute) {
    ASSERT_TRUE(store_.addClientInfo("a", "10.0.0.1", helloOf("pc01", 500)));
    // one is what a single record of a 500-byte hello from a one-letter peer costs.
    const uint64_t one = store_.heldBytes();
    ASSERT_GT(one, ClientInfoStore::kRecordOverhead + 500);
    // Room for two such records and 100 bytes more.
    setUp_.configure({{"conf", conf_}},
                     bounds(UlmaroTest::confEntry("max-bytes", "Integer", std::to_string(2 * one + 100))));
    EXPECT_TRUE(store_.addClientInfo("b", "10.0.0.2", helloOf("pc02", 500)));
    EXPECT_EQ(store_.heldBytes(), 2 * one);
    // A third record would need a whole one more than the 100 spare bytes.
    EXPECT_FALSE(store_.addClientInfo("c", "10.0.0.3", helloOf("pc03", 500)));
    // Even the unpadded hello of a new host does not fit.
    EXPECT_FALSE(store_.addClientInfo("d", "10.0.0.4", helloOf("pc04", 10)));
    const std::string held = std::to_string(2 * one);
    const std::string most = std::to_string(2 * one + 100);
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::CLIENT_BYTES_AT_LIMIT), (std::vector<std::string>{held, most, "1", "1"}));
    // A known host is refreshed while it does not grow past the budget, and
    // keeps its record when it would.
    EXPECT_TRUE(store_.addClientInfo("a2", "10.0.0.1", helloOf("pc01", 520)));
    // The 520-byte refresh grows pc01 by 20, within the spare 100; 800 bytes would put it 300 over
    // its first size, so it is refused and the a2 record stays.
    EXPECT_FALSE(store_.addClientInfo("a3", "10.0.0.1", helloOf("pc01", 800)));
    EXPECT_EQ(store_.records().at("pc01").peerHost, "a2");
    // Shrinking to a short hello is a change that fits.
    EXPECT_TRUE(store_.addClientInfo("a4", "10.0.0.1", helloOf("pc01", 20)));
    EXPECT_EQ(store_.records().size(), 2u);
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::CLIENT_BYTES_AT_LIMIT), 1);
    clock_.advance(60000);
    setUp_.log().clear();
    EXPECT_FALSE(store_.addClientInfo("e", "10.0.0.5", helloOf("pc05", 2000)));
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::CLIENT_BYTES_AT_LIMIT), 1);
    // By then four hellos have been refused: pc03, pc04, the grown pc01 and pc05.
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::CLIENT_BYTES_AT_LIMIT)[3], "4");
    // The bytes metric follows the held bytes.
    EXPECT_EQ(setUp_.core()->metrics().clientInfoBytes().value(), static_cast<int64_t>(store_.heldBytes()));
}

// One address brings no more new hosts in a minute than its allowance; hosts
// it already brought are refreshed, other addresses are not held back.
TEST_F(ClientInfoStoreTest, NewHostsFromOneAddressBeyondItsAllowanceAreNotRecorded) {
    setUp_.configure({{"conf", conf_}}, bounds(UlmaroTest::confEntry("new-hosts-per-address", "Integer", "3")));
    const auto hello = [this](const std::string& host, const std::string& source) {
        return store_.addClientInfo("balancer", "10.9.9.9", helloOf(host), source);
    };
    for (const char* host : {"h1", "h2", "h3"}) EXPECT_TRUE(hello(host, "10.0.0.1")) << host;
    EXPECT_FALSE(hello("h4", "10.0.0.1"));
    EXPECT_FALSE(hello("h5", "10.0.0.1"));
    EXPECT_TRUE(hello("h1", "10.0.0.1")) << "a known host";
    EXPECT_TRUE(hello("h4", "10.0.0.2")) << "another address";
    // Without a source the peer address counts.
    for (const char* host : {"p1", "p2", "p3"}) EXPECT_TRUE(hello(host, "")) << host;
    EXPECT_FALSE(hello("p4", ""));
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::NEW_HOSTS_AT_LIMIT), 1);
    // h4, h5 and p4 were refused, yet there is one warning, naming 10.0.0.1.
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::NEW_HOSTS_AT_LIMIT), (std::vector<std::string>{"10.0.0.1", "3", "1", "1"}));
    clock_.advance(60000);
    EXPECT_TRUE(hello("h5", "10.0.0.1")) << "a minute on";
    // h1, h2, h3, h4, p1, p2, p3 and h5: eight records.
    EXPECT_EQ(store_.records().size(), 8u);
    // 0: no limit.
    setUp_.configure({{"conf", conf_}}, bounds(UlmaroTest::confEntry("new-hosts-per-address", "Integer", "0")));
    // With 0, ten new hosts from one address in the same minute all pass.
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(hello("n" + std::to_string(n), "10.0.0.1")) << n;
}

// The host a transfer from an address came from: the one whose last hello
// came from there, none for an address that several hosts share.
TEST_F(ClientInfoStoreTest, TheHostOfAnAddressIsTheOneWhoseLastHelloCameFromIt) {
    struct Hello {
        const char* host;
        const char* source;
        // Larger than a record may be: refused.
        bool tooLarge = false;
    };
    using Expected = std::pair<const char*, std::optional<std::string>>;
    struct Case {
        const char* name;
        std::vector<Hello> hellos;
        std::vector<Expected> expected;
    };
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {"no hello", {}, {{"10.0.0.1", none}}},
        {"one host, as it named itself", {{"PC01.corp", "10.0.0.1"}}, {{"10.0.0.1", "PC01.corp"}, {"10.0.0.2", none}}},
        {"two hosts behind one address", {{"pc01", "10.0.0.1"}, {"pc02", "10.0.0.1"}}, {{"10.0.0.1", none}}},
        {"a host that moved leaves its old address to the other",
         {{"pc01", "10.0.0.1"}, {"pc02", "10.0.0.1"}, {"PC01.corp", "10.0.0.2"}},
         {{"10.0.0.1", "pc02"}, {"10.0.0.2", "PC01.corp"}}},
        {"the same host again", {{"pc01", "10.0.0.1"}, {"pc01", "10.0.0.1"}}, {{"10.0.0.1", "pc01"}}},
        {"without a source, the peer address", {{"pc01", ""}}, {{"10.9.9.9", "pc01"}}},
        {"addresses that are prefixes of others",
         {{"a", "10.0.0.1"}, {"b", "10.0.0.10"}, {"c", "10.0.0.1"}, {"d", "10.0.0.100"}},
         {{"10.0.0.10", "b"}, {"10.0.0.1", none}, {"10.0.0.100", "d"}}},
        {"a refused hello moves nothing", {{"pc01", "10.0.0.1"}, {"pc01", "10.0.0.2", true}},
         {{"10.0.0.1", "pc01"}, {"10.0.0.2", none}}},
    };
    for (const Case& c : cases) {
        // A fresh store per case, under the fixture's default bounds.
        ClientInfoStore store;
        store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
        for (const Hello& h : c.hellos) {
            // 70000 bytes exceed the default 64 KiB record bound, so that hello is refused; an
            // empty source falls back to the peer address 10.9.9.9.
            EXPECT_EQ(store.addClientInfo("peer", "10.9.9.9", helloOf(h.host, h.tooLarge ? 70000 : 0), h.source),
                      !h.tooLarge)
                << c.name;
        }
        for (const auto& [address, host] : c.expected) EXPECT_EQ(store.hostAt(address), host) << c.name << ": " << address;
    }
}

// "write-interval" is read at every pause, so that a reload applies it from
// the next file on; what is no interval of a second or more gives the default.
TEST_F(ClientInfoStoreTest, TheWritersPauseIsTheConfiguredIntervalFromTheNextPauseOn) {
    struct Case {
        const char* value;
        int64_t milliseconds;
    };
    // PT10S, PT5M and P1D give 10 s, 5 min and one day in milliseconds; zero, negative or
    // unreadable values, and no key at all, give 60000.
    const Case cases[] = {
        {nullptr, 60000}, {"PT10S", 10000}, {"PT5M", 300000}, {"P1D", 86400000},
        {"PT0S", 60000},  {"-PT5S", 60000}, {"often", 60000},
    };
    for (const Case& c : cases) {
        const std::string value = c.value == nullptr ? "default" : c.value;
        setUp_.configure({{"conf", conf_}},
                         c.value == nullptr ? "" : bounds(UlmaroTest::confEntry("write-interval", "TimeSpan", c.value)));
        // configuredLimits is read after each configure, so it sees the value just set.
        EXPECT_EQ(store_.configuredLimits().writeIntervalMilliseconds, c.milliseconds) << value;
        const int64_t before = clock_.sleptMilliseconds();
        // A wait that is never stopped sleeps the whole interval on the fake clock and returns
        // false.
        EXPECT_FALSE(ClientInfoStore::waitForNextCycle([] { return false; },
                                                       store_.configuredLimits().writeIntervalMilliseconds))
            << value;
        EXPECT_EQ(clock_.sleptMilliseconds() - before, c.milliseconds) << value;
    }
}

TEST_F(ClientInfoStoreTest, TheHostsOfAddressesComeFromTheFileAndGoWithExpiry) {
    setUp_.configure({{"conf", conf_}}, bounds(UlmaroTest::confEntry("expire-days", "Integer", "1")));
    const std::string path = setUp_.tree().write("conf/old.json", R"({
        "pc01": {"client": {"hostname": "pc01"}, "server": {"ip": "10.0.0.1", "epoch": "1690000000"}},
        "pc02": {"client": {"hostname": "pc02"}, "server": {"ip": "10.0.0.2", "epoch": "1690000000"}},
        "pc03": {"client": {"hostname": "pc03"}, "server": {"ip": "10.0.0.2", "epoch": "1690000000"}}})");
    ASSERT_TRUE(store_.parseClientInfoJson(path));
    EXPECT_EQ(store_.hostAt("10.0.0.1"), "pc01");
    // Shared, so no host.
    EXPECT_EQ(store_.hostAt("10.0.0.2"), std::nullopt);
    // pc03 says hello again, from its address of the file; the others expire.
    ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.2", helloOf("pc03")));
    // The writer's cycle expires pc01 and pc02, and their addresses go with them.
    ASSERT_EQ(store_.writeFile(conf_), 0);
    ASSERT_EQ(store_.records().size(), 1u);
    EXPECT_EQ(store_.hostAt("10.0.0.1"), std::nullopt);
    EXPECT_EQ(store_.hostAt("10.0.0.2"), "pc03");
}

TEST(NewHostAllowanceTest, AddressesWhoseMinuteHasPassedAreForgotten) {
    NewHostAllowance allowance;
    // Steps of 10 give 6000 addresses per 60000 units, the minute that the bound below is counted
    // in.
    int64_t now = 0;
    for (int address = 0; address < 10000; ++address) {
        // An allowance of one new host per address; every address is new, so every one is
        // admitted.
        EXPECT_TRUE(allowance.admit("10.0." + std::to_string(address), 1, now));
        now += 10;
    }
    // No more than twice the last minute's are left.
    EXPECT_LE(allowance.addresses(), 2 * 6000u);
    // 10.0.9999 was admitted 10 units ago, so a second host within its minute is refused.
    EXPECT_FALSE(allowance.admit("10.0.9999", 1, now));
    // 10.0.0 was admitted at 0, 100000 units ago, so its minute is past.
    EXPECT_TRUE(allowance.admit("10.0.0", 1, now)) << "its minute has passed";
}

TEST_F(ClientInfoStoreTest, ALoadKeepsTheMostRecentlyGreetedWhileThereIsRoom) {
    // Members in an order of their own, neither newest nor oldest first.
    const std::string path = setUp_.tree().write("conf/old.json", R"({
        "a-old": {"client": {"hostname": "a-old"}, "server": {"epoch": "1600000000"}},
        "b-newest": {"client": {"hostname": "b-newest"}, "server": {"epoch": "1700000000"}},
        "c-newer": {"client": {"hostname": "c-newer"}, "server": {"epoch": "1650000000"}}})");
    // The three records' bytes less one leave room for any two of them.
    ClientInfoStore unbounded;
    ASSERT_TRUE(unbounded.parseClientInfoJson(path));
    ASSERT_EQ(unbounded.records().size(), 3u);
    // The unbounded store measures the three records' bytes; one byte less cannot hold all three.
    const std::string allButOneByte = std::to_string(unbounded.heldBytes() - 1);
    // One run bounded by count, one by bytes; each must keep the two newest by epoch, b-newest at
    // 1700000000 and c-newer at 1650000000, and drop a-old at 1600000000, whatever the file's
    // order.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"max-clients", "2"}, {"max-bytes", allButOneByte}}) {
        setUp_.configure({{"conf", conf_}}, bounds(UlmaroTest::confEntry(key, "Integer", value)));
        ClientInfoStore store;
        store.attach(setUp_.protocolLog(), Settings::from(*setUp_.reader())->clientInfo);
        ASSERT_TRUE(store.parseClientInfoJson(path)) << key;
        const auto records = store.records();
        EXPECT_EQ(records.size(), 2u) << key;
        EXPECT_EQ(records.count("b-newest"), 1u) << key;
        EXPECT_EQ(records.count("c-newer"), 1u) << key;
    }
}

TEST_F(ClientInfoStoreTest, RecordsNotRefreshedForTheExpiryDaysAreDroppedAtTheWritersCycle) {
    setUp_.configure({{"conf", conf_}}, bounds(UlmaroTest::confEntry("expire-days", "Integer", "2")));
    // undated has no server part, so it has no time of a last hello.
    setUp_.tree().write("conf/old.json", R"({"undated": {"client": {"hostname": "undated"}}})");
    ASSERT_TRUE(store_.parseClientInfoJson(conf_ + "old.json"));
    // stale is greeted at 1700000000 s, and fresh one day later.
    ASSERT_TRUE(store_.addClientInfo("a", "10.0.0.1", helloOf("stale")));
    clock_.advance(86400 * 1000);
    ASSERT_TRUE(store_.addClientInfo("b", "10.0.0.2", helloOf("fresh")));
    // Two days since the stale one's hello, less one second: kept.
    clock_.advance(86400 * 1000 - 1000);
    // The clock has now advanced 172,799,000 ms, one second short of two days, so all three
    // records stay.
    ASSERT_EQ(store_.writeFile(conf_), 0);
    EXPECT_EQ(store_.records().size(), 3u);
    // 1001 ms more puts stale's hello 172,800,001 ms back, past two days, so the next write drops
    // it.
    clock_.advance(1001);
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // A record without a time of its last hello cannot be judged and stays.
    EXPECT_EQ(writtenFile().getMemberNames(), (std::vector<std::string>{"fresh", "undated"}));
    // Without the key nothing expires.
    setUp_.configure({{"conf", conf_}});
    // 86400 * 1000 fits in an int; the LL makes the product with 365, 31,536,000,000, a long long
    // instead of an int overflow.
    clock_.advance(86400 * 1000 * 365LL);
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // A year later, fresh and undated remain.
    EXPECT_EQ(store_.records().size(), 2u);
}

TEST_F(ClientInfoStoreTest, TheFileIsWrittenAgainOnlyWhenARecordChanged) {
    ASSERT_TRUE(store_.addClientInfo("pc01", "10.0.0.1", helloOf("pc01")));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // Counts Open calls on the temporary file during one write; none means the file was not
    // written again.
    const auto writes = [this] {
        FaultyFileSystem faults;
        EXPECT_EQ(store_.writeFile(conf_), 0);
        return faults.count(FileCall::Open, ClientInfoStore::kTempFileName);
    };
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(writes(), 0);
    // A hello again, even with the same text, is a change: its time is new.
    clock_.advance(1000);
    // The same text one second later.
    ASSERT_TRUE(store_.addClientInfo("pc01", "10.0.0.1", helloOf("pc01")));
    EXPECT_GT(writes(), 0);
    // Once written, the same state writes nothing more.
    EXPECT_EQ(writes(), 0);
    // A file gone or changed behind the store's back is written again.
    std::filesystem::remove(file_);
    // A removed file is written again at the next call.
    EXPECT_GT(writes(), 0);
    EXPECT_EQ(writtenFile().getMemberNames(), std::vector<std::string>{"pc01"});
}

TEST_F(ClientInfoStoreTest, TheWriterWritesAtOnceThenEveryMinuteAndOnceMoreAtAStop) {
    ASSERT_TRUE(store_.addClientInfo("pc01", "10.0.0.1", R"({"hostname":"pc01"})"));
    // directory is called once per cycle, so cycles counts the writes begun.
    int32_t cycles = 0;
    int64_t stopAt = -1;
    // Stops 20.3 s into the second pause, just after a hello.
    const auto stopRequested = [&] {
        // The second pause starts at 60000 ms of sleep, so 80300 is 20.3 s into it; the hello is
        // added once, and the stop stays requested from then on.
        if (stopAt < 0 && clock_.sleptMilliseconds() >= 80300) {
            stopAt = clock_.sleptMilliseconds();
            EXPECT_TRUE(store_.addClientInfo("pc02", "10.0.0.2", R"({"hostname":"pc02"})"));
        }
        return stopAt >= 0;
    };
    const auto directory = [&] {
        ++cycles;
        // The third cycle comes at the stop, at no fixed time, so only the first two are timed, at
        // 0 and 60000 ms.
        if (cycles <= 2) {
            EXPECT_EQ(clock_.sleptMilliseconds(), (cycles - 1) * 60000);
        }
        return conf_;
    };
    // runWriter returns 0 after its last write.
    EXPECT_EQ(store_.runWriter(directory, stopRequested), 0);
    EXPECT_EQ(cycles, 3) << "two on time, one at the stop";
    ASSERT_GE(stopAt, 0);
    // The stop is noticed within one 500 ms step of the wait.
    EXPECT_LT(clock_.sleptMilliseconds() - stopAt, 500);
    // The hello since the last file is not lost with the stop.
    EXPECT_EQ(writtenFile().getMemberNames(), (std::vector<std::string>{"pc01", "pc02"}));

    // A wait that is not stopped lasts 120 steps of 500 ms.
    const int64_t before = clock_.sleptMilliseconds();
    // The default interval, with no stop.
    EXPECT_FALSE(ClientInfoStore::waitForNextCycle([] { return false; }));
    EXPECT_EQ(clock_.sleptMilliseconds() - before, 60000);
}

// The wait's bound is pinned on the fake clock above; here the thread ends by
// itself within the stop's time-out instead of being ended by force.
TEST(ClientInfoWriterThreadTest, TheWriterSharesItsStoreAndAStopEndsIt) {
    ServerSetUp setUp;
    const std::string conf = setUp.directory("conf");
    auto store = std::make_shared<ClientInfoStore>();
    // weak watches the store without holding a share of it.
    std::weak_ptr<ClientInfoStore> weak = store;
    SmartPointer<ThreadInstance> writer = ClientInfoStore::startWriter(store, [conf] { return conf; });
    ASSERT_FALSE(writer.isNull());
    // The writer goes on with the store its starter let go of.
    store.reset();
    // Not expired after the reset, so the writer still holds a share.
    EXPECT_FALSE(weak.expired());
    // The first write comes without a pause, so the file appears while the writer runs.
    ASSERT_TRUE(UlmaroTest::eventually([&] { return std::filesystem::exists(conf + ClientInfoStore::kFileName); }));
    // As long as a loaded machine needs: the stop returns once the writer has ended.
    writer->stop(false, -1, 30000);
    // STOPPED shows the thread ended by itself within the 30000 ms time-out.
    EXPECT_EQ(writer->getStatus(), JobInstance::STATUS_STOPPED);
    // With the thread's handle the last holder of the store lets go.
    writer.release();
    // Once the handle is gone, the writer's share goes too, and the store is freed.
    EXPECT_TRUE(UlmaroTest::eventually([&] { return weak.expired(); }));
}

}  // namespace
