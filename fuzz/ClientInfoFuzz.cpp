// Feeds arbitrary bytes, as the client-info JSON of a hello, to the
// client-info store, and takes every stored record through the file and
// back: a hello is stored or refused, never crashes; the file written holds
// every client, a fresh store loads the same clients from it, and the same
// hello again never adds a second record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "common/ServerMetrics.h"
#include "logger/ConfReader.h"
#include "server/ClientInfo.h"
#include "server/ClientInfoStore.h"

namespace {

struct Setting {
    Setting() {
        Ulmaro::Platform::installFileSystem(&files);
        log = UlmaroFuzz::quietLogging(0).log;
        directory = UlmaroFuzz::scratchDirectory() + "/";
    }

    UlmaroFuzz::UnsyncedFileSystem files;
    Ulmaro::ProtocolLog log;
    // One for every store of every input: making the metrics took more than a tenth of the time.
    const std::shared_ptr<Ulmaro::ServerMetrics> metrics = std::make_shared<Ulmaro::ServerMetrics>();
    std::string directory;
};

// The store's keys: one per client.
std::set<std::string> hostsOf(Ulmaro::ClientInfoStore& store) {
    std::set<std::string> hosts;
    for (const auto& [key, record] : store.records()) {
        if (key.empty() || key != Ulmaro::ClientInfo::keyOf(record.hostname)) std::abort();
        hosts.insert(key);
    }
    return hosts;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Inputs of odd length also build every debug text.
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);

    Ulmaro::ClientInfoStore store(s.metrics);
    store.attach(s.log, {});
    if (!store.addClientInfo("client.example", "10.1.2.3", text)) {
        if (!store.records().empty()) std::abort();
        return 0;
    }
    const std::set<std::string> hosts = hostsOf(store);
    if (hosts.size() != 1) std::abort();

    if (store.writeFile(s.directory) != 0) std::abort();
    Ulmaro::ClientInfoStore reloaded(s.metrics);
    reloaded.attach(s.log, {});
    if (!reloaded.parseClientInfoJson(s.directory + Ulmaro::ClientInfoStore::kFileName)) std::abort();
    if (hostsOf(reloaded) != hosts) std::abort();
    if (!reloaded.addClientInfo("client.example", "10.1.2.3", text)) std::abort();
    if (hostsOf(reloaded) != hosts) std::abort();
    UlmaroFuzz::clearDirectory(s.directory);
    return 0;
}
