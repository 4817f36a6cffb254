#include "server/ClientInfoRecord.h"

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "logger/ProtocolMessages.h"
#include "server/JsonText.h"

namespace Ulmaro {

namespace {

std::atomic<uint64_t> nextSerial{1};

}  // namespace

std::string ClientInfoRecord::compactText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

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

bool ClientInfoRecord::clientName(const Json::Value& client, std::string& name) {
    return client.isObject() && client.isMember("hostname") && JsonText::scalarMember(client, "hostname", name);
}

std::shared_ptr<const ClientInfoRecord> ClientInfoRecord::make(ClientInfo&& facts, Json::Value&& client,
                                                               std::string source) {
    auto stored = std::make_shared<ClientInfoRecord>();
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
    stored->cost = kOverhead + stored->member.size() + stored->clientText.size() + stored->name.size();
    for (const std::string* field : {&stored->hostname, &stored->os, &stored->arch, &stored->ip, &stored->version,
                                     &stored->peerAddress, &stored->peerHost, &stored->date, &stored->epoch}) {
        stored->cost += field->size();
    }
    return stored;
}

Json::Value ClientInfoRecord::memberEntry() const {
    std::string text;
    Json::Value document;
    if (!usable || !member.unpack(text) ||
        !JsonText::parse("{" + text + "}", document, false, JsonText::kFileDepth) || !document.isObject() ||
        document.size() != 1) {
        return Json::Value();
    }
    return document[name];
}

}  // namespace Ulmaro
