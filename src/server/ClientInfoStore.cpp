#include "server/ClientInfoStore.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "common/DateTime.h"
#include "common/Exception.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/ServerMetrics.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "corelib/LockTiming.h"
#include "corelib/TimedLockGuard.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerUnit.h"
#include "logger/ProtocolMessages.h"
#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/MutexLock.h"
#include "server/JsonText.h"
#include "store/DurableReplace.h"

namespace Ulmaro {

namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// The members of a hello and of a stored "client" object that are texts.
constexpr const char* kTextMembers[] = {"hostname", "ip", "os", "arch", "version"};

// The body under the store's lock, then the timing report under the user's name.
template <class Body>
void underLock(UlmaroCorelib::ThreadLock& lock, const std::string& user, const ProtocolLog& log, Body body) {
    UlmaroCorelib::LockTiming timing;
    {
        UlmaroCorelib::TimedLockGuard guard(lock, timing);
        body();
    }
    UlmaroCorelib::reportLockTiming(timing, user, log.unit());
}

void refuse(const ProtocolLog& log, const std::string& host, const std::string& address, const std::string& reason) {
    ParamStream params;
    params.appendString(host).appendString(address).appendString(reason);
    log.error(ProtocolMessages::CLIENT_INFO_REFUSED, params);
}

void debugLine(const ProtocolLog& log, int32_t level, const std::string& text) {
    if (log.wants(level)) log.debug(level, text);
}

int32_t clamped(uint64_t value) { return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX)); }

// A refused new host counted, and reported at most once a minute: the coded
// WARNING with its first parameters, then the counts.
void reportRefusal(const ProtocolLog& log, ReportThrottle& throttle, int32_t number, ParamStream params) {
    uint64_t since = 0;
    uint64_t total = 0;
    if (!throttle.count(since, total)) return;
    params.appendInt(clamped(since)).appendInt(clamped(total));
    log.warning(number, params);
}

// An Integer of the configuration when it is at least least, else the fallback.
int32_t configuredAtLeast(const ConfReader* reader, const char* key, int32_t least, int32_t fallback) {
    int32_t value = fallback;
    if (reader == nullptr || reader->getInteger(key, value) != ConfReader::CONF_OK || value < least) return fallback;
    return value;
}

// Moves an unusable client-info file out of the way, replacing an older one.
void setAside(const ProtocolLog& log, const std::string& path) {
    const std::string invalid = path + ClientInfoStore::kInvalidSuffix;
    if (FileOps::move(path, invalid, true)) {
        ParamStream params;
        params.appendString(path).appendString(invalid);
        log.error(ProtocolMessages::CLIENT_INFO_SET_ASIDE, params);
    } else {
        debugLine(log, 1, "ServerFunctions::parseClientInfoJson: Cannot move " + quoted(path) + " to " + quoted(invalid));
    }
}

// A JSON value as one line, as a record's client text holds it.
std::string compactText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A host name as the files of earlier versions hold it: JsonCpp writes bytes
// that are not UTF-8 as U+FFFD and cuts a member name at a NUL.
std::string formerlyWritten(const std::string& name) {
    Json::Value document(Json::objectValue);
    document[name] = true;
    Json::Value back;
    if (!JsonText::parse(Json::StyledWriter().write(document), back, false, JsonText::kFileDepth) || back.size() != 1) return name;
    return back.getMemberNames().front();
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

// The record's entry of the file, under the client's own "hostname" text.
void addEntry(const ClientInfo& record, const std::string& name, Json::Value client, Json::Value& root) {
    Json::Value server(Json::objectValue);
    server["hostname"] = record.peerHost;
    server["ip"] = record.peerAddress;
    server["epoch"] = record.epoch;
    server["date"] = record.date;
    Json::Value& entry = root[name] = Json::Value(Json::objectValue);
    entry["server"] = std::move(server);
    entry["client"] = std::move(client);
}

// The client object's "hostname" as text; false when it has none usable.
bool clientName(const Json::Value& client, std::string& name) {
    return client.isObject() && client.isMember("hostname") && JsonText::scalarMember(client, "hostname", name);
}

}  // namespace

bool ClientInfoStore::recordFromMember(const ProtocolLog& log, const std::string& name, const Json::Value& member,
                                       ClientInfo& record, Json::Value& rebuilt) {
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

ClientInfoStore::ClientInfoStore(std::shared_ptr<ServerMetrics> metrics)
    : metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()) {}

