/*
 * Checks how SystemInfo works out the program's name and directory, the installation and
 * configuration directories, and the module type. Every test starts from the SystemFactsTest
 * fixture, with the program's variables unset, a private registry and a fresh fact cache. The
 * tests feed in environment variables in a fixed order of precedence, InstallDir and
 * ConfigurationDir keys under SOFTWARE/Ulmaro/Client and Server, and a search upward for a
 * Configuration or etc directory. Facts are filled once per reset, so each case calls refill after
 * changing its inputs.
 */
#include "common/SystemInfo.h"

#include <gtest/gtest.h>

#include "SystemFactsFixture.h"

namespace {

using Ulmaro::SystemInfo;
using UlmaroTest::SystemFactsTest;
using UlmaroTest::TempRegistry;

// resetForTesting with a path makes that path the program's, split into file name and directory at
// the last slash. Without a path the running program is used, which has some name and a directory
// ending in a slash.
TEST_F(SystemFactsTest, ProgramFactsComeFromTheProgramPath) {
    EXPECT_EQ(SystemInfo::getProgramFileName(), "server");
    EXPECT_EQ(SystemInfo::getProgramDirectory(), tree_.file("prog/bin/"));

    SystemInfo::resetForTesting();
    EXPECT_FALSE(SystemInfo::getProgramFileName().empty());
    EXPECT_EQ(SystemInfo::getProgramDirectory().back(), '/');
}

// When several names are set, the earlier name in the lookup order wins. One trailing slash, or
// two, comes back as exactly one.
TEST_F(SystemFactsTest, InstallDirVariablesInOrder) {
    const std::string first = makeDirectory("first");
    const std::string second = makeDirectory("second");
    const std::string third = makeDirectory("third");
    struct Case {
        std::vector<std::pair<std::string, std::string>> variables;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"installdir", third}, {"ulmaro_installdir", second}, {"UlmaroInstallDir", first}}, first + "/"},
        {{{"installdir", third}, {"ulmaro_installdir", second + "/"}}, second + "/"},
        {{{"installdir", third + "//"}}, third + "/"},
        // Only the first variable set counts; a directory that does not exist falls to the next sources.
        {{{"UlmaroInstallDir", tree_.file("missing")}, {"installdir", third}}, ""},
    };
    for (const Case& c : cases) {
        for (const auto& [name, value] : c.variables) set(name, value);
        refill();
        EXPECT_EQ(SystemInfo::getInstallDir(), c.expected) << c.variables.front().first;
        // Unsetting each name before the next case keeps one case's variables out of the next; the
        // fixture restores the original values at the end.
        for (const auto& [name, value] : c.variables) unset(name);
    }
}

TEST_F(SystemFactsTest, ConfigurationDirVariablesInOrder) {
    const std::vector<std::string> names = {"UlmaroConfDir",           "UlmaroConfigDir", "ulmaro_confdir",
                                            "ulmaro_configdir",        "ulmaro_configurationdir",
                                            "confdir",                 "configdir"};
    // Each variable wins over every one after it.
    for (size_t winner = 0; winner < names.size(); ++winner) {
        // The winner and every later variable each point to a directory of their own, so the
        // result can only be the winner's.
        for (size_t i = winner; i < names.size(); ++i) set(names[i], makeDirectory("conf" + std::to_string(i)));
        refill();
        EXPECT_EQ(SystemInfo::getConfigurationDir(), tree_.file("conf" + std::to_string(winner) + "/")) << names[winner];
        // The installation directory follows from it.
        EXPECT_EQ(SystemInfo::getInstallDir(), tree_.path() + "/");
        for (const std::string& name : names) unset(name);
    }
}

