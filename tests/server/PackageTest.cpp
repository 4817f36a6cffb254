#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ShellCommand.h"
#include "support/TempDir.h"

using UlmaroTest::isInstalled;
using UlmaroTest::runShell;
using UlmaroTest::ShellResult;
using UlmaroTest::TempDir;

namespace {

std::string shellWord(const std::string& path) { return "'" + path + "'"; }

// The paths a package holds, as "dpkg-deb -c" lists them: "etc/ulmaro/server.conf".
std::set<std::string> contents(const std::string& package) {
    const ShellResult listed = runShell("dpkg-deb -c " + shellWord(package));
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    std::set<std::string> paths;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" ./");
        if (at == std::string::npos) continue;
        std::string path = line.substr(at + 3);
        path = path.substr(0, path.find(" -> "));
        if (!path.empty() && path.back() == '/') path.pop_back();
        if (!path.empty()) paths.insert(path);
    }
    return paths;
}

}  // namespace

// The package of the build the tests run on: made by CPack from what the build
// made (nothing is compiled again), looked at, checked by lintian, and
// installed into a scratch root where its program checks its configuration.
TEST(PackageTest, TheDebianPackageHoldsTheTreeInstallsAndChecksItsConfiguration) {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps"}) {
        if (!isInstalled(tool)) GTEST_SKIP() << tool << " is missing (scripts/install-deps installs it)";
    }
    TempDir work;
    // gzip rather than xz: the same package, made in a fraction of the time.
    const ShellResult made = runShell("cpack -G DEB --config " + shellWord(std::string(ULMARO_BINARY_DIR) + "/CPackConfig.cmake") +
                         " -B " + shellWord(work.path()) + " -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::string package;
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
        if (entry.path().extension() == ".deb") package = entry.path().string();
    }
    ASSERT_FALSE(package.empty()) << made.output;

    const std::set<std::string> paths = contents(package);
    const std::vector<std::string> expected = {
        "usr/sbin/ulmaro_server",
        "etc/ulmaro/server.conf",
        "etc/ulmaro/server.jobs",
        "var/lib/ulmaro/Configuration/LogMessages",
        "var/lib/ulmaro/Configuration/version",
        "var/lib/ulmaro/data/incoming/archiver",
        "var/lib/ulmaro/data/licensestatus",
        "var/lib/ulmaro/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server/ConfigurationDir",
        "var/lib/ulmaro/bin",
        "var/lib/ulmaro/Log",
        "var/log/ulmaro",
        "usr/lib/ulmaro/bin/ulmaro_confbuilder",
        "usr/share/ulmaro/LogMessages/server.mess",
        "lib/systemd/system/UlmaroServer.service",
        "etc/logrotate.d/ulmaro",
        "usr/share/man/man8/ulmaro_server.8.gz",
        "usr/share/man/man5/ulmaro-server.conf.5.gz",
        "usr/share/man/man5/ulmaro-jobs.5.gz",
        "usr/share/doc/ulmaro-server/copyright",
        "usr/share/doc/ulmaro-server/changelog.gz",
        "usr/share/ulmaro/monitoring/alerts.yml",
        "usr/share/ulmaro/monitoring/dashboard.json",
        "usr/lib/sysusers.d/ulmaro.conf",
    };
    for (const std::string& path : expected) EXPECT_EQ(paths.count(path), 1u) << path;

    // The administrator's files survive an upgrade; the program's own do not.
    const ShellResult control = runShell("dpkg-deb -e " + shellWord(package) + " " + shellWord(work.file("control")) + " && cat " +
                            shellWord(work.file("control/conffiles")));
    ASSERT_EQ(control.exitCode, 0) << control.output;
    EXPECT_EQ(control.output, "/etc/ulmaro/server.conf\n/etc/ulmaro/server.jobs\n/etc/logrotate.d/ulmaro\n");
    // The unit runs the package's program with the package's directories.
    const ShellResult unit = runShell("dpkg-deb --fsys-tarfile " + shellWord(package) +
                         " | tar -xOf - ./lib/systemd/system/UlmaroServer.service");
    EXPECT_NE(unit.output.find("\nExecStart=/usr/sbin/ulmaro_server\n"), std::string::npos) << unit.output;
    EXPECT_NE(unit.output.find("\nEnvironment=\"UlmaroConfDir=/etc/ulmaro/\"\n"), std::string::npos) << unit.output;
    EXPECT_EQ(unit.output.find('@'), unit.output.find("@system-service")) << unit.output;
    // The configuration takes a new tree's port, and the metrics pages the one after it.
    const ShellResult conf =
        runShell("dpkg-deb --fsys-tarfile " + shellWord(package) + " | tar -xOf - ./etc/ulmaro/server.conf");
    EXPECT_NE(conf.output.find("server-port(NetworkPort) = \"27070\""), std::string::npos) << conf.output;
    EXPECT_NE(conf.output.find("listen(String) = \"127.0.0.1:27071\""), std::string::npos) << conf.output;

    if (isInstalled("lintian")) {
        const ShellResult checked = runShell("lintian --tag-display-limit 0 " + shellWord(package));
        std::istringstream lines(checked.output);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
        }
    } else {
        std::cout << "lintian is missing: the package is not checked by it\n";
    }

    // Installed where the machine allows it: as root, into a root of its own,
    // whose program is run there with the libraries it needs beside it.
    if (::geteuid() != 0 || !isInstalled("chroot")) GTEST_SKIP() << "installing the package needs root and chroot";
    const std::string root = work.file("root");
    std::filesystem::create_directories(root + "/var/lib/dpkg/info");
    std::filesystem::create_directories(root + "/var/lib/dpkg/updates");
    std::ofstream(root + "/var/lib/dpkg/status").close();
    const ShellResult installed = runShell("dpkg --root=" + shellWord(root) + " --force-depends --force-script-chrootless --log=/dev/null -i " +
                              shellWord(package));
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_TRUE(std::filesystem::is_symlink(root + "/var/lib/ulmaro/Log"));
    const ShellResult copied = runShell("for lib in $(ldd " + shellWord(root + "/usr/sbin/ulmaro_server") +
                           " | grep -o '/[^ ]*'); do mkdir -p " + shellWord(root) + "$(dirname $lib) && cp -L $lib " +
                           shellWord(root) + "$lib || exit 1; done");
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    // Without any variable: the resources the package installed name the directories.
    const std::string check =
        "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot " + shellWord(root) + " /usr/sbin/ulmaro_server --check-config";
    const ShellResult clean = runShell(check);
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    EXPECT_NE(clean.output.find("/etc/ulmaro/server.conf: no errors"), std::string::npos) << clean.output;
    // It is the installed file that is read.
    std::ofstream(root + "/etc/ulmaro/server.jobs", std::ios::app) << "Broken {\n    notafunction\n}\n";
    const ShellResult broken = runShell(check);
    EXPECT_EQ(broken.exitCode, 78) << broken.output;
    EXPECT_NE(broken.output.find("/etc/ulmaro/server.jobs:"), std::string::npos) << broken.output;
}
