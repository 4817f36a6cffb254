/*
 * Checks KeyStore, which maps registry keys to directories under a root and values to plain files.
 * RegistryValue turns file content into text or a number and back again. The root comes from
 * ULMARO_REGISTRY or a default directory. Keys and value names are matched without regard to
 * letter case, with the exact name tried first, and names that would leave the store are refused
 * with EINVAL. FaultyFileSystem injects failures into writes, which must keep the old value, leave
 * no temporary file and report a failed sync of the directory.
 */
#include "platform/KeyStore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <sys/stat.h>

#include "support/FaultyFileSystem.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TempRegistry.h"

namespace {

using Ulmaro::Platform::KeyStore;
using Ulmaro::Platform::RegistryValue;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::TempDir;
using UlmaroTest::TempRegistry;

constexpr char kRoot[] = "HKEY_LOCAL_MACHINE";
// Parts of the key path are separated by backslashes, as in the Windows registry.
constexpr char kServerKey[] = "SOFTWARE\\Ulmaro\\Server";

// Returns the key's directory, or an empty string after a recorded failure.
std::string openServerKey(const KeyStore& store, bool create) {
    std::string directory;
    EXPECT_EQ(store.openKey(kRoot, kServerKey, create, directory), 0);
    return directory;
}

TEST(RegistryValueTest, ReadsFileContent) {
    struct Case {
        std::string content;
        RegistryValue::Kind kind;
        std::string text;
        uint32_t number;
    };
    // Text loses one trailing newline; only lower-case "dword:" followed by exactly eight hex
    // digits of either case is read as a number, and any other content stays text as it is.
    const Case cases[] = {
        {"shutdown", RegistryValue::Kind::Text, "shutdown", 0},
        {"shutdown\n", RegistryValue::Kind::Text, "shutdown", 0},
        {"two\n\n", RegistryValue::Kind::Text, "two\n", 0},
        {"", RegistryValue::Kind::Text, "", 0},
        {"\n", RegistryValue::Kind::Text, "", 0},
        {"dword:0000002a", RegistryValue::Kind::Number, "", 42},
        {"dword:FFFFFFFF\n", RegistryValue::Kind::Number, "", 0xFFFFFFFFu},
        {"dword:2a", RegistryValue::Kind::Text, "dword:2a", 0},
        {"dword:0000002g", RegistryValue::Kind::Text, "dword:0000002g", 0},
        {"dword:000000002a", RegistryValue::Kind::Text, "dword:000000002a", 0},
        {"DWORD:0000002a", RegistryValue::Kind::Text, "DWORD:0000002a", 0},
    };
    for (const Case& c : cases) {
        const RegistryValue value = RegistryValue::fromFileContent(c.content);
        EXPECT_EQ(value.kind, c.kind) << c.content;
        EXPECT_EQ(value.text, c.text) << c.content;
        EXPECT_EQ(value.number, c.number) << c.content;
    }
    // Numbers are written as eight lower-case hex digits; text is written as given, with no
    // newline added.
    EXPECT_EQ(RegistryValue::makeNumber(0x1234abcd).toFileContent(), "dword:1234abcd");
    EXPECT_EQ(RegistryValue::makeText("a b\n").toFileContent(), "a b\n");
}

TEST(KeyStoreTest, RootComesFromTheEnvironment) {
    {
        ScopedEnvironment unset("ULMARO_REGISTRY", std::nullopt);
        // With the variable unset, the default root is used.
        EXPECT_EQ(KeyStore::fromEnvironment().directory(), "/var/lib/ulmaro/registry");
    }
    TempRegistry registry;
    // While the TempRegistry exists, fromEnvironment yields its path.
    EXPECT_EQ(KeyStore::fromEnvironment().directory(), registry.path());
}

TEST(KeyStoreTest, WritesValuesAsPlainFiles) {
    TempDir dir;
    const KeyStore store(dir.file("registry"));
    const std::string key = openServerKey(store, true);
    // The hive and each backslash-separated part become one directory level under the root.
    EXPECT_EQ(key, dir.file("registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server"));

    ASSERT_EQ(KeyStore::writeValue(key, "signal", RegistryValue::makeText("shutdown")), 0);
    ASSERT_EQ(KeyStore::writeValue(key, "JobRunTime", RegistryValue::makeNumber(1700000000)), 0);
    EXPECT_EQ(TempDir::read(key + "/signal"), "shutdown");
    // 1700000000 is 0x6553f100.
    EXPECT_EQ(TempDir::read(key + "/JobRunTime"), "dword:6553f100");
    struct stat s {};
    ASSERT_EQ(::stat((key + "/signal").c_str(), &s), 0);
    // Neither group nor others may write the value file.
    EXPECT_EQ(s.st_mode & 0022, 0u);

    RegistryValue value;
    ASSERT_EQ(KeyStore::readValue(key, "JobRunTime", value), 0);
    EXPECT_EQ(value.kind, RegistryValue::Kind::Number);
    EXPECT_EQ(value.number, 1700000000u);
    ASSERT_EQ(KeyStore::writeValue(key, "signal", RegistryValue::makeText("")), 0);
    ASSERT_EQ(KeyStore::readValue(key, "signal", value), 0);
    EXPECT_EQ(value.kind, RegistryValue::Kind::Text);
    // Empty content reads back as empty text, not as a number.
    EXPECT_EQ(value.text, "");
    // Only the two value files remain, so no temporary file was left behind.
    EXPECT_EQ(dir.names("registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server"),
              (std::vector<std::string>{"JobRunTime", "signal"}));
}

TEST(KeyStoreTest, MissingKeysAndValues) {
    TempRegistry registry;
    const KeyStore store = KeyStore::fromEnvironment();
    std::string key;
    // Without create, a missing key gives ENOENT.
    EXPECT_EQ(store.openKey(kRoot, kServerKey, false, key), ENOENT);
    EXPECT_FALSE(store.keyExists(kRoot, kServerKey));
    registry.makeKey("SOFTWARE/Ulmaro/Server");
    EXPECT_TRUE(store.keyExists(kRoot, kServerKey));
    // Leading, trailing and doubled separators, as well as forward slashes, still name the same
    // key.
    EXPECT_TRUE(store.keyExists(kRoot, "\\SOFTWARE\\\\Ulmaro/Server\\"));
    // An empty key path names the hive's own directory.
    EXPECT_TRUE(store.keyExists(kRoot, ""));
    EXPECT_FALSE(store.keyExists("HKEY_NOWHERE", ""));
    // Neither hive has a directory under this root, so neither exists.
    EXPECT_FALSE(store.keyExists("HKEY_USERS", ""));

    key = openServerKey(store, false);
    RegistryValue value;
    EXPECT_EQ(KeyStore::readValue(key, "signal", value), ENOENT);
    // A sub key is no value.
    registry.makeKey("SOFTWARE/Ulmaro/Server/signal");
    // A directory with the value's name is a sub key, so the value is still missing.
    EXPECT_EQ(KeyStore::readValue(key, "signal", value), ENOENT);
    ASSERT_EQ(KeyStore::writeValue(key, "JobRunTime", RegistryValue::makeText("1")), 0);
    std::vector<std::string> names;
    // The sub key directory named signal is not listed, only the value file.
    EXPECT_EQ(KeyStore::listValueNames(key, names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"JobRunTime"});
    EXPECT_EQ(KeyStore::listValueNames(key + "/missing", names), ENOENT);
}

TEST(KeyStoreTest, NamesIgnoreLetterCaseExactNameFirst) {
    TempRegistry registry;
    registry.write("software/ulmaro/server", "SIGNAL", "upper");
    const KeyStore store = KeyStore::fromEnvironment();
    // The key was created in lower case, yet the mixed-case key path opens it.
    const std::string key = openServerKey(store, false);
    RegistryValue value;
    ASSERT_EQ(KeyStore::readValue(key, "signal", value), 0);
    EXPECT_EQ(value.text, "upper");

    // A value found under another case keeps its name when written.
    ASSERT_EQ(KeyStore::writeValue(key, "Signal", RegistryValue::makeText("changed")), 0);
    // The write went to the existing SIGNAL file instead of creating Signal.
    EXPECT_EQ(TempDir::read(registry.valueFile("software/ulmaro/server", "SIGNAL")), "changed");
    EXPECT_FALSE(std::filesystem::exists(registry.valueFile("software/ulmaro/server", "Signal")));

    registry.write("software/ulmaro/server", "signal", "lower");
    ASSERT_EQ(KeyStore::readValue(key, "signal", value), 0);
    // Once an exact-case file exists, each name reads its own file.
    EXPECT_EQ(value.text, "lower");
    ASSERT_EQ(KeyStore::readValue(key, "SIGNAL", value), 0);
    EXPECT_EQ(value.text, "changed");
}

TEST(KeyStoreTest, NamesCannotLeaveTheStore) {
    TempRegistry registry;
    registry.write("SOFTWARE", "secret", "x");
    const KeyStore store = KeyStore::fromEnvironment();
    std::string key;
    // Any "." or ".." part, in the key path or as the hive, gives EINVAL, even with create.
    EXPECT_EQ(store.openKey(kRoot, "SOFTWARE\\Ulmaro\\..\\..", true, key), EINVAL);
    EXPECT_EQ(store.openKey(kRoot, "SOFTWARE\\.", false, key), EINVAL);
    EXPECT_EQ(store.openKey("..", "", true, key), EINVAL);
    ASSERT_EQ(store.openKey(kRoot, "SOFTWARE\\Ulmaro", true, key), 0);
    RegistryValue value;
    for (const char* name : {"", ".", "..", "../secret", "..\\secret", "a/b"}) {
        // Empty, dot and dot-dot names, and names containing either slash, are refused for reads
        // and writes alike.
        EXPECT_EQ(KeyStore::readValue(key, name, value), EINVAL) << name;
        EXPECT_EQ(KeyStore::writeValue(key, name, RegistryValue::makeText("y")), EINVAL) << name;
    }
    EXPECT_EQ(TempDir::read(registry.valueFile("SOFTWARE", "secret")), "x");
}

TEST(KeyStoreTest, FailedWriteKeepsTheOldValueAndLeavesNoTemporaryFile) {
    TempRegistry registry;
    const KeyStore store = KeyStore::fromEnvironment();
    const std::string key = openServerKey(store, true);
    ASSERT_EQ(KeyStore::writeValue(key, "coreLogCounter", RegistryValue::makeText("4")), 0);
    // A failure in writing, syncing or renaming returns that error, keeps the old "4" and leaves
    // only the one value file.
    for (FileCall call : {FileCall::Write, FileCall::Sync, FileCall::Rename}) {
        FaultyFileSystem fs;
        fs.fail(call, ENOSPC);
        EXPECT_EQ(KeyStore::writeValue(key, "coreLogCounter", RegistryValue::makeText("5")), ENOSPC);
        EXPECT_EQ(TempDir::read(key + "/coreLogCounter"), "4");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key), {}), 1);
    }
    // The value is in place once renamed, but it counts as written only when
    // its directory was synced; that sync is not tried again. A directory its
    // file system cannot sync (EINVAL) has nothing to put on disk.
    for (const auto& [syncError, expected] : {std::pair{EIO, EIO}, std::pair{EINVAL, 0}}) {
        FaultyFileSystem fs;
        // Only the second sync fails, which is the directory's sync after the file's own sync.
        fs.fail(FileCall::Sync, syncError, "", 1, 1);
        EXPECT_EQ(KeyStore::writeValue(key, "coreLogCounter", RegistryValue::makeText("6")), expected) << syncError;
        // Two syncs in all, so the failed directory sync was not tried again.
        EXPECT_EQ(fs.count(FileCall::Sync), 2) << syncError;
    }
    {
        FaultyFileSystem fs;
        fs.fail(FileCall::MakeDirectory, EACCES);
        std::string other;
        // Creating a key whose directory cannot be made returns that error.
        EXPECT_EQ(store.openKey(kRoot, "SOFTWARE\\Ulmaro\\Client", true, other), EACCES);
    }
}

}  // namespace
