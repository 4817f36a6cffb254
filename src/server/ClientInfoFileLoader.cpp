#include "server/ClientInfoFileLoader.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "common/FileOps.h"
#include "common/StringUtils.h"
#include "common/Utf8Text.h"
#include "logger/ProtocolMessages.h"
#include "platform/FileSystem.h"
#include "server/ClientInfoFileScanner.h"
#include "server/JsonText.h"

namespace Ulmaro {

namespace {

// The members of a stored "client" object that are texts.
constexpr const char* kTextMembers[] = {"hostname", "ip", "os", "arch", "version"};

void debugLine(const ProtocolLog& log, int32_t level, const std::string& text) {
    if (log.wants(level)) log.debug(level, text);
}

// The client object of a loaded record, rebuilt from its fields.
Json::Value rebuildClient(const ClientInfo& record, const std::vector<std::string>& jobs,
                          const std::vector<std::string>& patches) {
    Json::Value client(Json::objectValue);
    client["hostname"] = record.hostname;
    client["ip"] = record.ip;
    client["os"] = record.os;
    client["arch"] = record.arch;
    client["version"] = record.version;
    Json::Value& jobList = client["jobs"] = Json::Value(Json::arrayValue);
    for (const std::string& job : jobs) jobList.append(job);
    Json::Value& patchList = client["patches"] = Json::Value(Json::arrayValue);
    for (const std::string& patch : patches) patchList.append(patch);
    return client;
}

// A member as read: its name as the table sees it (escaped like every text
// of the file), its key and its record (none when it gives no record).
struct ReadMember {
    std::string name;
    std::string key;
    ClientInfoTable::Record record;
};

void readMember(const ProtocolLog& log, const std::string& name, const Json::Value& member, ReadMember& read) {
    read.name = name;
    ClientInfo record;
    Json::Value client;
    if (!ClientInfoFileLoader::recordFromMember(log, name, member, record, client)) return;
    read.key = ClientInfo::keyOf(name);
    if (read.key.empty()) {
        debugLine(log, 1, "ServerFunctions::parseClientInfoJson: Skipping the member " + quoted(name) +
                         ": it gives no host name");
        return;
    }
    std::string source = record.peerAddress;
    read.record = ClientInfoRecord::make(std::move(record), std::move(client), std::move(source));
}

// One member of the file as read and as parsed.
struct ParsedMember {
    std::string token;
    std::string text;
    bool usable = false;
    std::string raw;
    ReadMember read;
};

void parseMember(const ProtocolLog& log, ParsedMember& parsed) {
    Json::Value name;
    Json::Value member;
    // The member alone is one level less deep than in the file.
    if (!JsonText::parse(parsed.token, name, false, 1) || !name.isString() ||
        !JsonText::parse(parsed.text, member, true, JsonText::kFileDepth - 1) || !member.isObject()) {
        return;
    }
    std::string().swap(parsed.text);
    parsed.raw = name.asString();
    // JsonCpp cuts member names at a NUL: its own reading decides such a file.
    if (parsed.raw.find('\0') != std::string::npos) return;
    JsonText::escapeTexts(member);
    readMember(log, Utf8Text::escaped(parsed.raw), member, parsed.read);
    parsed.usable = true;
}

// The file member by member into members, by name, as the whole document
// would give them: of two members of one name the later, and a name that
// escaping changes replaces one it then equals. False when the file is not
// of the plain shape or cannot be read: members is then left incomplete.
bool readByMember(const ProtocolLog& log, const std::string& path, std::map<std::string, ReadMember>& members) {
    Platform::FileSystem& fs = Platform::currentFileSystem();
    int fd = -1;
    if (fs.open(path, Platform::kOpenRead, 0, fd) != 0) return false;
    const Platform::UniqueDescriptor file(fd);
    ClientInfoFileScanner scanner(fd);
    std::map<std::string, ReadMember> byName;
    for (;;) {
        ParsedMember parsed;
        const ClientInfoFileScanner::Step step = scanner.next(parsed.token, parsed.text);
        if (step == ClientInfoFileScanner::Step::End) break;
        if (step == ClientInfoFileScanner::Step::Unusual) return false;
        parseMember(log, parsed);
        if (!parsed.usable) return false;
        // In the file's order, so that the later of two members stays.
        byName[parsed.raw] = std::move(parsed.read);
    }
    // Escaped names after the ones that stay, as escaping the document re-keys them.
    for (const bool renamed : {false, true}) {
        for (auto& [raw, read] : byName) {
            if ((read.name != raw) == renamed) members[read.name] = std::move(read);
        }
    }
    return true;
}

// The file parsed whole by JsonCpp into members; false when it is not JSON
// or not an object.
bool readWhole(const ProtocolLog& log, const std::string& path, std::map<std::string, ReadMember>& members) {
    std::string content;
    Json::Value root;
    if (Platform::readWholeFile(path, content) != 0 || !JsonText::parse(content, root, true, JsonText::kFileDepth) ||
        !(root.isNull() || root.isObject())) {
        return false;
    }
    std::string().swap(content);
    // As at a hello: a file edited by hand may hold any bytes.
    JsonText::escapeTexts(root);
    for (const std::string& name : root.getMemberNames()) {
        readMember(log, name, root[name], members[name]);
        // What is read is let go at once, so that the table and the document
        // are never both whole in memory.
        root.removeMember(name);
    }
    return true;
}

}  // namespace

void ClientInfoFileLoader::setAside(const ProtocolLog& log, const std::string& path) {
    const std::string invalid = path + kInvalidSuffix;
    if (FileOps::move(path, invalid, true)) {
        ParamStream params;
        params.appendString(path).appendString(invalid);
        log.error(ProtocolMessages::CLIENT_INFO_SET_ASIDE, params);
    } else {
        debugLine(log, 1, "ServerFunctions::parseClientInfoJson: Cannot move " + quoted(path) + " to " + quoted(invalid));
    }
}

bool ClientInfoFileLoader::recordFromMember(const ProtocolLog& log, const std::string& name,
                                            const Json::Value& member, ClientInfo& record, Json::Value& rebuilt) {
    const auto skip = [&](const std::string& what) {
        debugLine(log, 1, "ServerFunctions::parseClientInfoJson: Skipping " + what + " of " + quoted(name) +
                         ": not of the expected shape");
    };
    if (!member.isObject()) {
        skip("the member");
        return false;
    }
    const Json::Value& client = member["client"];
    const Json::Value& server = member["server"];
    std::vector<std::string> jobs;
    std::vector<std::string> patches;
    if (client.isObject()) {
        std::string* const fields[] = {&record.hostname, &record.ip, &record.os, &record.arch, &record.version};
        for (size_t i = 0; i < std::size(kTextMembers); ++i) {
            if (!JsonText::scalarMember(client, kTextMembers[i], *fields[i])) skip(std::string("\"") + kTextMembers[i] + "\"");
        }
        record.hostname = ClientInfo::shortHostName(record.hostname);
        if (client.isMember("jobs") && !JsonText::scalarArray(client["jobs"], jobs)) {
            jobs.clear();
            skip("\"jobs\"");
        }
        if (client.isMember("patches") && !JsonText::scalarArray(client["patches"], patches)) {
            patches.clear();
            skip("\"patches\"");
        }
    } else if (!client.isNull()) {
        skip("\"client\"");
    }
    if (server.isObject()) {
        const std::pair<const char*, std::string*> fields[] = {
            {"hostname", &record.peerHost}, {"ip", &record.peerAddress}, {"date", &record.date},
            {"epoch", &record.epoch}};
        for (const auto& [key, field] : fields) {
            if (!JsonText::scalarMember(server, key, *field)) skip(std::string("\"server\" \"") + key + "\"");
        }
        record.peerHost = ClientInfo::shortHostName(record.peerHost);
    } else if (!server.isNull()) {
        skip("\"server\"");
    }
    rebuilt = rebuildClient(record, jobs, patches);
    return true;
}

bool ClientInfoFileLoader::load(const ProtocolLog& log, const std::string& path,
                                std::vector<std::pair<std::string, ClientInfoTable::Record>>& loaded) {
    // Member by member, so that a large file costs one member beside the
    // table; a file of another shape is parsed whole, as it always was.
    std::map<std::string, ReadMember> members;
    if (!readByMember(log, path, members)) {
        members.clear();
        if (!readWhole(log, path, members)) {
            setAside(log, path);
            return false;
        }
    }
    for (auto& [name, read] : members) {
        if (read.record) loaded.emplace_back(std::move(read.key), std::move(read.record));
    }
    // The most recently greeted first; of equal times the earlier member.
    std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
        int64_t first = 0;
        int64_t second = 0;
        const bool firstKnown = a.second->greetedAt(first);
        const bool secondKnown = b.second->greetedAt(second);
        if (firstKnown != secondKnown) return firstKnown;
        return firstKnown && first > second;
    });
    return true;
}

}  // namespace Ulmaro
