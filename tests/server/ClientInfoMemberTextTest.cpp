/*
 * Compares ClientInfoMemberText::read, which takes a file member's name token and text apart
 * without building a JSON tree, with the tree path of JsonText::parse, escapeTexts and
 * ClientInfoFileLoader::recordFromMember. For each case read must return exactly the expected
 * plain flag. For a plain member, the record that ClientInfoRecord::made builds from read's facts,
 * member and tailSize must match the parsed record in member text, member size, name, source, cost
 * and every compared ClientInfo field. For members of other shapes only read's refusal is checked,
 * which leaves them to the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ClientInfoFileLoader.h"
#include "server/ClientInfoMemberText.h"
#include "server/ClientInfoRecord.h"
#include "server/JsonText.h"

using namespace Ulmaro;

namespace {

// The record the JSON parser's path makes of a member, as a load always made it.
ClientInfoTable::Record parsedRecord(const std::string& token, const std::string& text) {
    // token is parsed as a lone JSON string at depth 1, and text as an object allowed one level
    // less than a whole file's bound.
    Json::Value name;
    Json::Value member;
    if (!JsonText::parse(token, name, false, 1) || !JsonText::parse(text, member, true, JsonText::kFileDepth - 1)) {
        // nullptr marks a member the tree path cannot read; only plain cases assert on it.
        return nullptr;
    }
    JsonText::escapeTexts(member);
    ClientInfo facts;
    Json::Value client;
    if (!ClientInfoFileLoader::recordFromMember(ProtocolLog(), name.asString(), member, facts, client)) return nullptr;
    // Copied before facts is moved, since the arguments of make may be evaluated in any order.
    std::string source = facts.peerAddress;
    return ClientInfoRecord::make(std::move(facts), std::move(client), std::move(source));
}

// No escaping: items are pasted between quotes as given, so {"a","b"} gives ["a","b"] and an empty
// vector gives [].
std::string list(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t n = 0; n < items.size(); ++n) text += (n == 0 ? "\"" : ",\"") + items[n] + "\"";
    return text + "]";
}

// Keys come in sorted order; extra goes before the closing brace and must start with a comma.
std::string client(const std::string& extra, const std::string& hostname = "pc01.corp.example") {
    return R"({"arch":"x64","hostname":")" + hostname + R"(","ip":"10.1.2.3","os":"Linux","version":"7.0.1")" +
           extra + "}";
}

const std::string kServer = R"({"date":"2026-12-14 08:00:00 +0000","epoch":"1797235200","hostname":"gw.corp.example","ip":"10.9.9.9"})";

// The client part comes before the server part, the layout of the first case, which is described
// as the server writes it.
std::string member(const std::string& clientText, const std::string& serverText = kServer) {
    return R"({"client":)" + clientText + R"(,"server":)" + serverText + "}";
}

}  // namespace

// A member read without a JSON tree must give the record the parser's path
// gives, byte for byte; a member of any other shape is left to the parser.
TEST(ClientInfoMemberTextTest, APlainMemberGivesTheRecordTheParsersPathGives) {
    struct Case {
        const char* what;
        std::string token;
        std::string text;
        bool plain;
    };
    const std::vector<std::string> patches = {"KB5031234", "KB5031235", "KB5031236", "KB5031237", "KB5031238",
                                              "KB5031239", "KB5031240", "KB5031241", "KB5031242"};
    // Several pairs differ by a single byte (67 against 68) or a single item (17 against 18 empty
    // texts), and both sides of each pair must still read as plain.
    const Case cases[] = {
        {"as the server writes it", R"("pc01.corp.example")",
         member(client(R"(,"jobs":)" + list({"inventory-1", "scan-2"}) + R"(,"patches":)" + list(patches))), true},
        {"indented, lists absent", R"("pc01")",
         "{\n      \"client\" : " + client("") + ",\n      \"server\" : " + kServer + "\n   }", true},
        {"empty lists", R"("pc01")", member(client(R"(,"jobs":[],"patches":[])")), true},
        // StyledWriter writes a list on one line while it is shorter than its margin.
        {"one text that fits a line", R"("pc01")", member(client(R"(,"jobs":)" + list({std::string(67, 'j')}))), true},
        {"one text a byte too long for a line", R"("pc01")",
         member(client(R"(,"jobs":)" + list({std::string(68, 'j')}))), true},
        {"17 empty texts", R"("pc01")", member(client(R"(,"jobs":)" + list(std::vector<std::string>(17)))), true},
        {"18 empty texts", R"("pc01")", member(client(R"(,"jobs":)" + list(std::vector<std::string>(18)))), true},
        {"an address for a name", R"("10.1.2.3")", member(client("", "10.1.2.3")), true},
        {"members the record leaves out", R"("pc01")",
         member(client(R"(,"domain":"corp")"),
                R"({"date":"d","epoch":"1","hostname":"gw","ip":"10.9.9.9","via":"edge"})"),
         true},
        {"a long os held in the member", R"("pc01")",
         member(R"({"arch":"x64","hostname":"pc01","ip":"10.1.2.3","os":")" + std::string(300, 'o') +
                R"(","version":"7"})"),
         true},
        {"an escape in a text", R"("pc01")", member(client(R"(,"jobs":["a\"b"])")), false},
        {"a byte beyond ASCII", R"("pc01")", member(client(",\"jobs\":[\"caf\xc3\xa9\"]")), false},
        {"an escaped name", R"("pc\u0030")", member(client("")), false},
        {"a comment", R"("pc01")", "/* by hand */" + member(client("")), false},
        {"a number", R"("pc01")", member(client(R"(,"jobs":[1])")), false},
        {"a member twice", R"("pc01")", member(client(R"(,"os":"Windows")")), false},
        {"a text missing", R"("pc01")", member(R"({"hostname":"pc01","ip":"1","arch":"x","version":"1"})"), false},
        {"no server", R"("pc01")", R"({"client":)" + client("") + "}", false},
        {"an object the record leaves out", R"("pc01")", member(client(R"(,"extra":{"a":"b"})")), false},
        {"an empty name", R"("pc01")", member(client("", "")), false},
        {"text after the member", R"("pc01")", member(client("")) + " x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built for every case, but used only by the plain ones.
        const ClientInfoTable::Record parsed = parsedRecord(c.token, c.text);
        ClientInfoMemberText::Read read;
        ASSERT_EQ(ClientInfoMemberText::read(c.token, c.text, read), c.plain);
        // For other shapes only the refusal is checked.
        if (!c.plain) continue;
        ASSERT_TRUE(parsed);
        Json::Value name;
        ASSERT_TRUE(JsonText::parse(c.token, name, false, 1));
        // The name read must equal the parsed token's asString.
        EXPECT_EQ(read.fileName, name.asString());
        // Copied before the move for the same reason as in parsedRecord.
        std::string source = read.facts.peerAddress;
        const auto made = ClientInfoRecord::made(std::move(read.facts), read.member, read.tailSize, std::move(source));
        std::string expected;
        std::string text;
        ASSERT_TRUE(parsed->memberText(expected));
        ASSERT_TRUE(made->memberText(text));
        EXPECT_EQ(text, expected);
        EXPECT_EQ(made->memberSize(), parsed->memberSize());
        EXPECT_EQ(made->name, parsed->name);
        EXPECT_EQ(made->source, parsed->source);
        EXPECT_EQ(made->cost, parsed->cost);
        const ClientInfo a = made->facts();
        const ClientInfo b = parsed->facts();
        // Pointers to members let one loop compare each listed field of the two ClientInfo values.
        for (const auto field : {&ClientInfo::hostname, &ClientInfo::os, &ClientInfo::arch, &ClientInfo::ip,
                                 &ClientInfo::version, &ClientInfo::peerAddress, &ClientInfo::peerHost,
                                 &ClientInfo::date, &ClientInfo::epoch, &ClientInfo::clientText}) {
            EXPECT_EQ(a.*field, b.*field);
        }
    }
}
