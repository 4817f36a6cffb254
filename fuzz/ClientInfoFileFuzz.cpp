// Feeds arbitrary bytes, as "ulmaro_client_info.json" that an operator may
// have edited, to the client-info store's load, and writes what it loaded
// back: a file that loads is written with no more hosts than it held, and
// what the store wrote from its own file loads again with the same hosts
// and is written the same. A file that does not load leaves the store
// empty. The same file is listed as "--clients" reads it, and the loaded
// records as the /clients page shows them: a row per host, the table with
// no control character, the JSON an array that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "FuzzSupport.h"
#include "common/ServerMetrics.h"
#include "logger/ConfReader.h"
#include "platform/FileSystem.h"
#include "server/ClientInfoStore.h"
#include "server/ClientListing.h"
#include "server/JsonText.h"

namespace {

using Ulmaro::ClientInfoStore;
using Ulmaro::ClientListing;

struct Setting {
    Setting() {
        Ulmaro::Platform::installFileSystem(&files);
        log = UlmaroFuzz::quietLogging(0).log;
        directory = UlmaroFuzz::scratchDirectory() + "/";
        file = directory + ClientInfoStore::kFileName;
    }

    UlmaroFuzz::UnsyncedFileSystem files;
    Ulmaro::ProtocolLog log;
    // One for every store of every input: making the metrics took more than a tenth of the time.
    const std::shared_ptr<Ulmaro::ServerMetrics> metrics = std::make_shared<Ulmaro::ServerMetrics>();
    std::string directory;
    std::string file;
};

std::set<std::string> hostsOf(ClientInfoStore& store) {
    std::set<std::string> hosts;
    for (const auto& [key, record] : store.records()) hosts.insert(key);
    return hosts;
}

// The store's file written afresh into the directory; its bytes.
std::string written(ClientInfoStore& store, const Setting& s) {
    UlmaroFuzz::clearDirectory(s.directory);
    std::string content;
    if (store.writeFile(s.directory) != 0 || Ulmaro::Platform::readWholeFile(s.file, content) != 0) std::abort();
    return content;
}

// The rows as a terminal and a scraper get them.
void checkListing(const std::vector<ClientListing::Row>& rows) {
    size_t lines = 0;
    for (const char c : ClientListing::table(rows)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            ++lines;
        } else if (byte < 0x20 || byte == 0x7F) {
            std::abort();
        }
    }
    if (lines != rows.size() + 1) std::abort();
    Json::Value list;
    if (!Ulmaro::JsonText::parse(ClientListing::json(rows), list, false, Ulmaro::JsonText::kFileDepth) ||
        !list.isArray() || list.size() != rows.size()) {
        std::abort();
    }
}

// "--clients" over the file as it lies: it lists whatever JSON object it holds.
void checkFileListing(const Setting& s, size_t size) {
    std::vector<ClientListing::Row> rows;
    std::string error;
    if (!ClientListing::fromFile(s.file, rows, error)) {
        if (error.empty()) std::abort();
        return;
    }
    // A member takes at least "":{} of the file.
    if (rows.size() * 5 > size) std::abort();
    checkListing(rows);
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    // Inputs of odd length also build every debug text.
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);
    UlmaroFuzz::clearDirectory(s.directory);
    UlmaroFuzz::writeInput(s.file, data, size);
    checkFileListing(s, size);
    ClientInfoStore edited(s.metrics);
    edited.attach(s.log, {});
    if (!edited.parseClientInfoJson(s.file)) {
        if (!edited.records().empty()) std::abort();
        return 0;
    }
    const std::set<std::string> loaded = hostsOf(edited);
    const std::vector<ClientListing::Row> page = ClientListing::fromRecords(edited.records());
    if (page.size() != loaded.size()) std::abort();
    checkListing(page);
    written(edited, s);

    ClientInfoStore reloaded(s.metrics);
    reloaded.attach(s.log, {});
    if (!reloaded.parseClientInfoJson(s.file)) std::abort();
    // A member is written under its client's "hostname", which an edit may
    // have made another than the member's name: a host may change its key,
    // but no host is added.
    const std::set<std::string> kept = hostsOf(reloaded);
    if (kept.size() > loaded.size()) std::abort();
    const std::string second = written(reloaded, s);
    ClientInfoStore third(s.metrics);
    third.attach(s.log, {});
    if (!third.parseClientInfoJson(s.file) || hostsOf(third) != kept || written(third, s) != second) std::abort();
    UlmaroFuzz::clearDirectory(s.directory);
    return 0;
}
