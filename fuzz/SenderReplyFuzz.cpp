// Feeds arbitrary bytes, as an upstream server's replies, to the sender of
// a batch of data files (what an edge server or a job uploads), in both
// protocol versions, in the clear or in TLS (the client's side of the
// handshake then reads them first). The first byte chooses the version, TLS,
// whether sent files are deleted and how many files go; the rest is what
// the server sends. However it answers, the batch ends with one of its
// results, never a crash or a hang, and no file is lost: a file is gone only
// when the server acknowledged its complete transfer and sent files are to
// be deleted; every other stays, or lies beside as ".problem".
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/SmartPointer.h"
#include "network/BatchFeed.h"
#include "network/Protocol.h"
#include "platform/TlsContext.h"
#include "platform/TlsSettings.h"

namespace fs = std::filesystem;

namespace {

using UlmaroFuzz::ScriptedNetwork;

constexpr const char* kType = "FL_LOGDATA___";
constexpr int kMostFiles = 3;

// The files of one batch, offered in order.
class Feed : public Ulmaro::BatchFeed {
public:
    explicit Feed(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    bool next(std::string& path) override {
        if (refused_ || at_ >= paths_.size()) return false;
        path = paths_[at_++];
        return true;
    }
    void refuse() override { refused_ = true; }
    bool stopRequested() override { return false; }

private:
    const std::vector<std::string> paths_;
    size_t at_ = 0;
    bool refused_ = false;
};

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installNetwork(&network);
        Ulmaro::Platform::installFileSystem(&files);
        const UlmaroFuzz::QuietLogging& quiet = UlmaroFuzz::quietLogging(0);
        directory = UlmaroFuzz::scratchDirectory() + "/outgoing/";
        fs::create_directories(directory);
        upstream.log = quiet.log;
        upstream.host = ScriptedNetwork::kUpstreamHost;
        upstream.port = 4711;

        const UlmaroFuzz::CertificateFiles& certificates = UlmaroFuzz::certificateFiles();
        Ulmaro::Platform::TlsSettings settings;
        settings.role = Ulmaro::Platform::TlsSettings::Role::Client;
        settings.certificateFile = certificates.client.certificate;
        settings.keyFile = certificates.client.key;
        settings.caFile = certificates.ca;
        settings.peerName = "central.test";
        std::string error;
        tls = Ulmaro::Platform::TlsContext::create(settings, error);
        if (!tls) std::abort();
    }

    UlmaroFuzz::InstantClock clock;
    ScriptedNetwork network;
    UlmaroFuzz::UnsyncedFileSystem files;
    std::string directory;
    Ulmaro::Protocol::Upstream upstream;
    std::shared_ptr<const Ulmaro::Platform::TlsContext> tls;
};

const std::string kContents[kMostFiles] = {
    "line one\nline two\n", "",
    std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20)};

std::string pathOf(const Setting& s, int i) {
    return s.directory + "data" + std::to_string(i) + (i == 2 ? ".gz" : ".dat");
}

// The batch's files as at the start: a data file, an empty one (never
// offered) and a gzip one. Those that the last input left as they were stay:
// writing them afresh took a fifth of the run.
std::vector<std::string> makeFiles(const Setting& s, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(pathOf(s, i));
        struct stat status {};
        if (::stat(paths.back().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<size_t>(status.st_size) == kContents[i].size()) {
            continue;
        }
        std::ofstream(paths.back(), std::ios::binary | std::ios::trunc) << kContents[i];
    }
    return paths;
}

// Whatever else the input left beside the batch's files goes.
void clearAside(const Setting& s) {
    std::set<std::string> kept;
    for (int i = 0; i < kMostFiles; ++i) kept.insert(pathOf(s, i));
    for (const std::string& name : UlmaroFuzz::entriesOf(s.directory)) {
        if (kept.count(s.directory + name) == 0) fs::remove_all(s.directory + name);
    }
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    if (size == 0) return 0;
    const uint8_t plan = data[0];
    const int32_t version = (plan & 1) != 0 ? 2 : 1;
    const bool tls = (plan & 2) != 0;
    const bool deleteAfter = (plan & 4) != 0;
    const int count = 1 + (plan >> 3) % kMostFiles;
    Ulmaro::LoggerUnit::setDebugLevel((plan & 0x80) != 0 ? 5 : 0);

    const std::vector<std::string> paths = makeFiles(s, count);
    s.network.script(data + 1, size - 1);
    s.network.connectNext();
    Feed feed(paths);
    std::vector<std::string> acknowledged;
    const int32_t result = Ulmaro::Protocol::sendBatch(s.upstream, feed, kType, deleteAfter, version, &acknowledged,
                                                       tls ? s.tls : nullptr);
    switch (result) {
        case Ulmaro::Protocol::BATCH_SENT:
        case Ulmaro::Protocol::BATCH_NO_CONNECTION:
        case Ulmaro::Protocol::BATCH_PROTOCOL_ERROR:
        case Ulmaro::Protocol::BATCH_NO_VERSION_2:
        case Ulmaro::Protocol::BATCH_OTHER_ERROR: break;
        default: std::abort();
    }
    const std::set<std::string> taken(acknowledged.begin(), acknowledged.end());
    if (taken.size() != acknowledged.size()) std::abort();
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const bool acknowledgedHere = taken.count(path) == 1;
        const bool gone = !fs::exists(path) && !fs::exists(path + ".problem");
        // The empty file is never offered, and may go.
        if (i == 1) {
            if (acknowledgedHere) std::abort();
            continue;
        }
        if (gone != (deleteAfter && acknowledgedHere)) std::abort();
        if (acknowledgedHere && !deleteAfter && !fs::exists(path)) std::abort();
    }
    clearAside(s);
    return 0;
}
