/*
 * Turns a host's client object and the server's facts into a shared, immutable record. The
 * record's file member is stored as a packed head, and the server-side tail is rendered again
 * whenever it is asked for. make renders the whole member with StyledWriter, checks that the tail
 * rendered by serverTail is its suffix, and keeps only the part before it. memberText joins the
 * head with a fresh tail, memberEntry parses that, and facts reads long facts back out of it.
 * again copies a hello-made record, reuses its head and puts in new server facts.
 */
#include "server/ClientInfoRecord.h"

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include <openssl/evp.h>

#include "logger/ProtocolMessages.h"
#include "server/JsonText.h"

namespace Ulmaro {

namespace {

// Starts at 1 and is only ever incremented with a relaxed fetch_add, which keeps serials unique
// across threads without ordering any other memory.
std::atomic<uint64_t> nextSerial{1};

}  // namespace

// An empty indentation makes the builder write the whole value on one line, with no newlines
// between members.
std::string ClientInfoRecord::compactText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Replaces whatever root held under name with a fresh object, so a second call for the same name
// leaves only the last entry. jsoncpp keeps object members sorted by key, which is why the text
// shows "client" ahead of "server" whatever order they are inserted in.
void ClientInfoRecord::addEntry(const ClientInfo& record, const std::string& name, Json::Value client,
                                Json::Value& root) {
    Json::Value server(Json::objectValue);
    server["hostname"] = record.peerHost;
    server["ip"] = record.peerAddress;
    server["epoch"] = record.epoch;
    server["date"] = record.date;
    Json::Value& entry = root[name] = Json::Value(Json::objectValue);
    entry["server"] = std::move(server);
    entry["client"] = std::move(client);
}

void ClientInfoRecord::refuse(const ProtocolLog& log, const std::string& host, const std::string& address,
                              const std::string& reason) {
    ParamStream params;
    params.appendString(host).appendString(address).appendString(reason);
    log.error(ProtocolMessages::CLIENT_INFO_REFUSED, params);
}

// Only the parse and name failures are logged through refuse. A root that is neither null nor an
// object, or any exception while parsing or inserting, gives -1 silently.
int32_t ClientInfoRecord::entryOf(const ProtocolLog& log, const ClientInfo& record, Json::Value& root) {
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

// isMember is checked first so that scalarMember is never asked about an absent key. A client that
// is not an object, such as an array, is rejected outright.
bool ClientInfoRecord::clientName(const Json::Value& client, std::string& name) {
    return client.isObject() && client.isMember("hostname") && JsonText::scalarMember(client, "hostname", name);
}

namespace {

// The client facts that may be held only in the member, and their bits.
constexpr const char* kFactNames[] = {"ip", "os", "arch", "version"};
// n indexes kFactNames (0 ip, 1 os, 2 arch, 3 version). Every caller loops below
// std::size(kFactNames), which is the only range these arrays cover.
std::string* factField(ClientInfo& facts, size_t n) {
    std::string* const fields[] = {&facts.ip, &facts.os, &facts.arch, &facts.version};
    return fields[n];
}
const std::string& factOf(const ClientInfo& facts, size_t n) {
    const std::string* const fields[] = {&facts.ip, &facts.os, &facts.arch, &facts.version};
    return *fields[n];
}

// The tail of the member that the server's facts make: everything after
// the client object, which StyledWriter writes as it is whatever that object
// is (members in order, "client" before "server"). Empty when it cannot be found.
std::string serverTail(const ClientInfo& facts, const std::string& name) {
    // An empty client object renders as a known literal, so everything after it belongs to the
    // server part. Dropping the text's final "\n}\n" keeps the comma, the server object and the
    // member's closing brace.
    Json::Value single;
    ClientInfoRecord::addEntry(facts, name, Json::Value(Json::objectValue), single);
    const std::string text = Json::StyledWriter().write(single);
    // The name is on the first line (a newline in it is written escaped).
    static const std::string kEmptyClient = "\"client\" : {}";
    // Searching from index 2 skips the "{\n" that opens the document. The client literal is
    // therefore looked for only after the name's line, never inside the name.
    const size_t line = text.find('\n', 2);
    const size_t at = line == std::string::npos ? line : text.find(kEmptyClient, line);
    // The +3 ensures the closing "\n}\n" lies past the literal, so the substring length below
    // cannot underflow.
    if (at == std::string::npos || text.size() < at + kEmptyClient.size() + 3) return std::string();
    const size_t from = at + kEmptyClient.size();
    return text.substr(from, text.size() - 3 - from);
}

// What a record costs beside its member: its facts and texts.
uint64_t costOf(const ClientInfoRecord& record) {
    // Counts the packed member once and each fact text at its current length. make therefore calls
    // this only after the long facts and clientText were released.
    uint64_t cost = ClientInfoRecord::kOverhead + record.memberSize() + record.clientText.size() + record.name.size();
    for (const std::string* field : {&record.hostname, &record.os, &record.arch, &record.ip, &record.version,
                                     &record.peerAddress, &record.peerHost, &record.date, &record.epoch}) {
        cost += field->size();
    }
    return cost;
}

}  // namespace

// SHA-256 over the raw bytes. If EVP_Digest fails or reports an unexpected length, the
// value-initialized digest is returned instead.
ClientInfoRecord::Digest ClientInfoRecord::digestOf(const std::string& text) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        // No digest matches no record: the hello is read in full.
        return Digest{};
    }
    return digest;
}

