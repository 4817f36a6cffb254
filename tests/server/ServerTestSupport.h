#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"
#include "platform/Network.h"
#include "server/Core.h"
#include "CoreTestSupport.h"
#include "support/ConfText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace UlmaroTest {

// The version a laid-out tree ships with: the first line of dist's version file.
inline std::string shippedVersion() {
    std::string text = TempDir::read(std::string(ULMARO_SOURCE_DIR) + "/dist/Configuration/version");
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// The core of a server test: its protocol log (module 3) captured and a
// configuration reader over a text the test gives, with "Ulmaro.directories"
// pointing into a temporary tree.
class ServerSetUp {
public:
    static constexpr int32_t kModule = Ulmaro::LogCommons::MODULE_PROTOCOL;

    // A core on the services given: the process's unless a test hands its own.
    explicit ServerSetUp(Ulmaro::Platform::PlatformServices services = {})
        : reader_(new Ulmaro::ConfReader(log_.centre())), core_(makeTestCore(log_, reader_, nullptr, services)) {}
    ServerSetUp(const ServerSetUp&) = delete;
    ServerSetUp& operator=(const ServerSetUp&) = delete;

    // Replaces the configuration: the given directories (name, path) under
    // "Ulmaro.directories", further "Ulmaro" entries and further top-level entries.
    void configure(const std::vector<std::pair<std::string, std::string>>& directories,
                   const std::string& ulmaroEntries = "", const std::string& topLevel = "") {
        std::string dirs;
        for (const auto& [name, path] : directories) dirs += confEntry(name, "DirName", path);
        const std::string text = confGroup("Ulmaro", confGroup("directories", dirs) + ulmaroEntries) + topLevel;
        ASSERT_TRUE(reader_->buildTree(confDir_.write("server.conf", text)));
        std::string error;
        core_->applySettings(error);
    }

    // Lets go of the test's handle to the reader; the core and the threads
    // keep theirs.
    void releaseReader() { reader_.release(); }

    const std::shared_ptr<Ulmaro::Core>& core() const { return core_; }
    // The core's reception and the settings of the configuration as written now.
    Ulmaro::DataReception& reception() const { return *core_->reception(); }
    const Ulmaro::ReceptionSettings& receptionSettings() const { return *core_->receptionSettings(); }
    // The core's upload store, built from the configuration as written now.
    std::shared_ptr<Ulmaro::UploadStore> uploadStore() const { return core_->uploadStore(); }
    const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader() const { return reader_; }
    Ulmaro::ProtocolLog protocolLog() const { return core_->protocolLog(); }

    const TempDir& tree() const { return tree_; }
    // A directory below the tree, created, with its separator.
    std::string directory(const std::string& name) const {
        std::filesystem::create_directories(tree_.file(name));
        return tree_.file(name) + "/";
    }

    LogCapture& log() { return log_; }
    int32_t errors(int32_t number) const { return log_.countCoded(Ulmaro::LogCommons::ERROR, kModule, number); }
    int32_t warnings(int32_t number) const { return log_.countCoded(Ulmaro::LogCommons::WARNING, kModule, number); }
    std::vector<std::string> errorParameters(int32_t number) const {
        return log_.parametersOf(Ulmaro::LogCommons::ERROR, kModule, number);
    }
    std::vector<std::string> warningParameters(int32_t number) const {
        return log_.parametersOf(Ulmaro::LogCommons::WARNING, kModule, number);
    }

private:
    LogCapture log_;
    TempDir confDir_;
    TempDir tree_;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> reader_;
    std::shared_ptr<Ulmaro::Core> core_;
};

}  // namespace UlmaroTest
