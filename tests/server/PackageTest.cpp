#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProcessProbe.h"
#include "support/RunningServer.h"
#include "support/ShellCommand.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

using UlmaroTest::answers;
using UlmaroTest::eventually;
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

// Makes the package of the test build into the directory, of the version
// given or the build's own; its path, or "" with the failure added.
std::string makePackage(const std::string& directory, const std::string& version = "") {
    // gzip rather than xz: the same package, made in a fraction of the time.
    const ShellResult made =
        runShell("cpack -G DEB --config " + shellWord(std::string(ULMARO_BINARY_DIR) + "/CPackConfig.cmake") + " -B " +
                 shellWord(directory) + " -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip" +
                 (version.empty() ? "" : " -R " + version));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".deb") return entry.path().string();
    }
    ADD_FAILURE() << "no package in " << directory << ": " << made.output;
    return "";
}

// The info tags lintian may give, as the README lists them with their
// reasons: the lines "- `tag`: reason" of its lintian list.
std::set<std::string> lintianInfoTagsOfTheReadme() {
    std::ifstream readme(std::string(ULMARO_SOURCE_DIR) + "/README.md");
    std::set<std::string> tags;
    bool inList = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.find("lintian's info tags") != std::string::npos) inList = true;
        else if (inList && line.rfind("- `", 0) == 0) tags.insert(line.substr(3, line.find('`', 3) - 3));
        else if (inList && !tags.empty() && line.rfind("  ", 0) != 0) break;
    }
    return tags;
}

// Whether the word, whole and in any case, is in the text of the program's
// sources or of what the package ships.
bool isWordOfTheSources(const std::string& word) {
    const std::string source(ULMARO_SOURCE_DIR);
    return runShell("grep -rIiwqF -e " + shellWord(word) + " " + shellWord(source + "/src") + " " +
                    shellWord(source + "/dist")).exitCode == 0;
}

// A stand-in for systemd in a scratch root, as "deb-systemd-invoke" and
// "systemctl": start, stop, restart and try-restart run or end the unit's
// program in the root, by hand; every call is written to "calls".
const char* const kStandInInit = R"sh(#!/bin/sh
root="${DPKG_ROOT:?}"
state="$ULMARO_STAND_IN_STATE"
echo "$*" >> "$state/calls"
[ "$(basename "$0")" = systemctl ] && exit 0
pidfile="$state/pid"
alive() { [ -f "$pidfile" ] && [ -d "/proc/$(cat "$pidfile")" ] && ! grep -q ') Z ' "/proc/$(cat "$pidfile")/stat"; }
stop() {
    if alive; then
        kill -TERM "$(cat "$pidfile")"
        while alive; do sleep 0.1; done
    fi
    rm -f "$pidfile"
}
start() {
    mkdir -p "$root/run/ulmaro" "$root/proc"
    # /proc in a mount namespace of its own, gone with the program.
    setsid unshare --mount --propagation private sh -c 'mount --bind /proc "$0/proc" && exec env -i \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin UlmaroInstallDir=/var/lib/ulmaro/ InstallDir=/var/lib/ulmaro/ \
        UlmaroConfDir=/etc/ulmaro/ ULMARO_REGISTRY=/var/lib/ulmaro/registry ULMARO_LOCK_DIR=/run/ulmaro \
        chroot "$0" /usr/sbin/ulmaro_server' "$root" >>"$state/output" 2>&1 </dev/null &
    echo $! > "$pidfile"
}
case "$1" in
    start) alive || start ;;
    stop) stop ;;
    restart) stop; start ;;
    try-restart) if alive; then stop; start; fi ;;