// With no variables, a Configuration directory beside the program's bin directory is found, and
// the install directory becomes its parent. No server.conf is there, so the module type is Client.
TEST_F(SystemFactsTest, FindsConfigurationBesideTheProgram) {
    makeDirectory("prog/Configuration");
    makeDirectory("prog/bin");
    EXPECT_EQ(SystemInfo::getConfigurationDir(), tree_.file("prog/Configuration"));
    EXPECT_EQ(SystemInfo::getInstallDir(), tree_.file("prog/"));
    EXPECT_EQ(SystemInfo::getModuleType(), "Client");
}

// findConfigurationDir climbs from start through its parents. In each directory it tries
// Configuration first, then etc, but etc only if it holds server.conf. The nearer match wins, so
// a/b/etc beats a/Configuration. A trailing slash on start, or a start that is a plain file,
// leaves the result unchanged.
TEST_F(SystemFactsTest, SearchForTheConfigurationDirectory) {
    const std::string start = makeDirectory("a/b/c");
    EXPECT_EQ(SystemInfo::findConfigurationDir(start), "");

    // An etc directory counts only with a server.conf in it.
    makeDirectory("a/etc");
    EXPECT_EQ(SystemInfo::findConfigurationDir(start), "");
    tree_.write("a/etc/server.conf", "");
    EXPECT_EQ(SystemInfo::findConfigurationDir(start), tree_.file("a/etc"));
    EXPECT_EQ(SystemInfo::findConfigurationDir(start + "/"), tree_.file("a/etc"));
    // Configuration comes before etc in the same directory, and nearer before farther.
    makeDirectory("a/Configuration");
    EXPECT_EQ(SystemInfo::findConfigurationDir(start), tree_.file("a/Configuration"));
    tree_.write("a/b/etc/server.conf", "");
    EXPECT_EQ(SystemInfo::findConfigurationDir(start), tree_.file("a/b/etc"));
    // A file named Configuration is no directory.
    tree_.write("a/b/c/Configuration", "");
    EXPECT_EQ(SystemInfo::findConfigurationDir(start), tree_.file("a/b/etc"));
    EXPECT_EQ(SystemInfo::findConfigurationDir(tree_.file("a/b/c/Configuration")), tree_.file("a/b/etc"));
}

// With only the install variable set, the configuration comes from install/Configuration. Once
// cwd/Configuration exists it wins, while the install directory still comes from the variable.
TEST_F(SystemFactsTest, SearchFallsBackToTheCurrentDirectoryThenTheInstallDir) {
    const std::string install = makeDirectory("install");
    makeDirectory("install/Configuration");
    set("UlmaroInstallDir", install);
    refill();
    EXPECT_EQ(SystemInfo::getConfigurationDir(), install + "/Configuration");

    makeDirectory("cwd/Configuration");
    refill();
    EXPECT_EQ(SystemInfo::getConfigurationDir(), tree_.file("cwd/Configuration"));
    EXPECT_EQ(SystemInfo::getInstallDir(), install + "/");
}

// A UlmaroModuleType of client in any case gives Client. Server and coreServer give Server. Any
// other value, or no variable, falls back to Server when the configuration directory holds
// server.conf, and to Client otherwise.
TEST_F(SystemFactsTest, ModuleType) {
    const std::string conf = makeDirectory("conf");
    set("UlmaroConfDir", conf);
    struct Case {
        std::optional<std::string> variable;
        bool serverConf;
        std::string expected;
    };
    const Case cases[] = {
        {"client", true, "Client"},  {"CLIENT", false, "Client"}, {"Server", false, "Server"},
        {"coreServer", false, "Server"}, {"other", true, "Server"}, {"other", false, "Client"},
        {std::nullopt, true, "Server"},  {std::nullopt, false, "Client"},
    };
    for (const Case& c : cases) {
        if (c.variable) {
            set("UlmaroModuleType", *c.variable);
        } else {
            unset("UlmaroModuleType");
        }
        // Removing server.conf before each case stops one case's file from deciding the next;
        // std::filesystem::remove just returns false when the file is absent.
        std::filesystem::remove(conf + "/server.conf");
        if (c.serverConf) tree_.write("conf/server.conf", "");
        refill();
        EXPECT_EQ(SystemInfo::getModuleType(), c.expected) << c.variable.value_or("(none)") << " " << c.serverConf;
    }
}

