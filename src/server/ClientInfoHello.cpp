#include "server/ClientInfoHello.h"

#include <iterator>
#include <new>
#include <utility>

#include "common/DateTime.h"
#include "server/ClientInfoRecord.h"
#include "server/JsonText.h"

namespace Ulmaro {

namespace {

// The members of a hello that are texts.
constexpr const char* kTextMembers[] = {"hostname", "ip", "os", "arch", "version"};

// A host name as the files of earlier versions hold it: JsonCpp writes bytes
// that are not UTF-8 as U+FFFD and cuts a member name at a NUL.
std::string formerlyWritten(const std::string& name) {
    Json::Value document(Json::objectValue);
    document[name] = true;
    Json::Value back;
    if (!JsonText::parse(Json::StyledWriter().write(document), back, false, JsonText::kFileDepth) || back.size() != 1) return name;
    return back.getMemberNames().front();
}

}  // namespace

ClientInfoHello::ClientInfoHello(const std::string& peerHost, const std::string& peerAddress, int64_t now,
                                 const std::string& source)
    : from_(source.empty() ? peerAddress : source) {
    server_.peerHost = peerHost;
    server_.peerAddress = peerAddress;
    server_.epoch = std::to_string(now);
    server_.date = DateTime(static_cast<int32_t>(now)).toLocalString(false, true);
}

bool ClientInfoHello::read(const ProtocolLog& log, ClientInfoTable& table, const std::string& text,
                           std::string* helloHost) {
    // A host says hello again with the text of its last hello: its record is
    // made again from the last one, without reading the text.
    const ClientInfoRecord::Digest digest = ClientInfoRecord::digestOf(text);
    try {
        if (const ClientInfoTable::Record last = table.sameHello(log, from_, digest)) {
            record_ = ClientInfoRecord::again(*last, server_, from_);
            if (record_) {
                key_ = formerKey_ = ClientInfo::keyOf(last->hostname);
                if (helloHost != nullptr) *helloHost = last->name;
                return true;
            }
        }
    } catch (const std::bad_alloc&) {
        ClientInfoRecord::refuse(log, server_.peerHost, server_.peerAddress, "No memory for the record");
        return false;
    }
    return parse(log, text, digest, helloHost);
}

bool ClientInfoHello::parse(const ProtocolLog& log, const std::string& text, const ClientInfoRecord::Digest& digest,
                            std::string* helloHost) {
    const std::string& peerHost = server_.peerHost;
    const std::string& peerAddress = server_.peerAddress;
    Json::Value root;
    if (!JsonText::parse(text, root, false, JsonText::kHelloDepth)) {
        ClientInfoRecord::refuse(log, peerHost, peerAddress,
                                 "ServerFunctions::addClientInfo: Parse error for this client info: " + text);
        return false;
    }
    if (!root.isObject() || root["hostname"].isNull()) {
        ClientInfoRecord::refuse(log, peerHost, peerAddress, "Missing 'hostname'");
        return false;
    }
    std::string sentName;
    JsonText::scalarMember(root, "hostname", sentName);
    if (helloHost != nullptr) *helloHost = sentName;
    // Kept in a form that the file gives back as it is, so that a reload
    // finds the same key: otherwise the next hello would add the host twice.
    const bool escaped = JsonText::escapeTexts(root);
    ClientInfo record = server_;
    std::string* const fields[] = {&record.hostname, &record.ip, &record.os, &record.arch, &record.version};
    for (size_t i = 0; i < std::size(kTextMembers); ++i) {
        if (!JsonText::scalarMember(root, kTextMembers[i], *fields[i])) {
            ClientInfoRecord::refuse(log, peerHost, peerAddress, std::string("'") + kTextMembers[i] + "' is not a text");
            return false;
        }
    }
    // An empty key would match every nameless peer of a dist request.
    record.hostname = ClientInfo::keyOf(record.hostname);
    if (record.hostname.empty()) {
        ClientInfoRecord::refuse(log, peerHost, peerAddress, "Empty 'hostname'");
        return false;
    }
    key_ = record.hostname;
    // The key under which an earlier version's file brought this host back.
    formerKey_ = escaped ? ClientInfo::keyOf(formerlyWritten(sentName)) : key_;
    try {
        // Only a text that needed no escaping is known again by its digest.
        record_ = ClientInfoRecord::make(std::move(record), std::move(root), from_, escaped ? nullptr : &digest);
    } catch (const std::bad_alloc&) {
        ClientInfoRecord::refuse(log, peerHost, peerAddress, "No memory for the record");
        return false;
    }
    return true;
}

}  // namespace Ulmaro
