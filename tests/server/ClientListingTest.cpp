/*
 * Tests that the client listing reads the same rows from the live store and from the file it
 * writes, with the most recent contact first, and that its text table and JSON agree between the
 * two sources. The store is fed by a helper that records each hello at the fake clock's time and
 * then moves the clock on, so each host's last contact differs by a minute. Further tests cover
 * the table's column alignment and control-character escaping, files that cannot be listed, and
 * the JSON listing of open connections.
 */
#include "server/ClientListing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "network/ConnectionActivity.h"
#include "server/ClientInfoStore.h"
#include "server/ConnectionListing.h"
#include "server/JsonText.h"
#include "support/FakeClock.h"

using namespace Ulmaro;
using UlmaroTest::TempDir;

namespace {

class ClientListingTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so setUp_ exists before conf_ takes its directory,
    // and conf_ is set before file_ is built from it.
    ClientListingTest() : conf_(setUp_.directory("conf")), file_(conf_ + ClientInfoStore::kFileName) {}

    // A hello at the fake clock's time, then the clock a minute on.
    void hello(const std::string& peer, const std::string& address, const std::string& text) {
        // An ASSERT in a void helper only returns from the helper, so a failed hello does not stop
        // the calling test by itself.
        ASSERT_TRUE(store_.addClientInfo(peer, address, text)) << text;
        // Sixty thousand milliseconds: the four hellos in the first test land at the start time
        // plus 0, 60, 120 and 180 seconds.
        clock_.advance(60000);
    }

    UlmaroTest::FakeClock clock_;
    UlmaroTest::ServerSetUp setUp_;
    ClientInfoStore store_;
    const std::string conf_;
    const std::string file_;
};

TEST_F(ClientListingTest, TheStoreAndItsFileListTheSameHostsTheMostRecentFirst) {
    hello("pc01", "10.0.0.1", R"({"hostname":"PC01.corp","version":"7.0.1"})");
    hello("pc02", "10.0.0.2", R"({"hostname":"pc02","version":"6.5"})");
    hello("pc03", "10.0.0.3", R"({"hostname":"pc03"})");
    // The first host greets again: it is now the most recent, named as it said.
    hello("pc01", "10.0.0.9", R"({"hostname":"pc01.corp","version":"7.0.2"})");
    ASSERT_EQ(store_.writeFile(conf_), 0);

    std::map<std::string, std::string> sentNames;
    // The records fill sentNames as well, and fromRecords takes both to build the rows.
    const std::map<std::string, Ulmaro::ClientInfo> records = store_.records(false, &sentNames);
    const std::vector<ClientListing::Row> live = ClientListing::fromRecords(records, sentNames);
    std::vector<ClientListing::Row> read;
    std::string error;
    ASSERT_TRUE(ClientListing::fromFile(file_, read, error)) << error;
    // A const reference gives both sources the same pointer type, so one loop can check them
    // alike.
    const std::vector<ClientListing::Row>& readRows = read;
    for (const std::vector<ClientListing::Row>* rows : {&live, &readRows}) {
        ASSERT_EQ(rows->size(), 3u);
        std::vector<std::string> hosts;
        for (const ClientListing::Row& row : *rows) hosts.push_back(row.host);
        // Ordered by last contact, newest first: pc01 at +180, pc03 at +120, pc02 at +60.
        EXPECT_EQ(hosts, (std::vector<std::string>{"pc01.corp", "pc03", "pc02"}));
        const ClientListing::Row& first = rows->front();
        EXPECT_EQ(first.address, "10.0.0.9");
        EXPECT_EQ(first.version, "7.0.2");
        EXPECT_EQ(first.lastContactSeconds, 1700000000 + 180);
        EXPECT_FALSE(first.lastContact.empty());
        // pc03 sent no version, which shows as an empty string.
        EXPECT_EQ(rows->at(1).version, "");
    }
    EXPECT_EQ(ClientListing::table(read), ClientListing::table(live));
    EXPECT_EQ(ClientListing::json(read), ClientListing::json(live));
}

