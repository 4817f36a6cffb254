/*
 * Checks that ClientInfoStore::writeFile puts out, byte for byte, what JsonCpp's StyledWriter
 * writes for the whole table, both on a first write and on a write after a change. It also checks
 * that the second write renders again only the records that changed. The reference comes from
 * wholeDocument, which feeds every record of records(true) through clientInfoToJson into one root.
 * Each case gets its own ServerSetUp, optional "clientinfo" bounds and FakeClock, then runs fill,
 * writeFile, change and writeFile in that order, comparing after each write. lastWrite's unpacked
 * and copied counts show how many members were rendered anew and how many were taken over from the
 * previous file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "server/ClientInfoStore.h"
#include "server/JsonText.h"
#include "support/ConfText.h"
#include "support/FakeClock.h"

using namespace Ulmaro;
using UlmaroTest::FakeClock;
using UlmaroTest::ServerSetUp;
using UlmaroTest::TempDir;

namespace {

// The file as the writer rendered it before it kept its texts: the whole
// table made one document and handed to StyledWriter.
std::string wholeDocument(ClientInfoStore& store) {
    // Stays null until a first member is added; a record that fails to convert is reported by its
    // key and left out.
    Json::Value root;
    for (const auto& [key, record] : store.records(true)) {
        if (store.clientInfoToJson(record, root) != 0) ADD_FAILURE() << key;
    }
    // An empty table leaves root null, which StyledWriter would write as "null"; an empty object
    // gives the "{}" that the store writes for no records.
    return Json::StyledWriter().write(root.isNull() ? Json::Value(Json::objectValue) : root);
}

// more is pasted just before the closing brace, so it must begin with a comma, as in
// R"(,"extra":[1,2])".
std::string hello(const std::string& host, const std::string& more = std::string()) {
    return R"({"hostname":")" + host + R"(","os":"Linux","arch":"x86_64","version":"9",)"
           R"("jobs":["backup","scan"],"patches":["p1","p2","p3"])" + more + "}";
}

// Members are built in declaration order, so setUp_ exists before store_ binds to its core's store
// and before the constructor asks it for the "conf" directory.
class ClientInfoFileWriterTest : public ::testing::Test {
protected:
    ClientInfoFileWriterTest() : conf_(setUp_.directory("conf")), file_(conf_ + ClientInfoStore::kFileName) {}

    FakeClock clock_;
    ServerSetUp setUp_;
    ClientInfoStore& store_ = setUp_.core()->clientInfo();
    const std::string conf_;
    const std::string file_;
};

// Each store is written, then one record changes (or a host comes or goes)
// and it is written again: the second file is made mostly of the first, and
// both are byte for byte the whole document's.
TEST_F(ClientInfoFileWriterTest, TheFileIsTheWholeDocumentsAfterEveryChange) {
    struct Case {
        const char* name;
        std::string bounds;
        std::function<void(ClientInfoStore&, FakeClock&)> fill;
        std::function<void(ClientInfoStore&, FakeClock&)> change;
    };
    const auto hosts = [](int count, const std::string& prefix) {
        return [count, prefix](ClientInfoStore& store, FakeClock&) {
            for (int i = 0; i < count; ++i) {
                ASSERT_TRUE(store.addClientInfo("peer", "10.0.0.1", hello(prefix + std::to_string(i))));
            }
        };
    };
    // The one-second advance gives the repeated hello a new time, and it comes from another
    // address, so the record changes even when more is empty.
    const auto again = [](const std::string& host, const std::string& more) {
        return [host, more](ClientInfoStore& store, FakeClock& clock) {
            clock.advance(1000);
            ASSERT_TRUE(store.addClientInfo("peer", "10.0.0.2", hello(host, more)));
        };
    };
    // In "empty" the first file holds no record and the change adds one; in "hosts becoming none"
    // three days pass against an expiry of one day, so the second write drops both hosts and
    // renders an empty table.
    const Case cases[] = {
        {"empty", "", [](ClientInfoStore&, FakeClock&) {}, hosts(1, "first")},
        {"one host", "", hosts(1, "pc"), again("pc0", R"(,"extra":[1,2])")},
        {"hosts becoming none", UlmaroTest::confEntry("expire-days", "Integer", "1"), hosts(2, "pc"),
         [](ClientInfoStore&, FakeClock& clock) { clock.advance(int64_t{3} * 24 * 60 * 60 * 1000); }},
        {"unicode names", "",
         [](ClientInfoStore& store, FakeClock&) {
             // Names that mix bytes beyond ASCII, JSON escapes kept as escapes in the hello,
             // letter case and an address, so that both byte order and escaping reach the written
             // member names.
             for (const char* name : {"h\xc3\xb4te", "PC\xe9", "emoji\xf0\x9f\x98\x80", "Zeta", "alpha", "nul\\u0000a",
                                      "back\\\\slash", "10.0.0.9"}) {
                 ASSERT_TRUE(store.addClientInfo("peer", "10.0.0.1", hello(name))) << name;
             }
         },
         again("h\xc3\xb4te", R"(,"os":"AIX")")},
        {"many hosts, first, middle and last changed", "", hosts(40, "host"),
         [](ClientInfoStore& store, FakeClock& clock) {
             clock.advance(1000);
             // Bytewise, host0 sorts first and host9 last of host0 to host39, with host25 between;
             // host99 is new and sorts after all of them.
             for (const char* name : {"host0", "host25", "host9", "host99"}) {
                 ASSERT_TRUE(store.addClientInfo("peer", "10.0.0.3", hello(name)));
             }
         }},
        {"hosts removed by expiry", UlmaroTest::confEntry("expire-days", "Integer", "1"), hosts(6, "old"),
         [](ClientInfoStore& store, FakeClock& clock) {
             // Two days against an expiry of one: only old1 and old4 are greeted again, so the
             // other four expire at the second write.
             clock.advance(int64_t{2} * 24 * 60 * 60 * 1000);
             for (const char* name : {"old1", "old4"}) ASSERT_TRUE(store.addClientInfo("peer", "10.0.0.3", hello(name)));
         }},
        {"members longer than the steps the disk is paced in",
         UlmaroTest::confEntry("max-record-size", "Integer", "1000000"),
         [](ClientInfoStore& store, FakeClock&) {
             // About 700 KiB per hello, past the default record bound, hence max-record-size at
             // 1000000; twelve of them make a file of over 8 MiB.
             const std::string extra = R"(,"extra":")" + std::string(700 * 1024, 'x') + "\"";
             for (int i = 0; i < 12; ++i) {
                 ASSERT_TRUE(store.addClientInfo("peer", "10.0.0.1", hello("big" + std::to_string(i), extra)));
             }
         },
         again("big5", "")},
        {"records beyond max-bytes", UlmaroTest::confEntry("max-bytes", "Integer", "6000"), hosts(3, "fit"),
         [](ClientInfoStore& store, FakeClock& clock) {
             clock.advance(1000);
             // Refused: the store is full; the file keeps what fits.
             for (int i = 0; i < 5; ++i) store.addClientInfo("peer", "10.0.0.3", hello("more" + std::to_string(i)));
             // fit1 is already held, so its refresh is asserted to pass while the results of the
             // new hosts are ignored.
             ASSERT_TRUE(store.addClientInfo("peer", "10.0.0.3", hello("fit1")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ServerSetUp setUp;
        const std::string conf = setUp.directory("conf");
        // Without bounds the setup keeps its defaults; with them the "clientinfo" group is
        // configured with the "conf" directory before the core's store is fetched.
        if (!c.bounds.empty()) setUp.configure({{"conf", conf}}, UlmaroTest::confGroup("clientinfo", c.bounds));
        ClientInfoStore& store = setUp.core()->clientInfo();
        c.fill(store, clock);
        // No earlier file of this store exists yet, so every member is rendered.
        ASSERT_EQ(store.writeFile(conf), 0);
        EXPECT_EQ(TempDir::read(conf + ClientInfoStore::kFileName), wholeDocument(store));
        c.change(store, clock);
        ASSERT_EQ(store.writeFile(conf), 0);
        EXPECT_EQ(TempDir::read(conf + ClientInfoStore::kFileName), wholeDocument(store));
        // The last file must also parse back within the file depth bound.
        Json::Value parsed;
        EXPECT_TRUE(JsonText::parse(TempDir::read(conf + ClientInfoStore::kFileName), parsed, true,
                                    JsonText::kFileDepth));
    }
}

TEST_F(ClientInfoFileWriterTest, OnlyTheChangedRecordsTextIsRenderedAgain) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.1", hello("pc" + std::to_string(i))));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // Ten members and no earlier file: all ten rendered, none copied.
    EXPECT_EQ(store_.lastWrite().unpacked, 10u);
    EXPECT_EQ(store_.lastWrite().copied, 0u);

    clock_.advance(1000);
    ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.1", hello("pc4")));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // After pc4's new hello only its member is rendered again; the other nine are copied from the
    // previous file's text.
    EXPECT_EQ(store_.lastWrite().unpacked, 1u);
    EXPECT_EQ(store_.lastWrite().copied, 9u);
    // One second past the clock's starting 1700000000 seconds gives epoch 1700000001.
    EXPECT_EQ(store_.records().at("pc4").epoch, "1700000001");
    EXPECT_EQ(TempDir::read(file_), wholeDocument(store_));

    // A file changed behind the writer's back is not copied from.
    setUp_.tree().write("conf/ulmaro_client_info.json", "{}");
    clock_.advance(1000);
    ASSERT_TRUE(store_.addClientInfo("peer", "10.0.0.1", hello("pc5")));
    ASSERT_EQ(store_.writeFile(conf_), 0);
    // With the file replaced by "{}" there is nothing to copy, so all ten members are rendered
    // again, the nine unchanged ones included.
    EXPECT_EQ(store_.lastWrite().unpacked, 10u);
    EXPECT_EQ(TempDir::read(file_), wholeDocument(store_));
}

}  // namespace
