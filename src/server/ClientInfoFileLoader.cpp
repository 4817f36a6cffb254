#include "server/ClientInfoFileLoader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/FileOps.h"
#include "common/StringUtils.h"
#include "common/Utf8Text.h"
#include "logger/ProtocolMessages.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/ThreadControl.h"
#include "server/ClientInfoFileScanner.h"
#include "server/JsonText.h"

namespace Ulmaro {

namespace {

// The members of a stored "client" object that are texts.
constexpr const char* kTextMembers[] = {"hostname", "ip", "os", "arch", "version"};

void debugLine(const ProtocolLog& log, int32_t level, const std::string& text) {
    if (log.wants(level)) log.debug(level, text);
}

// The client object of a loaded record, rebuilt from its fields and lists.
Json::Value rebuildClient(const ClientInfo& record, Json::Value&& jobs, Json::Value&& patches) {
    Json::Value client(Json::objectValue);
    client["hostname"] = record.hostname;
    client["ip"] = record.ip;
    client["os"] = record.os;
    client["arch"] = record.arch;
    client["version"] = record.version;
    client["jobs"] = std::move(jobs);
    client["patches"] = std::move(patches);
    return client;
}

// A list of the client object as the rebuilt client holds it: texts, a
// null as an empty text. False (list empty) when it is no list of scalars.
// A list of texts alone is taken from an owned member rather than copied:
// a host's lists are most of its member.
bool listOf(const Json::Value& client, Json::Value* owned, const char* key, Json::Value& list) {
    list = Json::Value(Json::arrayValue);
    const Json::Value* found = client.find(key, key + std::char_traits<char>::length(key));
    if (found == nullptr) return true;
    if (!found->isArray()) return false;
    bool texts = true;
    for (const Json::Value& item : *found) {
        if (item.isObject() || item.isArray()) return false;
        texts = texts && item.isString();
    }
    if (texts && owned != nullptr) {
        list.swap((*owned)[key]);
        return true;
    }
    for (const Json::Value& item : *found) list.append(item.isNull() ? std::string() : item.asString());
    return true;
}

// The record of a member; owned, when given, is the member itself, whose
// lists may be taken.
bool fromMember(const ProtocolLog& log, const std::string& name, const Json::Value& member, Json::Value* owned,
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
    Json::Value jobs(Json::arrayValue);
    Json::Value patches(Json::arrayValue);
    if (client.isObject()) {
        std::string* const fields[] = {&record.hostname, &record.ip, &record.os, &record.arch, &record.version};
        for (size_t i = 0; i < std::size(kTextMembers); ++i) {
            if (!JsonText::scalarMember(client, kTextMembers[i], *fields[i])) skip(std::string("\"") + kTextMembers[i] + "\"");
        }
        record.hostname = ClientInfo::shortHostName(record.hostname);
        Json::Value* const ownedClient = owned != nullptr ? &(*owned)["client"] : nullptr;
        if (!listOf(client, ownedClient, "jobs", jobs)) skip("\"jobs\"");
        if (!listOf(client, ownedClient, "patches", patches)) skip("\"patches\"");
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
    rebuilt = rebuildClient(record, std::move(jobs), std::move(patches));
    return true;
}

// A member as read: its name as the table sees it (escaped like every text
// of the file), its key and its record (none when it gives no record).
struct ReadMember {
    std::string name;
    std::string key;
    ClientInfoTable::Record record;
};

void readMember(const ProtocolLog& log, const std::string& name, Json::Value& member, ReadMember& read) {
    read.name = name;
    ClientInfo record;
    Json::Value client;
    if (!fromMember(log, name, member, &member, record, client)) return;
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
    // Set, under the pool's lock, by the thread that parsed it.
    bool done = false;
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
    parsed.text.clear();
    parsed.raw = name.asString();
    // JsonCpp cuts member names at a NUL: its own reading decides such a file.
    if (parsed.raw.find('\0') != std::string::npos) return;
    JsonText::escapeTexts(member);
    readMember(log, Utf8Text::escaped(parsed.raw), member, parsed.read);
    parsed.usable = true;
}

// Members handed from the scanner to the parsing threads. Shared with
// them, so that nothing they touch goes before the last of them.
struct ParsePool {
    explicit ParsePool(const ProtocolLog& log) : log(log) {}

    const ProtocolLog log;
    Platform::Mutex mutex;
    std::condition_variable_any changed;
    // The members in the file's order not yet taken by the scanner's
    // thread: each written by the one thread that took it from waiting,
    // read once it is done. A deque: members pushed or taken at either end
    // leave the others where they are.
    std::deque<ParsedMember> members GUARDED_BY(mutex);
    std::deque<ParsedMember*> waiting GUARDED_BY(mutex);
    size_t busy GUARDED_BY(mutex) = 0;
    size_t running GUARDED_BY(mutex) = 0;
    bool ended GUARDED_BY(mutex) = false;
    bool failed GUARDED_BY(mutex) = false;
    std::exception_ptr error GUARDED_BY(mutex);
    // Buffers of parsed members' texts, for the scanner to read later
    // members into: a buffer a member, made by one thread and freed by
    // another, kept the allocator growing and trimming its heap.
    std::vector<std::string> spare GUARDED_BY(mutex);
};

constexpr size_t kSpareTexts = 64;

// The members one parsing thread takes until the scanner has ended or a
// member has failed. Lets nothing escape: it is a thread's body.
void parseMembers(const std::shared_ptr<ParsePool>& pool) {
    Platform::MutexLock hold(pool->mutex);
    for (;;) {
        pool->changed.wait(hold, [&]() REQUIRES(pool->mutex) {
            return !pool->waiting.empty() || pool->ended || pool->failed;
        });
        if (pool->waiting.empty() || pool->failed) break;
        ParsedMember* parsed = pool->waiting.front();
        pool->waiting.pop_front();
        ++pool->busy;
        hold.unlock();
        std::exception_ptr error;
        try {
            parseMember(pool->log, *parsed);
        } catch (...) {
            error = std::current_exception();
        }
        hold.lock();
        parsed->text.clear();
        if (pool->spare.size() < kSpareTexts) pool->spare.push_back(std::move(parsed->text));
        parsed->done = true;
        --pool->busy;
        if (error && !pool->error) pool->error = error;
        if (error || !parsed->usable) pool->failed = true;
        pool->changed.notify_all();
    }
    --pool->running;
    pool->changed.notify_all();
}

// The threads that parse members beside the scanner: a member's JsonCpp
// parse, its record's rendering and packing cost several times its scan.
size_t parseThreads() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// The file member by member into members, by name, as the whole document
// would give them: of two members of one name the later, and a name that
// escaping changes replaces one it then equals. False when the file is not
// of the plain shape or cannot be read: members is then left incomplete.
// Throws what parsing a member threw (std::bad_alloc).
bool readByMember(Platform::FileSystem& fs, const ProtocolLog& log, const std::string& path,
                  std::map<std::string, ReadMember>& members) {
    int fd = -1;
    if (fs.open(path, Platform::kOpenRead, 0, fd) != 0) return false;
    const Platform::UniqueDescriptor file(fd, fs);
    ClientInfoFileScanner scanner(fs, fd);
    const auto pool = std::make_shared<ParsePool>(log);
    const size_t threads = parseThreads();
    // A few members a thread wait, so that the file's text in memory stays small.
    const size_t mostWaiting = 4 * threads;
    bool startFailed = false;
    std::map<std::string, ReadMember> byName;
    // The members parsed so far, in the file's order, so that the later of
    // two members stays and only the records are held while the file is read.
    const auto takeDone = [&]() REQUIRES(pool->mutex) {
        while (!pool->members.empty() && pool->members.front().done) {
            ParsedMember& parsed = pool->members.front();
            if (parsed.usable) byName[parsed.raw] = std::move(parsed.read);
            pool->members.pop_front();
        }
    };
    bool plain = true;
    std::string spareText;
    for (;;) {
        ParsedMember parsed;
        parsed.text.swap(spareText);
        const ClientInfoFileScanner::Step step = scanner.next(parsed.token, parsed.text);
        if (step == ClientInfoFileScanner::Step::End) break;
        if (step == ClientInfoFileScanner::Step::Unusual) {
            plain = false;
            break;
        }
        Platform::MutexLock hold(pool->mutex);
        if (pool->failed) break;
        // One thread more while each has a member (up to threads): a file of
        // a few members starts a few, not a thread per core.
        if (!startFailed && pool->running < threads && pool->waiting.size() + pool->busy >= pool->running) {
            ++pool->running;
            if (Platform::ThreadControl::start(std::make_shared<Platform::ThreadControl>(), [pool]() -> int32_t {
                    parseMembers(pool);
                    return 0;
                }) != 0) {
                --pool->running;
                startFailed = true;
            }
        }
        if (pool->running == 0) {
            // No thread could be made: the scanner's own parses it.
            hold.unlock();
            parseMember(log, parsed);
            if (!parsed.usable) return false;
            byName[parsed.raw] = std::move(parsed.read);
            continue;
        }
        takeDone();
        pool->changed.wait(hold, [&]() REQUIRES(pool->mutex) {
            return pool->waiting.size() < mostWaiting || pool->failed;
        });
        if (pool->failed) break;
        pool->members.push_back(std::move(parsed));
        pool->waiting.push_back(&pool->members.back());
        if (!pool->spare.empty()) {
            spareText.swap(pool->spare.back());
            pool->spare.pop_back();
        }
        pool->changed.notify_all();
    }
    {
        Platform::MutexLock hold(pool->mutex);
        pool->ended = true;
        pool->changed.notify_all();
        pool->changed.wait(hold, [&]() REQUIRES(pool->mutex) { return pool->running == 0; });
        if (pool->error) std::rethrow_exception(pool->error);
        if (pool->failed || !plain) return false;
        takeDone();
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
bool readWhole(Platform::FileSystem& fs, const ProtocolLog& log, const std::string& path,
               std::map<std::string, ReadMember>& members) {
    std::string content;
    Json::Value root;
    if (Platform::readWholeFile(fs, path, content) != 0 ||
        !JsonText::parse(content, root, true, JsonText::kFileDepth) ||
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

void ClientInfoFileLoader::setAside(const Platform::PlatformServices& services, const ProtocolLog& log,
                                    const std::string& path) {
    const std::string invalid = path + kInvalidSuffix;
    if (FileOps::move(services, path, invalid, true)) {
        ParamStream params;
        params.appendString(path).appendString(invalid);
        log.error(ProtocolMessages::CLIENT_INFO_SET_ASIDE, params);
    } else {
        debugLine(log, 1, "ServerFunctions::parseClientInfoJson: Cannot move " + quoted(path) + " to " + quoted(invalid));
    }
}

bool ClientInfoFileLoader::recordFromMember(const ProtocolLog& log, const std::string& name,
                                            const Json::Value& member, ClientInfo& record, Json::Value& rebuilt) {
    return fromMember(log, name, member, nullptr, record, rebuilt);
}

bool ClientInfoFileLoader::load(const Platform::PlatformServices& services, const ProtocolLog& log,
                                const std::string& path,
                                std::vector<std::pair<std::string, ClientInfoTable::Record>>& loaded) {
    // Member by member, so that a large file costs one member beside the
    // table; a file of another shape is parsed whole, as it always was.
    std::map<std::string, ReadMember> members;
    if (!readByMember(services.fileSystem(), log, path, members)) {
        members.clear();
        if (!readWhole(services.fileSystem(), log, path, members)) {
            setAside(services, log, path);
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
