/*
 * Turns client records into rows of host, address, last contact and version, either from a map of
 * records already in memory or from the store's JSON file, read and parsed member by member. Both
 * paths end in sortRows, and table or json renders the rows. print joins the steps: it finds the
 * store's directory through server.conf, reads the file there and writes the chosen form, sending
 * any failure text to the error stream.
 */
#include "server/ClientListing.h"

#include <algorithm>
#include <ostream>

#include <json/json.h>

#include "common/FileUtils.h"
#include "common/SystemInfo.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerCentre.h"
#include "network/ProtocolLog.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "server/ClientInfoRecord.h"
#include "server/ClientInfoStore.h"
#include "server/ConfigCheck.h"
#include "server/JsonText.h"

namespace Ulmaro {

namespace {

// The first text that is not empty, as a host's record may lack either.
const std::string& either(const std::string& first, const std::string& second) {
    return first.empty() ? second : first;
}

void sortRows(std::vector<ClientListing::Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const ClientListing::Row& a, const ClientListing::Row& b) {
        // Most recent contact first, rows of equal time by host ascending. A row without a
        // readable time has 0 seconds and sorts after every positive time.
        return a.lastContactSeconds != b.lastContactSeconds ? a.lastContactSeconds > b.lastContactSeconds
                                                              : a.host < b.host;
    });
}

// Control characters as "\xHH": a host's texts come from the client.
std::string printable(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL become four characters each: a tab (0x09) is shown as \x09.
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// The host as its last hello named it ("pc01.corp"); the store keys it by
// the short form, which stands in when the sent name is not known.
ClientListing::Row rowOf(const ClientInfo& record, const std::string& sentName) {
    // greeted starts at 0, the value a row without a readable time is to carry; greetedAt's result
    // is not needed for that.
    int64_t greeted = 0;
    record.greetedAt(greeted);
    // Name order: the sent name, then hostname, then peerHost. Address: the peer address the
    // server saw, else the reported ip.
    return ClientListing::Row{either(sentName, either(record.hostname, record.peerHost)),
                              either(record.peerAddress, record.ip), record.date, greeted, record.version};
}

// The directory the store keeps its file in: "Ulmaro.directories.conf" of
// server.conf, else the configuration directory itself.
std::string storeDirectory() {
    std::string directory = SystemInfo::getConfigurationDir();
    // A reader without a logger: a problem with server.conf only makes the result fall back to the
    // configuration directory.
    ConfReader reader{SmartPointer<LoggerCentre>()};
    std::string configured;
    // server.conf is read only when a configuration directory is known; an unreadable file, a
    // failed look-up or an empty value all leave the configuration directory as the result.
    if (!directory.empty() && reader.buildTree(ConfigCheck::serverConfPath()) &&
        reader.getDirName(ConfigKeys::kUlmaroDirectoriesConf, configured) == ConfReader::CONF_OK &&
        !configured.empty()) {
        directory = configured;
    }
    if (directory.empty()) return directory;
    FileUtils::normalisePath(directory);
    // Ends in a separator so that print can append the store's file name directly.
    FileUtils::appendSeparator(directory);
    return directory;
}

}  // namespace

std::vector<ClientListing::Row> ClientListing::fromRecords(const std::map<std::string, ClientInfo>& records,
                                                           const std::map<std::string, std::string>& sentNames) {
    std::vector<Row> rows;
    rows.reserve(records.size());
    for (const auto& [key, record] : records) {
        const auto sent = sentNames.find(key);
        // A key without a sent name passes an empty text, so rowOf falls back to the record's own
        // names.
        rows.push_back(rowOf(record, sent == sentNames.end() ? std::string() : sent->second));
    }
    sortRows(rows);
    return rows;
}

bool ClientListing::fromFile(const std::string& path, std::vector<Row>& rows, std::string& error) {
    std::string text;
    if (const int code = Platform::readWholeFile(path, text); code != 0) {
        error = path + ": " + Platform::errorDescription(code);
        return false;
    }
    Json::Value root;
    // Parsed with the file depth limit; valid JSON that is not an object, such as an array, is
    // refused as well.
    if (!JsonText::parse(text, root, true, JsonText::kFileDepth) || !root.isObject()) {
        error = path + ": no client-info file (not a JSON object)";
        return false;
    }
    // Cleared only once the file is read and parsed, so a failure leaves the caller's rows as they
    // were.
    rows.clear();
    // Each member read as the store's load reads it.
    for (const std::string& name : root.getMemberNames()) {
        ClientInfo record;
        Json::Value client;
        // A member that recordFromMember rejects gives no row and no error.
        if (ClientInfoStore::recordFromMember(ProtocolLog(), name, root[name], record, client)) {
            std::string sentName;
            // A failed read of the name clears whatever it may have left, so rowOf falls back to
            // the record's names.
            if (!ClientInfoRecord::clientName(root[name]["client"], sentName)) sentName.clear();
            rows.push_back(rowOf(record, sentName));
        }
    }
    sortRows(rows);
    return true;
}

std::string ClientListing::table(const std::vector<Row>& rows) {
    const char* const headers[] = {"HOST", "ADDRESS", "LAST CONTACT", "VERSION"};
    std::vector<std::vector<std::string>> cells;
    cells.push_back({headers[0], headers[1], headers[2], headers[3]});
    for (const Row& row : rows) {
        cells.push_back({printable(row.host), printable(row.address), printable(row.lastContact),
                         printable(row.version)});
    }
    size_t widths[4] = {};
    for (const std::vector<std::string>& line : cells) {
        // The header row takes part, so each column is at least as wide as its title.
        for (size_t column = 0; column < 4; ++column) widths[column] = std::max(widths[column], line[column].size());
    }
    std::string out;
    for (const std::vector<std::string>& line : cells) {
        std::string text;
        for (size_t column = 0; column < 4; ++column) {
            text += line[column];
            // Each column but the last is padded to its width plus two blanks: with hosts up to 9
            // characters, "HOST" gets 9 - 4 + 2 = 7 spaces after it.
            if (column < 3) text += std::string(widths[column] - line[column].size() + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    }
    return out;
}

std::string ClientListing::json(const std::vector<Row>& rows) {
    Json::Value list(Json::arrayValue);
    for (const Row& row : rows) {
        Json::Value entry(Json::objectValue);
        entry["host"] = row.host;
        entry["address"] = row.address;
        entry["last_contact"] = row.lastContact;
        // Written as a 64-bit integer so the seconds are not narrowed.
        entry["last_contact_seconds"] = Json::Int64(row.lastContactSeconds);
        entry["version"] = row.version;
        list.append(std::move(entry));
    }
    return JsonText::listing(list);
}

bool ClientListing::print(std::ostream& output, std::ostream& errorOutput, bool asJson) {
    const std::string directory = storeDirectory();
    if (directory.empty()) {
        // Without a directory there is no path to build for the file, so nothing is read.
        errorOutput << "No configuration directory: set UlmaroConfDir, or run the program of a tree "
                       "(bin/ beside Configuration/).\n";
        return false;
    }
    std::vector<Row> rows;
    std::string error;
    if (!fromFile(directory + ClientInfoStore::kFileName, rows, error)) {
        errorOutput << error << "\n";
        return false;
    }
    output << (asJson ? json(rows) : table(rows));
    return true;
}

}  // namespace Ulmaro
