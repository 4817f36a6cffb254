// Feeds arbitrary bytes, as "ulmaro_client_info.json" that an operator may
// have edited, to the client-info store's load, and writes what it loaded
// back: a file that loads is written with no more hosts than it held, and
// what the store wrote from its own file loads again with the same hosts
// and is written the same. A file that does not load leaves the store
// empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "logger/ConfReader.h"
#include "server/ClientInfoStore.h"

namespace {

using Ulmaro::ClientInfoStore;

struct Setting {
    Setting() {
        Ulmaro::Platform::installFileSystem(&files);
        log = UlmaroFuzz::quietLogging(0).log;
        directory = UlmaroFuzz::scratchDirectory() + "/";
        file = directory + ClientInfoStore::kFileName;
    }

    UlmaroFuzz::UnsyncedFileSystem files;
    Ulmaro::ProtocolLog log;
    std::string directory;
    std::string file;
};

Setting& setting() {
    static Setting* instance = new Setting();
    return *instance;
}

std::set<std::string> hostsOf(ClientInfoStore& store) {
    std::set<std::string> hosts;
    for (const auto& [key, record] : store.records()) hosts.insert(key);
    return hosts;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The store's file written afresh into the directory; its bytes.
std::string written(ClientInfoStore& store, const Setting& s) {
    UlmaroFuzz::clearDirectory(s.directory);
    if (store.writeFile(s.directory) != 0) std::abort();
    return contentOf(s.file);
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = setting();
    // Inputs of odd length also build every debug text.
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);
    UlmaroFuzz::clearDirectory(s.directory);
    UlmaroFuzz::writeInput(s.file, data, size);
    ClientInfoStore edited;
    edited.attach(s.log, {});
    if (!edited.parseClientInfoJson(s.file)) {
        if (!edited.records().empty()) std::abort();
        return 0;
    }
    const std::set<std::string> loaded = hostsOf(edited);
    written(edited, s);

    ClientInfoStore reloaded;
    reloaded.attach(s.log, {});
    if (!reloaded.parseClientInfoJson(s.file)) std::abort();
    // A member is written under its client's "hostname", which an edit may
    // have made another than the member's name: a host may change its key,
    // but no host is added.
    const std::set<std::string> kept = hostsOf(reloaded);
    if (kept.size() > loaded.size()) std::abort();
    const std::string second = written(reloaded, s);
    ClientInfoStore third;
    third.attach(s.log, {});
    if (!third.parseClientInfoJson(s.file) || hostsOf(third) != kept || written(third, s) != second) std::abort();
    UlmaroFuzz::clearDirectory(s.directory);
    return 0;
}