void ClientInfoStore::publishSize(size_t records, uint64_t bytes) const {
    metrics_->clientInfoRecords().set(static_cast<int64_t>(records));
    metrics_->clientInfoBytes().set(static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)));
}

ClientInfoStore::~ClientInfoStore() = default;

void ClientInfoStore::attach(ProtocolLog log, SmartPointer<ConfReader> configuration,
                             std::function<void(const std::string&)> cannotSync) {
    Platform::MutexLock hold(attachMutex_);
    cannotSync_ = std::move(cannotSync);
    log_ = std::move(log);
    configuration_ = std::move(configuration);
}

std::function<void(const std::string&)> ClientInfoStore::cannotSyncTeller() const {
    Platform::MutexLock hold(attachMutex_);
    return cannotSync_;
}

ProtocolLog ClientInfoStore::currentLog() const {
    Platform::MutexLock hold(attachMutex_);
    return log_;
}

ClientInfoStore::Limits ClientInfoStore::configuredLimits() const {
    SmartPointer<ConfReader> reader;
    {
        Platform::MutexLock hold(attachMutex_);
        reader = configuration_;
    }
    Limits limits;
    limits.maxRecordSize = static_cast<size_t>(
        configuredAtLeast(reader.get(), ConfigKeys::kUlmaroClientinfoMaxRecordSize, 1, kDefaultMaxRecordSize));
    limits.maxClients = static_cast<size_t>(
        configuredAtLeast(reader.get(), ConfigKeys::kUlmaroClientinfoMaxClients, 1, kDefaultMaxClients));
    limits.expireDays = configuredAtLeast(reader.get(), ConfigKeys::kUlmaroClientinfoExpireDays, 0, kDefaultExpireDays);
    uint64_t bytes = 0;
    if (!reader.isNull() && reader->getSize(ConfigKeys::kUlmaroClientinfoMaxBytes, bytes) == ConfReader::CONF_OK) {
        limits.maxBytes = bytes;
    }
    limits.newHostsPerAddress = static_cast<uint32_t>(configuredAtLeast(
        reader.get(), ConfigKeys::kUlmaroClientinfoNewHostsPerAddress, 0, kDefaultNewHostsPerAddress));
    return limits;
}

