#include "server/ClientInfoFileLoader.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/FileOps.h"
#include "common/StringUtils.h"
#include "logger/ProtocolMessages.h"
#include "platform/FileSystem.h"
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
    std::string content;
    Json::Value root;
    if (Platform::readWholeFile(path, content) != 0 || !JsonText::parse(content, root, true, JsonText::kFileDepth) ||
        !(root.isNull() || root.isObject())) {
        setAside(log, path);
        return false;
    }
    std::string().swap(content);
    // As at a hello: a file edited by hand may hold any bytes.
    JsonText::escapeTexts(root);
    for (const std::string& name : root.getMemberNames()) {
        ClientInfo record;
        Json::Value client;
        const bool shaped = recordFromMember(log, name, root[name], record, client);
        // What is read is let go at once, so that the table and the document
        // are never both whole in memory.
        root.removeMember(name);
        if (!shaped) continue;
        std::string key = ClientInfo::keyOf(name);
        if (key.empty()) {
            debugLine(log, 1, "ServerFunctions::parseClientInfoJson: Skipping the member " + quoted(name) +
                             ": it gives no host name");
            continue;
        }
        std::string source = record.peerAddress;
        loaded.emplace_back(std::move(key), ClientInfoRecord::make(std::move(record), std::move(client), std::move(source)));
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