// An InstallDir key under Client or Server sets the install directory, and with only one key its
// side also sets the module type. With two differing keys the module type decides, falling back to
// Client. If the module type names a side whose key is missing, the install directory is empty.
TEST_F(SystemFactsTest, DirectoriesFromTheRegistryKeys) {
    struct Case {
        std::optional<std::string> moduleType;
        std::optional<std::string> client;
        std::optional<std::string> server;
        std::string install;
        std::string type;
    };
    const Case cases[] = {
        {std::nullopt, "/c/", std::nullopt, "/c/", "Client"},
        {std::nullopt, std::nullopt, "/s/", "/s/", "Server"},
        {std::nullopt, "/same/", "/same/", "/same/", "Client"},
        // Neither wins; the module type falls to Client, whose value the second pass takes.
        {std::nullopt, "/c/", "/s/", "/c/", "Client"},
        {"server", "/c/", "/s/", "/s/", "Server"},
        {"client", "/c/", "/s/", "/c/", "Client"},
        {"server", "/c/", std::nullopt, "", "Server"},
    };
    for (const Case& c : cases) {
        TempRegistry registry;
        if (c.client) registry.write("SOFTWARE/Ulmaro/Client", "InstallDir", *c.client);
        if (c.server) registry.write("SOFTWARE/Ulmaro/Server", "InstallDir", *c.server);
        if (c.moduleType) {
            set("UlmaroModuleType", *c.moduleType);
        } else {
            unset("UlmaroModuleType");
        }
        refill();
        EXPECT_EQ(SystemInfo::getInstallDir(), c.install) << c.client.value_or("-") << c.server.value_or("-");
        EXPECT_EQ(SystemInfo::getModuleType(), c.type) << c.client.value_or("-") << c.server.value_or("-");
    }
}

// The Client key's ConfigurationDir gives the configuration directory but not the module type.
// That still comes from server.conf in the directory, so it is Server. The install directory is
// the configuration directory's parent.
TEST_F(SystemFactsTest, ConfigurationDirFromTheRegistryNeverSetsTheModuleType) {
    const std::string conf = makeDirectory("conf");
    tree_.write("conf/server.conf", "");
    registry_.write("SOFTWARE/Ulmaro/Client", "ConfigurationDir", conf);
    EXPECT_EQ(SystemInfo::getConfigurationDir(), conf);
    EXPECT_EQ(SystemInfo::getInstallDir(), tree_.path() + "/");
    EXPECT_EQ(SystemInfo::getModuleType(), "Server");
}

// A module type of server picks the Server key's ConfigurationDir, even though the search would
// find prog/Configuration. The install directory is its parent, /server/.
TEST_F(SystemFactsTest, RegistryComesBeforeTheSearch) {
    makeDirectory("prog/Configuration");
    set("UlmaroModuleType", "server");
    registry_.write("SOFTWARE/Ulmaro/Client", "ConfigurationDir", "/client/conf");
    registry_.write("SOFTWARE/Ulmaro/Server", "ConfigurationDir", "/server/conf");
    EXPECT_EQ(SystemInfo::getConfigurationDir(), "/server/conf");
    EXPECT_EQ(SystemInfo::getInstallDir(), "/server/");
}

// The first question fills the cache, so a variable set later without refill changes nothing.
TEST_F(SystemFactsTest, FactsAreFilledOnce) {
    const std::string first = makeDirectory("first");
    set("UlmaroInstallDir", first);
    EXPECT_EQ(SystemInfo::getInstallDir(), first + "/");
    set("UlmaroInstallDir", makeDirectory("second"));
    EXPECT_EQ(SystemInfo::getInstallDir(), first + "/");
}

}  // namespace