bool ClientInfoStore::addClientInfo(const std::string& peerHost, const std::string& peerAddress,
                                    const std::string& text, const std::string& source, std::string* helloHost) {
    const ProtocolLog log = currentLog();
    if (text.empty()) return false;
    const Limits limits = configuredLimits();
    // Refused before it is parsed: a bound on what a record may cost.
    if (text.size() > limits.maxRecordSize) {
        refuse(log, peerHost, peerAddress,
               "The client info has " + std::to_string(text.size()) + " bytes, more than the " +
                   std::to_string(limits.maxRecordSize) + " of " + quoted(ConfigKeys::kUlmaroClientinfoMaxRecordSize));
        return false;
    }
    Json::Value root;
    if (!JsonText::parse(text, root, false, JsonText::kHelloDepth)) {
        refuse(log, peerHost, peerAddress, "ServerFunctions::addClientInfo: Parse error for this client info: " + text);
        return false;
    }
    if (!root.isObject() || root["hostname"].isNull()) {
        refuse(log, peerHost, peerAddress, "Missing 'hostname'");
        return false;
    }
    std::string sentName;
    JsonText::scalarMember(root, "hostname", sentName);
    if (helloHost != nullptr) *helloHost = sentName;
    // Kept in a form that the file gives back as it is, so that a reload
    // finds the same key: otherwise the next hello would add the host twice.
    const bool escaped = JsonText::escapeTexts(root);
    ClientInfo record;
    std::string* const fields[] = {&record.hostname, &record.ip, &record.os, &record.arch, &record.version};
    for (size_t i = 0; i < std::size(kTextMembers); ++i) {
        if (!JsonText::scalarMember(root, kTextMembers[i], *fields[i])) {
            refuse(log, peerHost, peerAddress, std::string("'") + kTextMembers[i] + "' is not a text");
            return false;
        }
    }
    // An empty key would match every nameless peer of a dist request.
    record.hostname = ClientInfo::keyOf(record.hostname);
    if (record.hostname.empty()) {
        refuse(log, peerHost, peerAddress, "Empty 'hostname'");
        return false;
    }
    const int64_t now = Platform::currentClock().realtimeSeconds();
    record.peerHost = peerHost;
    record.peerAddress = peerAddress;
    record.epoch = std::to_string(now);
    record.date = DateTime(static_cast<int32_t>(now)).toLocalString(false, true);
    const std::string key = record.hostname;
    // The key under which an earlier version's file brought this host back.
    const std::string formerKey = escaped ? ClientInfo::keyOf(formerlyWritten(sentName)) : key;
    std::shared_ptr<const Stored> stored;
    try {
        stored = makeStored(std::move(record), std::move(root), source.empty() ? peerAddress : source);
    } catch (const std::bad_alloc&) {
        refuse(log, peerHost, peerAddress, "No memory for the record");
        return false;
    }
    enum class Refusal { None, Clients, Bytes, FromAddress };
    Refusal refusal = Refusal::None;
    size_t count = 0;
    uint64_t bytes = 0;
    const int64_t nowMilliseconds = Platform::currentClock().monotonicMilliseconds();
    underLock(lock_, "ServerFunctions::addClientInfo", log, [&] {
        const auto found = records_.find(key);
        const auto former = formerKey != key ? records_.find(formerKey) : records_.end();
        const bool isNew = found == records_.end() && former == records_.end();
        uint64_t replaced = 0;
        if (found != records_.end()) replaced += found->second->cost;
        if (former != records_.end()) replaced += former->second->cost;
        if (isNew && records_.size() >= limits.maxClients) {
            refusal = Refusal::Clients;
        } else if (stored->cost > replaced && bytes_ - replaced + stored->cost > limits.maxBytes) {
            refusal = Refusal::Bytes;
        } else if (isNew && !newHosts_.admit(source.empty() ? peerAddress : source, limits.newHostsPerAddress,
                                             nowMilliseconds)) {
            refusal = Refusal::FromAddress;
        } else {
            if (former != records_.end()) replaceRecord(formerKey, nullptr);
            replaceRecord(key, std::move(stored));
            ++generation_;
        }
        count = records_.size();
        bytes = bytes_;
    });
    switch (refusal) {
        case Refusal::None:
            break;
        case Refusal::Clients:
            reportRefusal(log, refusedHosts_, ProtocolMessages::CLIENTS_AT_LIMIT, ParamStream().appendInt(clamped(count)));
            debugLine(log, 2, "ServerFunctions::addClientInfo: No room for the new host " + key);
            return false;
        case Refusal::Bytes:
            reportRefusal(log, refusedBytes_, ProtocolMessages::CLIENT_BYTES_AT_LIMIT,
                          ParamStream().appendString(std::to_string(bytes)).appendString(
                              std::to_string(limits.maxBytes)));
            debugLine(log, 2, "ServerFunctions::addClientInfo: No room for the bytes of host " + key);
            return false;
        case Refusal::FromAddress:
            reportRefusal(log, refusedFromAddress_, ProtocolMessages::NEW_HOSTS_AT_LIMIT,
                          ParamStream().appendString(source.empty() ? peerAddress : source).appendInt(
                              clamped(limits.newHostsPerAddress)));
            debugLine(log, 2, "ServerFunctions::addClientInfo: Too many new hosts from " +
                             (source.empty() ? peerAddress : source) + "; not recorded: " + key);
            return false;
    }
    publishSize(count, bytes);
    debugLine(log, 4, "ServerFunctions::addClientInfo: Added client info for host " + key);
    return true;
}