std::shared_ptr<const ClientInfoRecord> ClientInfoRecord::make(ClientInfo&& facts, Json::Value&& client,
                                                               std::string source, const Digest* helloDigest) {
    auto stored = std::make_shared<ClientInfoRecord>();
    // Assigning through the base reference moves in only the ClientInfo part; the record's own
    // fields keep their defaults.
    static_cast<ClientInfo&>(*stored) = std::move(facts);
    stored->source = std::move(source);
    stored->serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
    try {
        if (clientName(client, stored->name)) {
            // The member alone in a document: "{\n" + member + "\n}\n", as
            // StyledWriter writes every member of the file's top level.
            Json::Value single;
            addEntry(*stored, stored->name, std::move(client), single);
            const std::string text = Json::StyledWriter().write(single);
            // StyledWriter wraps a single member in "{\n" and "\n}\n", five characters in all. For
            // example, a 305-character text holds a 300-character member starting at index 2.
            const size_t memberLength = text.size() - 5;
            const std::string tail = serverTail(*stored, stored->name);
            // The head is split off only when the fresh tail is exactly the member's suffix.
            // Otherwise tailSize_ stays 0 and the whole member is packed, which also rules out
            // fromHello and again.
            const bool split = !tail.empty() && tail.size() < memberLength &&
                               text.compare(2 + memberLength - tail.size(), tail.size(), tail) == 0;
            stored->tailSize_ = split ? static_cast<uint32_t>(tail.size()) : 0;
            stored->head_ = PackedText(text.substr(2, memberLength - stored->tailSize_));
            stored->usable = true;
        }
    } catch (const std::bad_alloc&) {
        // Out-of-memory propagates; any other jsoncpp or packing error only leaves the record
        // unusable.
        throw;
    } catch (const std::exception&) {
        stored->usable = false;
    }
    // Held once: the text only of a record the writer cannot convert, for its report.
    if (stored->usable) {
        // Swapping with an empty string releases the buffer, which clear() may keep.
        std::string().swap(stored->clientText);
    } else {
        stored->clientText = compactText(client);
    }
    // Long facts are read back from the member when asked for, when it gives
    // them back as they are.
    if (stored->usable) {
        // Bit n marks fact n as longer than kPlainFactBytes. For example, a 80-byte os and a
        // 100-byte version give 0b1010.
        uint8_t bits = 0;
        for (size_t n = 0; n < std::size(kFactNames); ++n) {
            if (factOf(*stored, n).size() > kPlainFactBytes) bits |= static_cast<uint8_t>(1u << n);
        }
        if (bits != 0) {
            // This must be set before facts() is called, because facts() reads the marked fields
            // back from the member only when these bits are nonzero.
            stored->factsInMember_ = bits;
            const ClientInfo back = stored->facts();
            // The long fields are dropped only if the round trip through the member reproduces all
            // four facts byte for byte. Otherwise the bits are reset and every fact stays held
            // plainly.
            bool same = true;
            for (size_t n = 0; n < std::size(kFactNames); ++n) {
                same = same && factOf(back, n) == factOf(*stored, n);
            }
            if (same) {
                for (size_t n = 0; n < std::size(kFactNames); ++n) {
                    if ((bits & (1u << n)) != 0) std::string().swap(*factField(*stored, n));
                }
            } else {
                stored->factsInMember_ = 0;
            }
        }
    }
    if (helloDigest != nullptr && stored->usable && stored->tailSize_ != 0) {
        stored->fromHello = true;
        stored->helloDigest = *helloDigest;
    }
    // The cost is taken last, after the texts above were released.
    stored->cost = costOf(*stored);
    return stored;
}

