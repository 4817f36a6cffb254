/*
 * Tests resource lookups against the fake registry directory and environment of SystemFactsTest.
 * It covers which key path is chosen, how text and number values are read and written, the
 * environment winning over the registry on reads, expansion of ${name} references with its depth
 * limit, failed writes, switching the registry root, and writes racing reads. The fixture sets the
 * module type to Server and makes its key, so most lookups go to the server key.
 */
#include "common/Resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SystemFactsFixture.h"
#include "common/RegistryAccess.h"
#include "common/SystemInfo.h"
#include "platform/RegistryValue.h"

namespace {

using namespace Ulmaro;
using UlmaroTest::FileCall;
using UlmaroTest::SystemFactsTest;
using UlmaroTest::TempDir;

class ResourcesTest : public SystemFactsTest {
protected:
    ResourcesTest() {
        set("UlmaroModuleType", "Server");
        registry_.makeKey("SOFTWARE/Ulmaro/Server");
    }
    static constexpr char kServerKey[] = "SOFTWARE/Ulmaro/Server";
};

TEST_F(ResourcesTest, ResourceKeyPath) {
    // With no module asked for, the path follows the module type set in the fixture.
    EXPECT_EQ(resourceKeyPath(""), "SOFTWARE\\Ulmaro\\Server");
    // A module key that does not exist is not taken; once made, it is.
    EXPECT_EQ(resourceKeyPath("Client"), "SOFTWARE\\Ulmaro\\Server");
    registry_.makeKey("SOFTWARE/Ulmaro/Client");
    // Module names match regardless of letter case.
    EXPECT_EQ(resourceKeyPath("client"), "SOFTWARE\\Ulmaro\\Client");
    EXPECT_EQ(resourceKeyPath("Other"), "SOFTWARE\\Ulmaro\\Server");

    set("ULMARO_ENV", "SOFTWARE\\Test\\Env");
    // ULMARO_ENV names a key that is not yet made, so it is passed over.
    EXPECT_EQ(resourceKeyPath(""), "SOFTWARE\\Ulmaro\\Server");
    registry_.makeKey("SOFTWARE/Test/Env");
    EXPECT_EQ(resourceKeyPath("Client"), "SOFTWARE\\Test\\Env");
    set("ULMARO_ENV", "..\\..");
    // A value that climbs up with .. is not taken.
    EXPECT_EQ(resourceKeyPath(""), "SOFTWARE\\Ulmaro\\Server");

    set("UlmaroModuleType", "client");
    unset("ULMARO_ENV");
    std::filesystem::remove_all(registry_.path() + "/HKEY_LOCAL_MACHINE");
    refill();
    // With no keys at all and a client module type, the path falls back to the Resources key.
    EXPECT_EQ(resourceKeyPath(""), "SOFTWARE\\Ulmaro\\Resources");
}

TEST_F(ResourcesTest, AModuleKeyMadeWhileTheProcessRunsIsTaken) {
    std::filesystem::remove_all(registry_.path() + "/HKEY_LOCAL_MACHINE");
    refill();
    EXPECT_EQ(setResource("signal", ""), 0);
    EXPECT_EQ(resourceKeyPath(""), "SOFTWARE\\Ulmaro\\Resources");
    // The administrator's stop file, in the module's own key.
    registry_.write(kServerKey, "signal", "shutdown\n");
    std::string text;
    // The server key written after the lookup above is found, so the path is chosen again for each
    // read, and the trailing newline is cut.
    EXPECT_EQ(getResource("signal", text), 0);
    EXPECT_EQ(text, "shutdown");
}

TEST_F(ResourcesTest, TextAndNumberValues) {
    registry_.write(kServerKey, "InstallVersion", "5.4\n");
    registry_.write(kServerKey, "JobRunTime", "dword:ffffffff");
    std::string text = "old";
    int32_t number = 7;

    EXPECT_EQ(getResource("InstallVersion", text), 0);
    EXPECT_EQ(text, "5.4");
    EXPECT_EQ(getResource("installversion", text), 0);
    // 2 means the value is missing and 3 that it has the other type; a failed read leaves text
    // unchanged.
    EXPECT_EQ(getResource("NoSuchValue", text), 2);
    EXPECT_EQ(getResource("JobRunTime", text), 3);
    EXPECT_EQ(text, "5.4");

    EXPECT_EQ(getResourceNumber("JobRunTime", number), 0);
    // dword:ffffffff comes back as -1 through the signed output.
    EXPECT_EQ(number, -1);
    EXPECT_EQ(getResourceNumber("NoSuchValue", number), 2);
    EXPECT_EQ(getResourceNumber("InstallVersion", number), 3);
    EXPECT_EQ(number, -1);

    EXPECT_EQ(setResource("coreLogCounter", "12"), 0);
    EXPECT_EQ(TempDir::read(registry_.valueFile(kServerKey, "coreLogCounter")), "12");
    EXPECT_EQ(getResource("coreLogCounter", text), 0);
    EXPECT_EQ(text, "12");
    // A value set as text stays text, so reading it as a number gives 3 even though it holds
    // digits.
    EXPECT_EQ(getResourceNumber("coreLogCounter", number), 3);
    EXPECT_EQ(setResource("signal", ""), 0);
    EXPECT_EQ(getResource("signal", text), 0);
    EXPECT_EQ(text, "");

    // Trailing zero bytes are cut, inner ones stay.
    registry_.write(kServerKey, "Multi", std::string("a\0b\0\0", 5));
    EXPECT_EQ(getResource("Multi", text), 0);
    EXPECT_EQ(text, std::string("a\0b", 3));
}

TEST_F(ResourcesTest, EnvironmentWins) {
    registry_.write(kServerKey, "InstallVersion", "5.4");
    registry_.write(kServerKey, "JobRunTime", "dword:00000010");
    set("InstallVersion", "9.9");
    set("JOBRUNTIME", "42abc");
    std::string text;
    int32_t number = 0;
    EXPECT_EQ(getResource("InstallVersion", text), 0);
    EXPECT_EQ(text, "9.9");
    EXPECT_EQ(getResourceNumber("JobRunTime", number), 0);
    // Environment numbers are read from their leading digits: 42abc gives 42 and none gives 0.
    EXPECT_EQ(number, 42);
    set("JOBRUNTIME", "none");
    EXPECT_EQ(getResourceNumber("JobRunTime", number), 0);
    EXPECT_EQ(number, 0);
    // A text variable stands in for a number value and the other way round.
    EXPECT_EQ(getResource("JobRunTime", text), 0);
    EXPECT_EQ(text, "none");

    // Writing does not look at the environment.
    EXPECT_EQ(setResource("InstallVersion", "6.0"), 0);
    EXPECT_EQ(getResource("InstallVersion", text), 0);
    EXPECT_EQ(text, "9.9");
    // readServerValue reads the server key directly, skipping the environment.
    EXPECT_EQ(readServerValue("InstallVersion", text), 0);
    EXPECT_EQ(text, "6.0");
}

TEST_F(ResourcesTest, ClientAndServerValues) {
    registry_.write("SOFTWARE/Ulmaro/Client", "InstallDir", "/client/");
    registry_.write(kServerKey, "InstallDir", "/server/");
    refill();
    set("InstallDir", "/environment/");
    std::string text;
    // readClientValue and readServerValue each read their own key and ignore the environment.
    EXPECT_EQ(readClientValue("InstallDir", text), 0);
    EXPECT_EQ(text, "/client/");
    EXPECT_EQ(readServerValue("InstallDir", text), 0);
    EXPECT_EQ(text, "/server/");
    EXPECT_EQ(readClientValue("Missing", text), 2);
}

TEST_F(ResourcesTest, ResourceReferences) {
    registry_.write(kServerKey, "InstallDir", "/opt/ulmaro/");
    registry_.write(kServerKey, "Short", "s");
    registry_.write(kServerKey, "Number", "dword:00000001");
    registry_.write(kServerKey, "Self", "a${Self}b");
    registry_.write(kServerKey, "Ping", "${Pong}");
    registry_.write(kServerKey, "Pong", "[${Ping}]");
    set("FromEnvironment", "${Short}");
    struct Case {
        std::string stored;
        std::string expected;
    };
    // Missing or number values, empty names and an unclosed brace stay as written; names match
    // regardless of case; a reference met again while it is being expanded, as in Self and Ping,
    // stays as written; text from the environment is not expanded further.
    const Case cases[] = {
        {"${InstallDir}bin", "/opt/ulmaro/bin"},
        {"${NoSuchValue}x", "${NoSuchValue}x"},
        {"${Short}${Short}|${Short}", "ss|s"},
        {"${sHORT}", "s"},
        {"${Number}", "${Number}"},
        {"${}x", "${}x"},
        {"x${Short", "x${Short"},
        {"${a}", "${a}"},
        {"${Short}}", "s}"},
        {"${Self}", "a${Self}b"},
        {"${Ping}", "[${Ping}]"},
        {"${FromEnvironment}", "${Short}"},
    };
    for (const Case& c : cases) {
        registry_.write(kServerKey, "Value", c.stored);
        std::string text;
        EXPECT_EQ(getResource("Value", text), 0) << c.stored;
        EXPECT_EQ(text, c.expected) << c.stored;
    }
    std::string text;
    // Reading Self directly expands nothing, since its only reference is to itself.
    EXPECT_EQ(getResource("Self", text), 0);
    EXPECT_EQ(text, "a${Self}b");
}

TEST_F(ResourcesTest, ReferencesStopAtTheDepthLimit) {
    // Level i refers to level i + 1; the last one is plain text.
    const int32_t levels = kReferenceDepthLimit + 3;
    for (int32_t i = 0; i < levels; ++i) {
        registry_.write(kServerKey, "Level" + std::to_string(i), "${Level" + std::to_string(i + 1) + "}");
    }
    registry_.write(kServerKey, "Level" + std::to_string(levels), "end");
    std::string text;
    EXPECT_EQ(getResource("Level" + std::to_string(levels - kReferenceDepthLimit), text), 0);
    EXPECT_EQ(text, "end");
    EXPECT_EQ(getResource("Level0", text), 0);
    EXPECT_EQ(text, "${Level" + std::to_string(kReferenceDepthLimit + 1) + "}");
}

TEST_F(ResourcesTest, FailedWrites) {
    {
        UlmaroTest::FaultyFileSystem fs;
        // A failing rename makes setResource return 1.
        fs.fail(FileCall::Rename, EIO);
        EXPECT_EQ(setResource("signal", "x"), 1);
    }
    std::filesystem::remove_all(registry_.path() + "/HKEY_LOCAL_MACHINE");
    // A plain file where the SOFTWARE key belongs means the key cannot be made; the failure is
    // also printed to stdout.
    registry_.write("", "SOFTWARE", "a file where a key belongs");
    testing::internal::CaptureStdout();
    EXPECT_EQ(setResource("signal", "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to set key \"SOFTWARE\\Ulmaro\\Server\"=\"signal\"\n");
}

TEST_F(ResourcesTest, RegistryLayer) {
    EXPECT_EQ(currentRegistryRoot(), "HKEY_LOCAL_MACHINE");
    // An unknown root is refused and the current one kept; root names match regardless of case.
    EXPECT_FALSE(selectRegistryRoot("HKEY_NOWHERE"));
    EXPECT_TRUE(selectRegistryRoot("hkey_current_user"));
    EXPECT_EQ(currentRegistryRoot(), "HKEY_CURRENT_USER");
    EXPECT_FALSE(registryKeyExists(kServerKey));
    EXPECT_EQ(writeRegistryValue("Environment", "Path", Platform::RegistryValue::makeNumber(3)), 0);
    uint32_t number = 0;
    EXPECT_EQ(readRegistryNumber("environment", "PATH", number), 0);
    EXPECT_EQ(number, 3u);
    // Numbers are stored as dword: followed by eight hex digits.
    EXPECT_EQ(TempDir::read(registry_.path() + "/HKEY_CURRENT_USER/Environment/Path"), "dword:00000003");
    EXPECT_TRUE(selectRegistryRoot("HKEY_LOCAL_MACHINE"));
    EXPECT_TRUE(registryKeyExists(kServerKey));
    // A value written under one root is not seen under another.
    EXPECT_EQ(readRegistryNumber("Environment", "Path", number), 2);
}

// Readers see the old text or the new one, never a part of either.
TEST_F(ResourcesTest, ValueWrittenWhileOthersRead) {
    const std::string shortText = "short";
    const std::string longText(20000, 'L');
    ASSERT_EQ(setResource("Shared", shortText), 0);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> bad{0};
    std::atomic<int32_t> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string text;
                if (getResource("Shared", text) != 0 || (text != shortText && text != longText)) ++bad;
                ++reads;
            }
        });
    }
    // No ASSERT while the readers run: it would leave them unjoined.
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(setResource("Shared", i % 2 == 0 ? longText : shortText), 0);
    }
    while (reads.load() < 100) std::this_thread::yield();
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    // The last of the 60 writes has i = 59, which is odd, so the short text is what remains.
    EXPECT_EQ(TempDir::read(registry_.valueFile(kServerKey, "Shared")), shortText);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(registry_.path() + "/HKEY_LOCAL_MACHINE/" + kServerKey),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