int32_t ClientInfoStore::clientInfoToJson(const ClientInfo& record, Json::Value& root) const {
    const ProtocolLog log = currentLog();
    try {
        Json::Value client;
        if (!JsonText::parse(record.clientText, client, false, JsonText::kHelloDepth)) {
            refuse(log, record.hostname, record.ip, "Parse error");
            return -1;
        }
        std::string name;
        if (!clientName(client, name)) {
            refuse(log, record.hostname, record.ip, "Missing 'hostname'");
            return -1;
        }
        if (!root.isNull() && !root.isObject()) return -1;
        addEntry(record, name, std::move(client), root);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

int32_t ClientInfoStore::createJsonFile(const std::string& confDirectory, const Json::Value& root) const {
    const ProtocolLog log = currentLog();
    if (confDirectory.empty()) return -1;
    try {
        // An empty table is an empty object: "null" is no table.
        static const Json::Value kEmpty(Json::objectValue);
        const Json::Value& document = root.isNull() ? kEmpty : root;
        return writeJsonFile(confDirectory, Json::StyledWriter().write(document), true, nullptr);
    } catch (const std::exception& e) {
        debugLine(log, 1, std::string("ServerFunctions::createJsonFile: ") + e.what());
        return -1;
    }
}

int32_t ClientInfoStore::writeJsonFile(const std::string& confDirectory, const std::string& text, bool checkOld,
                                       Platform::FileStatus* written) const {
    const ProtocolLog log = currentLog();
    if (confDirectory.empty()) return -1;
    const std::string path = confDirectory + kFileName;
    const std::string temp = confDirectory + kTempFileName;
    try {
        if (checkOld && FileOps::exists(path)) {
            std::string content;
            Json::Value old;
            if (Platform::readWholeFile(path, content) != 0 ||
                !JsonText::parse(content, old, true, JsonText::kFileDepth)) {
                setAside(log, path);
            }
        }
        DurableReplaceOptions options;
        options.temporaryName = kTempFileName;
        options.cannotSync = cannotSyncTeller();
        DurableReplaceResult result;
        const int error = durableReplace(path, text, options, &result);
        if (error != 0) {
            debugLine(log, 2, "ServerFunctions::createJsonFile: Failed to write the json file through " + quoted(temp) +
                                  ": " + Platform::errorDescription(error));
            return -1;
        }
        if (written != nullptr) *written = result.written;
        return 0;
    } catch (const std::exception& e) {
        FileUtils::removeFile(temp, false);
        debugLine(log, 1, std::string("ServerFunctions::createJsonFile: ") + e.what());
        return -1;
    }
}

bool ClientInfoStore::parseClientInfoJson(const std::string& path) {
    const ProtocolLog log = currentLog();
    std::string content;
    Json::Value root;
    if (Platform::readWholeFile(path, content) != 0 || !JsonText::parse(content, root, true, JsonText::kFileDepth) ||
        !(root.isNull() || root.isObject())) {
        setAside(log, path);
        return false;
    }
    try {
        // As at a hello: a file edited by hand may hold any bytes.
        JsonText::escapeTexts(root);
        std::vector<std::pair<std::string, std::shared_ptr<const Stored>>> loaded;
        for (const std::string& name : root.getMemberNames()) {
            ClientInfo record;
            Json::Value client;
            if (!recordFromMember(log, name, root[name], record, client)) continue;
            std::string key = ClientInfo::keyOf(name);
            if (key.empty()) {
                debugLine(log, 1, "ServerFunctions::parseClientInfoJson: Skipping the member " + quoted(name) +
                                 ": it gives no host name");
                continue;
            }
            std::string source = record.peerAddress;
            loaded.emplace_back(std::move(key), makeStored(std::move(record), std::move(client), std::move(source)));
        }
        // The most recently greeted first, so that those stay when there is
        // not room for all; of equal times the earlier member.
        std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
            int64_t first = 0;
            int64_t second = 0;
            const bool firstKnown = a.second->greetedAt(first);
            const bool secondKnown = b.second->greetedAt(second);
            if (firstKnown != secondKnown) return firstKnown;
            return firstKnown && first > second;
        });
        const Limits limits = configuredLimits();
        size_t left = 0;
        size_t count = 0;
        uint64_t bytes = 0;
        underLock(lock_, "ServerFunctions::parseClientInfoJson", log, [&] {
            // The first of two members with the same key wins, and a key
            // already present stays.
            for (auto& [key, record] : loaded) {
                if (records_.count(key) != 0) continue;
                if (records_.size() >= limits.maxClients || bytes_ + record->cost > limits.maxBytes) {
                    ++left;
                    continue;
                }
                replaceRecord(key, std::move(record));
                ++generation_;
            }
            count = records_.size();
            bytes = bytes_;
        });
        publishSize(count, bytes);
        if (left > 0) {
            debugLine(log, 1,
                      "ServerFunctions::parseClientInfoJson: " + std::to_string(left) +
                          " record(s) of the file left out: " + quoted(ConfigKeys::kUlmaroClientinfoMaxClients) +
                          " allows " + std::to_string(limits.maxClients) + " hosts, " +
                          quoted(ConfigKeys::kUlmaroClientinfoMaxBytes) + " " + std::to_string(limits.maxBytes) +
                          " bytes");
        }
    } catch (const std::exception& e) {
        debugLine(log, 1, std::string("ServerFunctions::parseClientInfoJson: ") + e.what());
    }
    return true;
}

