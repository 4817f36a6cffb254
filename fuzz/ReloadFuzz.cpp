// Feeds arbitrary bytes, as server.conf before and (after a form feed) after
// an edit, to what a reload does with them: the new file read and checked
// once (CheckedConfiguration), the changes between the two trees told
// (ConfigDiff), and the settings each part of the server reads from the new
// tree (listen address, upstream, access lists, TLS, protocol and reception
// settings). None may crash or hang; a file compared with itself has no
// change; each reader that refuses says why, and each check refuses
// exactly what one of its readers refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/DOMNode.h"
#include "logger/ConfReader.h"
#include "network/NetworkSettings.h"
#include "network/ProtocolSettings.h"
#include "platform/TlsSettings.h"
#include "server/CheckedConfiguration.h"
#include "server/ConfigDiff.h"
#include "server/NetworkSettingsReader.h"
#include "server/ProtocolSettingsReader.h"
#include "server/ReceptionSettings.h"
#include "server/TlsSettingsReader.h"

namespace {

using Ulmaro::ConfigDiff;

struct Setting {
    Setting() {
        Ulmaro::Platform::installFileSystem(&files);
        path = UlmaroFuzz::scratchDirectory() + "/server.conf";
    }

    UlmaroFuzz::UnsyncedFileSystem files;
    std::string path;
};

void checkChanges(const std::vector<ConfigDiff::Change>& changes) {
    for (const ConfigDiff::Change& change : changes) {
        if (change.key.empty() || (!change.before && !change.after)) std::abort();
    }
    const std::string text = ConfigDiff::text(changes);
    if (changes.empty() != text.empty()) std::abort();
}

void readSettings(const Ulmaro::ConfReader& reader) {
    std::string error;
    uint32_t address = 0;
    uint16_t port = 0;
    Ulmaro::NetworkSettings::AccessLists lists;
    const bool listen = Ulmaro::NetworkSettingsReader::readListenAddress(reader, address, error);
    if (!listen && error.empty()) std::abort();
    error.clear();
    const bool upstream = Ulmaro::NetworkSettingsReader::readUpstreamPort(reader, port, error);
    if (!upstream && error.empty()) std::abort();
    error.clear();
    const bool access = Ulmaro::NetworkSettingsReader::readAccessLists(reader, lists, error);
    if (!access && error.empty()) std::abort();
    error.clear();
    if (Ulmaro::NetworkSettingsReader::check(reader, error) != (listen && upstream && access)) std::abort();

    error.clear();
    Ulmaro::Platform::TlsSettings listener;
    const bool tlsListener = Ulmaro::TlsSettingsReader::readListener(reader, port, listener, error);
    if (!tlsListener && error.empty()) std::abort();
    error.clear();
    bool enabled = false;
    Ulmaro::Platform::TlsSettings client;
    const bool tlsUpstream = Ulmaro::TlsSettingsReader::readUpstream(reader, enabled, client, error);
    if (!tlsUpstream && error.empty()) std::abort();
    error.clear();
    if (Ulmaro::TlsSettingsReader::check(reader, error) != (tlsListener && tlsUpstream)) std::abort();

    std::string accessError;
    const Ulmaro::ProtocolSettings protocol =
        Ulmaro::ProtocolSettingsReader::read(reader, Ulmaro::ProtocolSettings(), accessError);
    // Lists that cannot be used keep the ones before, and say why.
    if (access == !accessError.empty()) std::abort();
    protocol.mayConnect(0x7F000001u);
    Ulmaro::ReceptionSettings::read(reader);
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\f');
    const std::string before = input.substr(0, split);
    const std::string after = split == std::string::npos ? before : input.substr(split + 1);

    Ulmaro::ConfReader& old = UlmaroFuzz::quietReader();
    old.buildTreeFromText(s.path, before);
    UlmaroFuzz::writeInput(s.path, reinterpret_cast<const uint8_t*>(after.data()), after.size());
    const std::shared_ptr<const Ulmaro::CheckedConfiguration> checked = Ulmaro::CheckedConfiguration::read(s.path, false);
    if (!checked || !checked->readable() || checked->text() != after) std::abort();
    const std::shared_ptr<const Ulmaro::DOMNode> oldTree = old.getTree();
    const std::shared_ptr<const Ulmaro::DOMNode> newTree = checked->tree();
    if (!newTree || !ConfigDiff::between(newTree.get(), newTree.get()).empty()) std::abort();
    checkChanges(ConfigDiff::between(oldTree.get(), newTree.get()));

    // The running configuration is built from the very bytes checked.
    Ulmaro::ConfReader& running = old;
    running.buildTreeFromText(s.path, checked->text());
    readSettings(running);
    return 0;
}