esac
exit 0
)sh";

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
    const std::string package = makePackage(work.path());
    ASSERT_FALSE(package.empty());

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

    // No error, no warning, and only the info tags the README gives a reason for.
    if (isInstalled("lintian")) {
        const std::set<std::string> allowed = lintianInfoTagsOfTheReadme();
        EXPECT_FALSE(allowed.empty()) << "the README lists no lintian info tags";
        const ShellResult checked = runShell("lintian --display-info --tag-display-limit 0 " + shellWord(package));
        std::istringstream lines(checked.output);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
            if (line.rfind("I: ", 0) != 0) continue;
            // "I: ulmaro-server: tag [detail]"
            const size_t from = line.find(": ", 3) + 2;
            const std::string tag = line.substr(from, line.find(' ', from) - from);
            EXPECT_EQ(allowed.count(tag), 1u) << line;
            if (tag == "spelling-error-in-binary") {
                // Allowed only for bytes of machine code that read as a word: a
                // word the sources say is a misspelling of ours.
                const size_t wordAt = from + tag.size() + 1;
                const std::string word = line.substr(wordAt, line.find(' ', wordAt) - wordAt);
                EXPECT_FALSE(isWordOfTheSources(word)) << line;
            }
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

// What dh_installsystemd's maintainer scripts do, in a scratch root whose
// init system is a stand-in: installing starts nothing; an upgrade restarts
// the running program, so the new one runs, and keeps the unit enabled;
// removing stops it; purging removes the unit's links.
TEST(PackageTest, AnUpgradeRestartsTheRunningServerAndAPurgeRemovesTheUnitsLinks) {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "deb-systemd-helper", "setsid"}) {
        if (!isInstalled(tool)) GTEST_SKIP() << tool << " is missing (scripts/install-deps installs it)";
    }
    if (::geteuid() != 0 || !isInstalled("chroot")) GTEST_SKIP() << "installing the package needs root and chroot";
    if (runShell("unshare --mount --propagation private true").exitCode != 0) {
        GTEST_SKIP() << "running the installed program needs a mount namespace of its own";
    }
    TempDir work;
    std::filesystem::create_directories(work.file("old"));
    std::filesystem::create_directories(work.file("new"));
    const std::string oldPackage = makePackage(work.file("old"), "90.0.0");
    ASSERT_FALSE(oldPackage.empty());
    // Version N+1: the same files under the next version, repacked rather
    // than made again.
    const std::string newPackage = work.file("new/ulmaro-server_90.0.1.deb");
    const ShellResult repacked =
        runShell("dpkg-deb -R " + shellWord(oldPackage) + " " + shellWord(work.file("new/tree")) +
                 " && sed -i 's/^Version: 90.0.0$/Version: 90.0.1/' " + shellWord(work.file("new/tree/DEBIAN/control")) +
                 " && dpkg-deb -Zgzip -b " + shellWord(work.file("new/tree")) + " " + shellWord(newPackage));
    ASSERT_EQ(repacked.exitCode, 0) << repacked.output;

    const std::string root = work.file("root");
    const std::string state = work.file("init");
    const std::string tools = work.file("tools");
    std::filesystem::create_directories(root + "/var/lib/dpkg/info");
    std::filesystem::create_directories(root + "/var/lib/dpkg/updates");
    std::filesystem::create_directories(root + "/run/systemd/system");
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(tools);
    std::ofstream(root + "/var/lib/dpkg/status").close();
    std::ofstream(state + "/calls").close();
    for (const char* name : {"deb-systemd-invoke", "systemctl"}) {
        std::ofstream(tools + "/" + name) << kStandInInit;
        std::filesystem::permissions(tools + "/" + name, std::filesystem::perms::owner_all);
    }
    const std::string environment = "PATH=" + shellWord(tools) + ":$PATH ULMARO_STAND_IN_STATE=" + shellWord(state) +
                                    " DPKG_ROOT=" + shellWord(root) + " ";
    const auto dpkg = [&](const std::string& arguments) {
        return runShell(environment + "dpkg --root=" + shellWord(root) +
                        " --force-depends --force-script-chrootless --log=/dev/null " + arguments);
    };
    const auto init = [&](const std::string& arguments) { return runShell(environment + tools + "/" + arguments); };
    const auto runningProgram = [&]() -> std::pair<int, std::string> {
        const int pid = std::atoi(readText(state + "/pid").c_str());
        if (pid <= 0) return {0, ""};
        std::error_code error;
        return {pid, std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string()};
    };

    ASSERT_EQ(dpkg("-i " + shellWord(oldPackage)).exitCode, 0);
    EXPECT_EQ(readText(state + "/calls").find("start"), std::string::npos) << "an installation started the service";
    // The program's libraries, and the shell that runs the configuration builder.
    const ShellResult copied =
        runShell("mkdir -p \"$0/bin\" && cp -L /bin/sh \"$0/bin/sh\" && for lib in $(ldd \"$0/usr/sbin/ulmaro_server\" | grep -o '/[^ ]*') $(ldd /bin/sh | grep -o '/[^ ]*'); do "
                 "mkdir -p \"$0$(dirname $lib)\" && cp -L $lib \"$0$lib\" || exit 1; done",
                 root);
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    // Ports of this run, in the administrator's file that the upgrade keeps.
    const uint16_t port = UlmaroTest::unusedLoopbackPort();
    const uint16_t metricsPort = UlmaroTest::unusedLoopbackPort();
    const ShellResult ported = runShell("sed -i 's/\"27070\"/\"" + std::to_string(port) + "\"/; s/127.0.0.1:27071/127.0.0.1:" +
                                        std::to_string(metricsPort) + "/' " + shellWord(root + "/etc/ulmaro/server.conf"));
    ASSERT_EQ(ported.exitCode, 0) << ported.output;

    // The administrator enables it, the link "systemctl enable" makes, and starts it.
    const std::string link = root + "/etc/systemd/system/multi-user.target.wants/UlmaroServer.service";
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_symlink("/lib/systemd/system/UlmaroServer.service", link);
    init("deb-systemd-invoke start UlmaroServer.service");
    ASSERT_TRUE(eventually([&] { return answers(0x7f000001, port); }, 120000)) << readText(state + "/output");
    const auto [oldPid, oldProgram] = runningProgram();
    ASSERT_EQ(oldProgram, root + "/usr/sbin/ulmaro_server");

    const ShellResult upgraded = dpkg("-i " + shellWord(newPackage));
    ASSERT_EQ(upgraded.exitCode, 0) << upgraded.output;
    EXPECT_NE(readText(state + "/calls").find("try-restart UlmaroServer.service"), std::string::npos)
        << readText(state + "/calls");
    // The old program has ended before the new one starts: what answers is the new one.
    EXPECT_TRUE(eventually([&] { return answers(0x7f000001, port); }, 120000)) << readText(state + "/output");
    const auto [newPid, newProgram] = runningProgram();
    EXPECT_NE(newPid, oldPid);
    EXPECT_EQ(newProgram, root + "/usr/sbin/ulmaro_server") << "the upgraded program does not run";
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the upgrade lost the unit's enabling";
    EXPECT_NE(readText(root + "/etc/ulmaro/server.conf").find(std::to_string(port)), std::string::npos);

    ASSERT_EQ(dpkg("-r ulmaro-server").exitCode, 0);
    EXPECT_NE(readText(state + "/calls").find("stop UlmaroServer.service"), std::string::npos);
    EXPECT_EQ(runningProgram().first, 0) << "removing the package left its program running";

    ASSERT_EQ(dpkg("-P ulmaro-server").exitCode, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the purge left the unit's link behind";
    EXPECT_FALSE(std::filesystem::exists(root + "/var/lib/ulmaro/registry"));
}