void ClientInfoStore::parseClientInfo(DistInfo& d) {
    const ProtocolLog log = currentLog();
    debugLine(log, 5, "ServerFunctions::parseClientInfo: Parsing client info");
    d.clientInfoFound = false;
    if (!d.filteringEnabled) return;
    bool empty = false;
    bool byHost = false;
    underLock(lock_, "ServerFunctions::parseClientInfo", log, [&] {
        if (records_.empty()) {
            empty = true;
            return;
        }
        const ClientInfo* found = nullptr;
        if (const auto entry = records_.find(d.clientHost); !d.clientHost.empty() && entry != records_.end()) {
            found = entry->second.get();
            byHost = true;
        } else if (!d.clientAddress.empty()) {
            // What the server saw beats what a client claims.
            for (const auto& [key, record] : records_) {
                if (record->peerAddress == d.clientAddress) {
                    found = record.get();
                    break;
                }
            }
            for (auto entry2 = records_.begin(); found == nullptr && entry2 != records_.end(); ++entry2) {
                if (entry2->second->ip == d.clientAddress) found = entry2->second.get();
            }
        }
        if (found != nullptr) {
            d.clientInfo = *found;
            d.clientInfoFound = true;
        }
    });
    if (empty) {
        log.warning(ProtocolMessages::TEXT, ProtocolLog::text("The client info is empty. Won't be able to filter using "
                                                              "os/arch/version values."));
    } else if (d.clientInfoFound) {
        debugLine(log, 5, byHost ? "Found client info for host : " + d.clientHost
                            : "Found client info for ip : " + d.clientAddress);
    } else {
        debugLine(log, 3, "Client info for host \"" + d.clientHost + "\" and ip \"" + d.clientAddress +
                         "\" not found in ulmaro_client_info.json");
    }
}

ClientInfoStore::Table ClientInfoStore::copyRecords(const std::string& user, uint64_t* generation) {
    const ProtocolLog log = currentLog();
    Table copy;
    underLock(lock_, user, log, [&] {
        copy = records_;
        if (generation != nullptr) *generation = generation_;
    });
    return copy;
}

void ClientInfoStore::dropRecordsBefore(int64_t second) {
    const ProtocolLog log = currentLog();
    std::vector<std::shared_ptr<const Stored>> dropped;
    size_t count = 0;
    uint64_t bytes = 0;
    underLock(lock_, "ServerProtocolHandler::handleClientInfoUpdate", log, [&] {
        for (auto entry = records_.begin(); entry != records_.end();) {
            int64_t greeted = 0;
            if (entry->second->greetedAt(greeted) && greeted <= second) {
                bytes_ -= entry->second->cost;
                addresses_.erase({entry->second->source, entry->first});
                dropped.push_back(std::move(entry->second));
                entry = records_.erase(entry);
            } else {
                ++entry;
            }
        }
        if (!dropped.empty()) ++generation_;
        count = records_.size();
        bytes = bytes_;
    });
    if (dropped.empty()) return;
    publishSize(count, bytes);
    debugLine(log, 3,
              "ServerProtocolHandler::handleClientInfoUpdate: Dropped " + std::to_string(dropped.size()) +
                  " record(s) not refreshed within " + quoted(ConfigKeys::kUlmaroClientinfoExpireDays));
}

bool ClientInfoStore::isOwnFile(const std::string& confDirectory, const std::string& path) {
    Platform::MutexLock hold(writtenMutex_);
    Platform::FileStatus now;
    return !confDirectory.empty() && path == writtenPath_ &&
           Platform::currentFileSystem().pathStatus(path, false, now) == 0 && now.isSameFile(written_) &&
           now.size == written_.size && now.modified.seconds == written_.modified.seconds &&
           now.modified.nanoseconds == written_.modified.nanoseconds;
}