std::shared_ptr<const ClientInfoRecord> ClientInfoRecord::again(const ClientInfoRecord& last, const ClientInfo& server,
                                                                std::string source) {
    // Only the tail carries server facts, so again needs a split head. The copy keeps head_, name,
    // the client facts and factsInMember_ unchanged.
    if (!last.fromHello || !last.usable || last.tailSize_ == 0) return nullptr;
    auto stored = std::make_shared<ClientInfoRecord>(last);
    stored->peerHost = server.peerHost;
    stored->peerAddress = server.peerAddress;
    stored->date = server.date;
    stored->epoch = server.epoch;
    stored->source = std::move(source);
    stored->serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
    // The new server facts usually change the tail's length. tailSize_ must follow it, or
    // memberText would reject the record.
    const std::string tail = serverTail(*stored, stored->name);
    if (tail.empty()) return nullptr;
    stored->tailSize_ = static_cast<uint32_t>(tail.size());
    stored->cost = costOf(*stored);
    return stored;
}

// text is cleared on every failure, so a caller never receives half a member.
bool ClientInfoRecord::memberText(std::string& text) const {
    if (!usable || !head_.unpack(text)) {
        text.clear();
        return false;
    }
    if (tailSize_ == 0) return true;
    try {
        const std::string tail = serverTail(*this, name);
        // Written from the same facts, so of the length it had at make.
        if (tail.size() != tailSize_) {
            text.clear();
            return false;
        }
        text.append(tail);
    } catch (const std::exception&) {
        text.clear();
        return false;
    }
    return true;
}

Json::Value ClientInfoRecord::memberEntry() const {
    std::string text;
    Json::Value document;
    // Braces around the member make a one-member document. Any other member count means the text
    // did not round-trip, and null is returned.
    if (!memberText(text) || !JsonText::parse("{" + text + "}", document, false, JsonText::kFileDepth) ||
        !document.isObject() || document.size() != 1) {
        return Json::Value();
    }
    return document[name];
}

// Copies the ClientInfo part, then overwrites only the flagged fields with the values found in the
// member's client object.
ClientInfo ClientInfoRecord::facts() const {
    ClientInfo copy = *this;
    if (factsInMember_ == 0) return copy;
    const Json::Value entry = memberEntry();
    const Json::Value client = entry.isObject() ? entry["client"] : Json::Value();
    for (size_t n = 0; n < std::size(kFactNames); ++n) {
        if ((factsInMember_ & (1u << n)) != 0) JsonText::scalarMember(client, kFactNames[n], *factField(copy, n));
    }
    return copy;
}

size_t ClientInfoRecord::heldBytes() const {
    // sizeof covers the object and its inline string storage. The +1 below counts each heap
    // buffer's terminating null.
    size_t bytes = sizeof(*this) + head_.heldBytes();
    for (const std::string* text : {&hostname, &excludeHost, &os, &arch, &ip, &version, &reserved1, &reserved2,
                                    &peerAddress, &peerHost, &date, &epoch, &clientText, &source, &name}) {
        // What a text holds beyond the object: nothing while it is short.
        if (text->capacity() > 15) bytes += text->capacity() + 1;
    }
    return bytes;
}

}  // namespace Ulmaro
