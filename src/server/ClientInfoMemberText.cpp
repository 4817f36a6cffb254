/*
 * Reads one client-info file member without a JSON tree when its value has the plain shape, then
 * renders it again as the store keeps it. A small scanner walks a string_view with one shared
 * cursor; each step moves the cursor past what it consumed and returns false at the first byte out
 * of shape. read() collects the "client" and "server" texts into fixed slots and checks that each
 * required one came exactly once. It then builds the member from those facts alone, so unknown
 * members are dropped, and tailSize marks where the server object begins.
 */
#include "server/ClientInfoMemberText.h"

#include <array>
#include <string_view>
#include <vector>

namespace Ulmaro {

namespace {

// StyledWriter's margin: a list whose one-line form reaches it is written a text a line.
constexpr size_t kRightMargin = 74;

// A text of the plain shape at at (its opening quote); the text between the
// quotes, at moved past the closing one. False for any other byte in it.
bool plainText(std::string_view s, size_t& at, std::string_view& text) {
    // at must already sit on the opening quote; no blanks are skipped here, so callers skip them
    // first.
    if (at >= s.size() || s[at] != '"') return false;
    const size_t from = ++at;
    for (; at < s.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(s[at]);
        if (c == '"') {
            text = s.substr(from, at - from);
            ++at;
            return true;
        }
        // Control bytes, bytes above ASCII and any backslash end the plain shape, so the text
        // between the quotes needs no unescaping; a missing closing quote also gives false.
        if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
}

void skipBlanks(std::string_view s, size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r')) ++at;
}

// The byte c after blanks, and past it.
bool expect(std::string_view s, size_t& at, char c) {
    skipBlanks(s, at);
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}

// An object's members, each handed to member(name) at its value; false at
// the first that member() refuses or any break of the shape.
template <class Member>
bool readObject(std::string_view s, size_t& at, Member member) {
    if (!expect(s, at, '{')) return false;
    skipBlanks(s, at);
    if (at < s.size() && s[at] == '}') {
        ++at;
        return true;
    }
    for (;;) {
        std::string_view name;
        skipBlanks(s, at);
        if (!plainText(s, at, name) || !expect(s, at, ':')) return false;
        skipBlanks(s, at);
        // member() is called with at on the value and must move at past all of it, because the
        // loop resumes right after that point.
        if (!member(name)) return false;
        skipBlanks(s, at);
        // After a comma, another name must follow, so a trailing comma before '}' fails in
        // plainText.
        if (at < s.size() && s[at] == ',') {
            ++at;
            continue;
        }
        return expect(s, at, '}');
    }
}

// Like readObject, but every item must be a plain text, appended to list in order; numbers,
// objects or nested lists give false.
bool readList(std::string_view s, size_t& at, std::vector<std::string_view>& list) {
    if (!expect(s, at, '[')) return false;
    skipBlanks(s, at);
    if (at < s.size() && s[at] == ']') {
        ++at;
        return true;
    }
    for (;;) {
        std::string_view item;
        skipBlanks(s, at);
        if (!plainText(s, at, item)) return false;
        list.push_back(item);
        skipBlanks(s, at);
        if (at < s.size() && s[at] == ',') {
            ++at;
            continue;
        }
        return expect(s, at, ']');
    }
}

// The members of a name, each found at most once.
template <size_t N>
int slotOf(const std::array<std::string_view, N>& names, std::string_view name) {
    for (size_t n = 0; n < N; ++n) {
        if (names[n] == name) return static_cast<int>(n);
    }
    return -1;
}

void quoted(std::string& out, std::string_view text) {
    out += '"';
    out += text;
    out += '"';
}

// A list as StyledWriter writes it at the indentation of a client member.
void appendList(std::string& out, const std::vector<std::string_view>& list) {
    if (list.empty()) {
        out += "[]";
        return;
    }
    // The one-line length: "[ " and " ]" make 4, each ", " adds 2, and each item adds its bytes
    // plus 2 quotes. For {"a","bb"}: 4 + 2 + 3 + 4 = 11, under 74, so it is written [ "a", "bb" ].
    size_t lineLength = 4 + (list.size() - 1) * 2;
    for (const std::string_view item : list) lineLength += item.size() + 2;
    if (list.size() * 3 < kRightMargin && lineLength < kRightMargin) {
        out += "[ ";
        for (size_t n = 0; n < list.size(); ++n) {
            if (n > 0) out += ", ";
            quoted(out, list[n]);
        }
        out += " ]";
        return;
    }
    out += '[';
    for (size_t n = 0; n < list.size(); ++n) {
        // Otherwise each item gets its own line indented 12 spaces, and the bracket closes at 9,
        // the indentation of the client members.
        out += n == 0 ? "\n            " : ",\n            ";
        quoted(out, list[n]);
    }
    out += "\n         ]";
}

void appendField(std::string& out, std::string_view name, std::string_view value, bool last) {
    out += "\n         ";
    quoted(out, name);
    out += " : ";
    quoted(out, value);
    if (!last) out += ',';
}

}  // namespace

bool ClientInfoMemberText::read(const std::string& token, const std::string& text, Read& read) {
    size_t at = 0;
    std::string_view fileName;
    // The token must be exactly one quoted plain text, so a name with escapes or trailing bytes is
    // left to the parser.
    if (!plainText(token, at, fileName) || at != token.size()) return false;
    // The client's members as the rebuilt client holds them, in its order.
    static constexpr std::array<std::string_view, 7> kClient = {"arch", "hostname", "ip", "jobs",
                                                                "os", "patches", "version"};
    static constexpr std::array<std::string_view, 4> kServer = {"date", "epoch", "hostname", "ip"};
    std::array<std::string_view, 7> client{};
    std::array<bool, 7> clientSeen{};
    // lists[0] holds "jobs" (slot 3) and lists[1] holds "patches" (slot 5); an absent list stays
    // empty and is written as [].
    std::vector<std::string_view> lists[2];
    std::array<std::string_view, 4> server{};
    std::array<bool, 4> serverSeen{};
    bool clientFound = false;
    bool serverFound = false;
    const std::string_view s(text);
    at = 0;
    const bool plain = readObject(s, at, [&](std::string_view part) {
        // "client" and "server" are each taken once; a repeat or any other top-level name falls
        // through to return false.
        if (part == "client" && !clientFound) {
            clientFound = true;
            return readObject(s, at, [&](std::string_view name) {
                const int slot = slotOf(kClient, name);
                if (slot < 0) {
                    std::string_view ignored;
                    // An unknown member is skipped only if its value is a plain text; a list or
                    // object there gives false.
                    return plainText(s, at, ignored);
                }
                // A second member with the same name gives false rather than one of the two being
                // chosen.
                if (clientSeen[slot]) return false;
                clientSeen[slot] = true;
                if (slot == 3 || slot == 5) return readList(s, at, lists[slot == 3 ? 0 : 1]);
                return plainText(s, at, client[slot]);
            });
        }
        if (part == "server" && !serverFound) {
            serverFound = true;
            return readObject(s, at, [&](std::string_view name) {
                const int slot = slotOf(kServer, name);
                std::string_view ignored;
                if (slot < 0) return plainText(s, at, ignored);
                if (serverSeen[slot]) return false;
                serverSeen[slot] = true;
                return plainText(s, at, server[slot]);
            });
        }
        return false;
    });
    skipBlanks(s, at);
    // The whole text must be this one object, apart from trailing blanks.
    if (!plain || at != s.size() || !clientFound || !serverFound) return false;
    // A missing text is a debug line of the parser's path.
    for (const size_t slot : {0, 1, 2, 4, 6}) {
        if (!clientSeen[slot]) return false;
    }
    for (const bool seen : serverSeen) {
        if (!seen) return false;
    }
    ClientInfo& facts = read.facts;
    facts = ClientInfo();
    facts.arch = client[0];
    // The hostname and peer host are stored shortened, and the rendered member is named by the
    // shortened hostname, not by fileName.
    facts.hostname = ClientInfo::shortHostName(std::string(client[1]));
    facts.ip = client[2];
    facts.os = client[4];
    facts.version = client[6];
    facts.date = server[0];
    facts.epoch = server[1];
    facts.peerHost = ClientInfo::shortHostName(std::string(server[2]));
    facts.peerAddress = server[3];
    // A host without a name is left to the parser's path, which reports it.
    if (facts.hostname.empty()) return false;
    read.fileName = fileName;
    std::string& out = read.member;
    out.clear();
    out.reserve(text.size());
    // The name goes at 3 spaces, the client object at 6 and its members at 9, in kClient order.
    out += "   ";
    quoted(out, facts.hostname);
    out += " : {\n      \"client\" : {";
    appendField(out, kClient[0], facts.arch, false);
    appendField(out, kClient[1], facts.hostname, false);
    appendField(out, kClient[2], facts.ip, false);
    out += "\n         \"jobs\" : ";
    appendList(out, lists[0]);
    out += ',';
    appendField(out, kClient[4], facts.os, false);
    out += "\n         \"patches\" : ";
    appendList(out, lists[1]);
    out += ',';
    appendField(out, kClient[6], facts.version, true);
    out += "\n      }";
    // head marks the end of the client object; from its comma onward, the server object and the
    // closing brace form the tail counted by tailSize.
    const size_t head = out.size();
    out += ",\n      \"server\" : {";
    appendField(out, kServer[0], facts.date, false);
    appendField(out, kServer[1], facts.epoch, false);
    appendField(out, kServer[2], facts.peerHost, false);
    appendField(out, kServer[3], facts.peerAddress, true);
    out += "\n      }\n   }";
    read.tailSize = out.size() - head;
    return true;
}

}  // namespace Ulmaro