SmartPointer<ThreadInstance> ClientInfoStore::startWriter(const std::shared_ptr<ClientInfoStore>& store,
                                                          std::function<std::string()> confDirectory) {
    const ProtocolLog log = store->currentLog();
    SmartPointer<ThreadInstance> thread;
    try {
        thread = SmartPointer<ThreadInstance>(new ThreadInstance(std::function<int32_t()>(
            [store, confDirectory = std::move(confDirectory)] { return store->runWriter(confDirectory, isStopRequested); })));
    } catch (const std::bad_alloc&) {
        log.error(ProtocolMessages::NO_MEMORY);
        return thread;
    }
    try {
        thread->execute();
        debugLine(log, 3, "ServerProtocolHandler::startClientInfoThread: Started the client info thread: " +
                         std::to_string(thread->getThreadId()));
    } catch (JobException& e) {
        e.addTrace(__FILE__, __LINE__);
        log.error(ProtocolMessages::THREAD_NOT_STARTED, ProtocolLog::text(e.getCodeText()));
        debugLine(log, 1, e.getFullText());
    }
    return thread;
}

std::map<std::string, ClientInfo> ClientInfoStore::records(bool withClientTexts) {
    std::map<std::string, ClientInfo> copy;
    for (const auto& [key, record] : copyRecords("ClientInfoStore::records")) {
        ClientInfo& facts = copy.emplace(key, *record).first->second;
        if (withClientTexts && record->usable) facts.clientText = compactText(memberEntry(*record)["client"]);
    }
    return copy;
}

void ClientInfoStore::replaceRecord(const std::string& key, std::shared_ptr<const Stored> record) {
    const auto found = records_.find(key);
    if (found != records_.end()) {
        bytes_ -= found->second->cost;
        addresses_.erase({found->second->source, key});
        if (record == nullptr) {
            records_.erase(found);
            return;
        }
    } else if (record == nullptr) {
        return;
    }
    bytes_ += record->cost;
    addresses_.emplace(record->source, key);
    if (found != records_.end()) {
        found->second = std::move(record);
    } else {
        records_.emplace(key, std::move(record));
    }
}

std::optional<std::string> ClientInfoStore::hostAt(const std::string& address) {
    std::optional<std::string> host;
    underLock(lock_, "ClientInfoStore::hostAt", currentLog(), [&] {
        const auto first = addresses_.lower_bound({address, std::string()});
        if (first == addresses_.end() || first->first != address) return;
        if (const auto second = std::next(first); second != addresses_.end() && second->first == address) return;
        const auto record = records_.find(first->second);
        if (record == records_.end()) return;
        host = record->second->name.empty() ? record->second->hostname : record->second->name;
    });
    return host;
}

uint64_t ClientInfoStore::heldBytes() {
    uint64_t bytes = 0;
    underLock(lock_, "ClientInfoStore::heldBytes", currentLog(), [&] { bytes = bytes_; });
    return bytes;
}