TEST_F(ClientListingTest, TheTableLinesUpAndShowsNoControlCharacter) {
    const std::vector<ClientListing::Row> rows = {
        {"pc01", "10.0.0.1", "2023-11-14T23:13:20+01:00", 1700000000, "7.0.1"},
        {"evil\x1b[2J", "10.0.0.200", "2023-11-14T22:13:20+01:00", 1699996400, "1\n2"},
    };
    // Each column is as wide as its longest cell after escaping, plus two spaces, and the last
    // column is not padded. The escaped host "evil\x1B[2J" is 11 characters, so HOST is padded to
    // 13. Control characters appear as \x with two upper-case hex digits, such as ESC as \x1B and
    // newline as \x0A.
    EXPECT_EQ(ClientListing::table(rows),
              "HOST         ADDRESS     LAST CONTACT               VERSION\n"
              "pc01         10.0.0.1    2023-11-14T23:13:20+01:00  7.0.1\n"
              "evil\\x1B[2J  10.0.0.200  2023-11-14T22:13:20+01:00  1\\x0A2\n");
    // With no rows the headers set the widths, so only two spaces separate them.
    EXPECT_EQ(ClientListing::table({}), "HOST  ADDRESS  LAST CONTACT  VERSION\n");
    Json::Value parsed;
    ASSERT_TRUE(JsonText::parse(ClientListing::json(rows), parsed, false, JsonText::kFileDepth));
    ASSERT_TRUE(parsed.isArray());
    ASSERT_EQ(parsed.size(), 2u);
    // The JSON keeps the raw characters; only the table escapes them.
    EXPECT_EQ(parsed[1]["host"].asString(), "evil\x1b[2J");
    EXPECT_EQ(parsed[1]["version"].asString(), "1\n2");
    EXPECT_EQ(parsed[0]["last_contact_seconds"].asInt64(), 1700000000);
    EXPECT_EQ(parsed[0]["last_contact"].asString(), "2023-11-14T23:13:20+01:00");
    EXPECT_EQ(parsed[0]["address"].asString(), "10.0.0.1");
}

TEST_F(ClientListingTest, AFileThatCannotBeListedIsSaidAndLeftAsItIs) {
    std::vector<ClientListing::Row> rows;
    std::string error;
    // No file yet: the error carries the errno name.
    EXPECT_FALSE(ClientListing::fromFile(file_, rows, error));
    EXPECT_NE(error.find("(ENOENT)"), std::string::npos) << error;
    for (const char* text : {"not json", "[1, 2]"}) {
        std::ofstream(file_) << text;
        EXPECT_FALSE(ClientListing::fromFile(file_, rows, error)) << text;
        // Text that is not JSON and a JSON array both fail as not an object.
        EXPECT_NE(error.find("not a JSON object"), std::string::npos) << error;
        // Only read: the server's own load would set such a file aside.
        EXPECT_EQ(TempDir::read(file_), text);
    }
    // Members of another shape are passed over.
    std::ofstream(file_) << R"({"odd": 3, "pc01": {"client": {"hostname": "pc01"}, "server": {"epoch": "5"}}})";
    ASSERT_TRUE(ClientListing::fromFile(file_, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].host, "pc01");
    EXPECT_EQ(rows[0].lastContactSeconds, 5);
}

// The connection listing writes since_seconds both as a number and as a UTC time ending in Z. A
// connection whose state was never set lists as "idle", and byte counts are listed as added.
TEST(ConnectionListingTest, EachOpenConnectionShowsItsPeerSinceBytesAndState) {
    auto idle = std::make_shared<ConnectionActivity>("10.0.0.5:53368", 1700000000);
    auto busy = std::make_shared<ConnectionActivity>("10.0.0.6:40000", 1700000060);
    busy->addReceived(4096);
    busy->addSent(26);
    busy->setState(ConnectionActivity::State::File);
    Json::Value parsed;
    ASSERT_TRUE(JsonText::parse(ConnectionListing::json({idle, busy}), parsed, false, JsonText::kFileDepth));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["peer"].asString(), "10.0.0.5:53368");
    EXPECT_EQ(parsed[0]["since"].asString(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(parsed[0]["since_seconds"].asInt64(), 1700000000);
    EXPECT_EQ(parsed[0]["state"].asString(), "idle");
    EXPECT_EQ(parsed[1]["bytes_received"].asUInt64(), 4096u);
    EXPECT_EQ(parsed[1]["bytes_sent"].asUInt64(), 26u);
    EXPECT_EQ(parsed[1]["state"].asString(), "file");
    // An empty list is still a JSON array, ending in a newline.
    EXPECT_EQ(ConnectionListing::json({}), "[]\n");
}

}  // namespace
