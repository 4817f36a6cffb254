#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ShutdownSignal.h"
#include "common/SystemInfo.h"
#include "support/FaultyFileSystem.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TempRegistry.h"

namespace UlmaroTest {

// A file system whose current directory is a chosen one.
class PinnedCurrentDirectory : public FaultyFileSystem {
public:
    explicit PinnedCurrentDirectory(std::string directory) : directory_(std::move(directory)) {}
    int currentDirectory(std::string& path) override {
        path = directory_;
        return 0;
    }
    void pin(const std::string& directory) { directory_ = directory; }

private:
    std::string directory_;
};

// Each test of the system facts starts without any of the program's
// variables, with a resource store of its own, a program file at
// tree/prog/bin/server (not created), the current directory at tree/cwd, and
// facts that are filled afresh.
class SystemFactsTest : public ::testing::Test {
protected:
    SystemFactsTest() : currentDirectory_(tree_.file("cwd")) {
        for (const char* name :
             {"UlmaroModuleType", "UlmaroInstallDir", "ulmaro_installdir", "installdir", "UlmaroConfDir",
              "UlmaroConfigDir", "ulmaro_confdir", "ulmaro_configdir", "ulmaro_configurationdir", "confdir",
              "configdir", "ULMARO_ENV", "ulmaro_hostname", "signal", "InstallDir", "ConfigurationDir"}) {
            unset(name);
        }
        std::filesystem::create_directories(tree_.file("cwd"));
        Ulmaro::SystemInfo::resetForTesting(programPath());
        Ulmaro::ShutdownSignal::resetForTesting();
    }
    ~SystemFactsTest() override {
        Ulmaro::SystemInfo::resetForTesting();
        Ulmaro::ShutdownSignal::resetForTesting();
        // Newest first, so that each variable gets back the value it had.
        while (!variables_.empty()) variables_.pop_back();
    }

    void set(const std::string& name, const std::string& value) {
        variables_.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
    void unset(const std::string& name) {
        variables_.push_back(std::make_unique<ScopedEnvironment>(name, std::nullopt));
    }
    // Forgets the facts so that the next question fills them again.
    void refill() { Ulmaro::SystemInfo::resetForTesting(programPath()); }
    std::string programPath() const { return tree_.file("prog/bin/server"); }
    std::string makeDirectory(const std::string& name) const {
        std::filesystem::create_directories(tree_.file(name));
        return tree_.file(name);
    }

    TempDir tree_;
    TempRegistry registry_;
    PinnedCurrentDirectory currentDirectory_;

private:
    std::vector<std::unique_ptr<ScopedEnvironment>> variables_;
};

}  // namespace UlmaroTest