std::shared_ptr<const ClientInfoStore::Stored> ClientInfoStore::makeStored(ClientInfo&& record, Json::Value&& client,
                                                                          std::string source) {
    auto stored = std::make_shared<Stored>();
    static_cast<ClientInfo&>(*stored) = std::move(record);
    stored->source = std::move(source);
    try {
        if (clientName(client, stored->name)) {
            // The member alone in a document: "{\n" + member + "\n}\n", as
            // StyledWriter writes every member of the file's top level.
            Json::Value single;
            addEntry(*stored, stored->name, std::move(client), single);
            const std::string text = Json::StyledWriter().write(single);
            stored->member = PackedText(text.substr(2, text.size() - 5));
            stored->usable = true;
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        stored->usable = false;
    }
    // Held once: the text only of a record the writer cannot convert, for its report.
    if (stored->usable) {
        std::string().swap(stored->clientText);
    } else {
        stored->clientText = compactText(client);
    }
    stored->cost = kRecordOverhead + stored->member.size() + stored->clientText.size() + stored->name.size();
    for (const std::string* field : {&stored->hostname, &stored->os, &stored->arch, &stored->ip, &stored->version,
                                     &stored->peerAddress, &stored->peerHost, &stored->date, &stored->epoch}) {
        stored->cost += field->size();
    }
    return stored;
}

Json::Value ClientInfoStore::memberEntry(const Stored& record) {
    std::string member;
    Json::Value document;
    if (!record.usable || !record.member.unpack(member) ||
        !JsonText::parse("{" + member + "}", document, false, JsonText::kFileDepth) || !document.isObject() ||
        document.size() != 1) {
        return Json::Value();
    }
    return document[record.name];
}

int32_t ClientInfoStore::writeFile(const std::string& confDirectory) {
    const ProtocolLog log = currentLog();
    debugLine(log, 3, "ServerProtocolHandler::handleClientInfoUpdate: Updating client info");
    const int32_t expireDays = configuredLimits().expireDays;
    if (expireDays > 0) {
        dropRecordsBefore(Platform::currentClock().realtimeSeconds() - int64_t{expireDays} * kSecondsPerDay);
    }
    // Put together outside the lock, so that a hello waits for a copy only.
    uint64_t generation = 0;
    const Table copy = copyRecords("ServerProtocolHandler::handleClientInfoUpdate", &generation);
    const std::string path = confDirectory + kFileName;
    // The file this writer wrote last, unchanged since, needs no reading back,
    // and no writing either while no record changed.
    const bool ownFile = isOwnFile(confDirectory, path);
    bool unchanged = false;
    {
        Platform::MutexLock hold(writtenMutex_);
        unchanged = ownFile && generation == writtenGeneration_;
    }
    if (unchanged) {
        debugLine(log, 4, "ServerProtocolHandler::handleClientInfoUpdate: No record changed; the file stays as it is");
        return 0;
    }
    // The file's members in JsonCpp's order (bytewise, as std::string
    // orders); of two records with the same name the later one stays.
    std::map<std::string, const PackedText*> members;
    for (const auto& [key, record] : copy) {
        Json::Value unused;
        if (record->usable) {
            members[record->name] = &record->member;
        } else if (clientInfoToJson(*record, unused) != 0) {
            debugLine(log, 1, "ServerProtocolHandler::handleClientInfoUpdate: Unable to update client data for host \"" +
                             record->peerHost + "\": " + record->clientText);
        }
    }
    std::string text;
    if (members.empty()) {
        text = Json::StyledWriter().write(Json::Value(Json::objectValue));
    } else {
        size_t size = 4;
        for (const auto& [name, member] : members) size += member->size() + 2;
        text.reserve(size);
        text += "{\n";
        std::string unpacked;
        for (const auto& [name, member] : members) {
            if (!member->unpack(unpacked)) {
                debugLine(log, 1, "ServerProtocolHandler::handleClientInfoUpdate: No memory for the file");
                return -1;
            }
            if (text.size() > 2) text += ",\n";
            text += unpacked;
        }
        text += "\n}\n";
    }
    Platform::FileStatus written;
    const int32_t result = writeJsonFile(confDirectory, text, !ownFile, &written);
    Platform::MutexLock hold(writtenMutex_);
    writtenPath_ = result == 0 && written.inode != 0 ? path : std::string();
    written_ = written;
    writtenGeneration_ = generation;
    return result;
}

bool ClientInfoStore::waitForNextCycle(const std::function<bool()>& stopRequested) {
    for (int32_t step = 0; step < kWaitSteps; ++step) {
        if (stopRequested()) return true;
        sleepMilliseconds(kWaitStepMilliseconds);
    }
    return stopRequested();
}

int32_t ClientInfoStore::runWriter(const std::function<std::string()>& confDirectory,
                                   const std::function<bool()>& stopRequested) {
    const ProtocolLog log = currentLog();
    try {
        debugLine(log, 2, "ClientInfoUpdate handler now running");
        while (!stopRequested()) {
            // A failing cycle ends only itself; the next one tries again.
            try {
                writeFile(confDirectory());
            } catch (const Exception& e) {
                debugLine(log, 1, e.getFullText());
            } catch (const std::exception& e) {
                debugLine(log, 1, std::string("ServerProtocolHandler::handleClientInfoUpdate: ") + e.what());
            }
            debugLine(log, 4, "ServerProtocolHandler::handleClientInfoUpdate: One minute until next update");
            if (waitForNextCycle(stopRequested)) break;
        }
    } catch (...) {
        // A thread entry lets nothing escape.
    }
    return 0;
}

}  // namespace Ulmaro
