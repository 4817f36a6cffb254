// Feeds arbitrary bytes, as a peer would send them, to a session of the
// server itself, over its own handler table and a core with the server's
// settings: hellos into the client-info store, the three receptions (data,
// licence status, product information) with the namer, the free-space
// reserve and, for inputs of odd length, compression and a backup copy;
// the transfer brackets and their nested loops, the dist pull, the version
// request reading the version file, the load-data and mapping requests
// (their programs missing); and, the peer's address being allowed to
// control, reload and restart requests and the start of a job (the first
// core's cron holds one, whose run does nothing: what a job does is
// JobRunFuzz's). For inputs whose length is a multiple of 16 and that name
// a file type, two other writers hold the incoming directory's group
// commit: one syncing, one waiting to lead the next round, so that the
// session's first file there is handed off and its reply and line come from
// that leader's thread (not for every input: holding the commit costs
// more than the conversation). Every input must end the conversation with an
// exception or a handler's false, never crash, hang or overflow the stack,
// leave no descriptor open and write nothing outside the tree. The peer is
// in memory: a socket pair and a peer thread per input cost more than the
// conversation itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzCore.h"
#include "FuzzSupport.h"
#include "common/Exception.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "server/Core.h"
#include "server/DistFilter.h"
#include "server/ServerSession.h"
#include "store/GroupCommit.h"
#include "store/GroupCommits.h"
#include "store/UploadStore.h"

namespace fs = std::filesystem;

namespace {

using UlmaroFuzz::InstantClock;
using UlmaroFuzz::ScriptedNetwork;

// The directories of a tree, each below the scratch directory.
constexpr const char* kDirectories[] = {"conf", "incoming", "licensestatus", "incoming_save", "bin", "registry"};

std::string entry(const std::string& name, const std::string& type, const std::string& value,
                  const std::string& children = "") {
    return name + "(" + type + ") = \"" + value + "\" {\n" + children + "}\n";
}

// The server's configuration over the tree: the same for both cores but
// for how files are taken.
std::string configurationText(const std::string& tree, bool compressing) {
    std::string directories;
    for (const char* name : kDirectories) directories += entry(name, "DirName", tree + "/" + name);
    const std::string ulmaro =
        entry("directories", "", "", directories) + entry("compression", "String", compressing ? "global=gzip" : "") +
        // The compressing core's store is full after two hosts: its hellos meet the limit.
        entry("clientinfo", "", "", entry("max-clients", "Integer", compressing ? "2" : "1000"));
    // The peer's address may ask for job starts, reloads and restarts.
    const std::string protocol = entry("network", "", "", entry("control-allow", "String", "10.0.0.0/8")) +
                                 entry("min-free-space", "Integer", "4K") + entry("save_incoming", "Bool", compressing ? "true" : "false") +
                                 entry("incoming", "", "", entry("tag-in-name", "Bool", compressing ? "false" : "true"));
    // One job in the cron's queue, for the start requests.
    const std::string jobs = entry("jobs", "FileName", "fuzz.jobs",
                                   entry("Collect", "", "", entry("operation", "JobDef", "Send") +
                                                                entry("period", "TimeSpan", "P1H")));
    return entry("Ulmaro", "", "", ulmaro) + entry("protocol", "", "", protocol) +
           entry("log", "", "", entry("transfers", "Bool", "true")) + jobs;
}

int32_t jobRun(void*) { return 0; }

std::shared_ptr<Ulmaro::Core> makeCore(const std::string& tree, bool compressing,
                                       const UlmaroFuzz::QuietLogging& quiet) {
    // The jobs run nothing: the core's own job functions are not used.
    auto makeCron = [&quiet](const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader, Ulmaro::Cron::JobFunctions) {
        Ulmaro::Cron::JobFunctions functions;
        functions.executor = &jobRun;
        const Ulmaro::SmartPointer<Ulmaro::Cron> cron(new Ulmaro::Cron(quiet.centre, reader, functions));
        if (!cron->parseJobDefinitions("Send {\n  sendfiles \"x\"\n}\n", "fuzz.jobs")) std::abort();
        cron->configureJobs();
        if (cron->listCronTab(true, false, false).size() != 1) std::abort();
        return cron;
    };
    return UlmaroFuzz::quietCore(tree + "/conf/server.conf", configurationText(tree, compressing), quiet,
                                 compressing ? nullptr : UlmaroFuzz::CronMaker(makeCron));
}

// Syncs that do nothing; once armed, the next one waits until a condition
// holds, or the harness says the conversation is over.
class HeldSyncFileSystem : public UlmaroFuzz::UnsyncedFileSystem {
public:
    void arm(std::function<bool()> until) {
        const std::lock_guard<std::mutex> guard(mutex_);
        until_ = std::move(until);
        armed_ = true;
        held_ = false;
        over_ = false;
    }
    // Whether the armed sync has begun (and waits).
    bool held() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return held_;
    }
    void over() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            over_ = true;
        }
        changed_.notify_all();
    }
    int sync(int) override { return hold(); }
    int syncFileSystem(int) override { return hold(); }

private:
    int hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_) return 0;
        armed_ = false;
        held_ = true;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is another object's state: looked at often, not told.
        while (!over_ && !until_()) {
            if (std::chrono::steady_clock::now() > limit) std::abort();
            changed_.wait_for(lock, std::chrono::microseconds(50));
        }
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<bool()> until_;
    bool armed_ = false;
    bool held_ = false;
    bool over_ = false;
};

// Waits, bounded, for what another thread does; not meeting it is a hang.
void awaitState(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) std::abort();
        // A sleep, not a spin: spinning threads cost more CPU than the input.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// A thread of the program's life that runs one task at a time: starting
// two threads for every input that needs them cost more than its
// conversation.
class Companion {
public:
    Companion() { std::thread([this] { serve(); }).detach(); }

    void start(std::function<void()> task) {
        const std::lock_guard<std::mutex> guard(mutex_);
        task_ = std::move(task);
        changed_.notify_all();
    }
    // Waits, bounded, for the task to end; not ending is a hang.
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !task_; })) std::abort();
    }

private:
    [[noreturn]] void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return static_cast<bool>(task_); });
            const std::function<void()> task = task_;
            lock.unlock();
            task();
            lock.lock();
            task_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;  // guards task_
    std::condition_variable changed_;
    std::function<void()> task_;  // the one running or to run; empty when idle
};

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installNetwork(&network);
        Ulmaro::Platform::installFileSystem(&files);
        const UlmaroFuzz::QuietLogging& quiet = UlmaroFuzz::quietLogging(0);
        log = quiet.log;
        tree = UlmaroFuzz::scratchDirectory();
        for (const char* name : kDirectories) fs::create_directories(tree + "/" + name);
        // No "InstallVersion" resource: the version comes from the file.
        ::setenv("ULMARO_REGISTRY", (tree + "/registry").c_str(), 1);
        ::unsetenv("InstallVersion");
        std::ofstream(tree + "/conf/version") << "9.9.9";
        fs::create_directories(tree + "/conf/" + Ulmaro::DistFilter::kDistDirectory);
        std::ofstream(tree + "/conf/" + Ulmaro::DistFilter::kDistDirectory + "agent.cfg") << "agent settings";
        plain = makeCore(tree, false, quiet);
        compressing = makeCore(tree, true, quiet);
    }

    InstantClock clock;
    ScriptedNetwork network;
    HeldSyncFileSystem files;
    Ulmaro::ProtocolLog log;
    std::string tree;
    std::shared_ptr<Ulmaro::Core> plain;
    std::shared_ptr<Ulmaro::Core> compressing;
    Companion syncing;
    Companion leading;
};


// The runs a start request began end, and are reaped as the cron's loop
// would, so that the next input finds the job idle. A run that never ends
// is a hang.
void endJobRuns(Ulmaro::Cron& cron) {
    for (const auto& job : cron.listCronTab(true, true, true)) {
        for (int waited = 0; job->isRunning(); ++waited) {
            if (waited == 10000) std::abort();
            ::usleep(1000);
        }
    }
    cron.reapJobs();
}

// Whatever a conversation wrote lies in the tree's own directories; the
// received files are removed, so that the next input starts alike.
void checkAndClearTree(const Setting& s) {
    for (const std::string& name : UlmaroFuzz::entriesOf(s.tree)) {
        bool known = false;
        for (const char* directory : kDirectories) known = known || name == directory;
        if (!known) std::abort();
    }
    for (const char* directory : {"incoming", "licensestatus", "incoming_save"}) {
        UlmaroFuzz::clearDirectory(s.tree + "/" + directory);
    }
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    const int before = UlmaroFuzz::lowestFreeDescriptor();
    s.network.script(data, size);
    // Two writers before the session in the incoming directory's commit:
    // the first syncs until the session has come in too, the second waits
    // to lead the next round, which the session's file then joins.
    std::shared_ptr<Ulmaro::GroupCommit> commit;
    // Only inputs that name a file's type, where it can matter.
    if (size % 16 == 0 && ::memmem(data, size, "FL_TY_", 6) != nullptr) {
        int error = 0;
        commit = s.plain->uploadStore()->groupCommits().forDirectory(s.tree + "/incoming", error);
        if (!commit) std::abort();
        Ulmaro::GroupCommit* const held = commit.get();
        s.files.arm([held] { return held->waiting() >= 3; });
        s.syncing.start([held] { held->syncAfterNow(Ulmaro::Durability::File).ignoreError(); });
        awaitState([&s] { return s.files.held(); });
        s.leading.start([held] { held->syncAfterNow(Ulmaro::Durability::File).ignoreError(); });
        awaitState([held] { return held->waitingForNext() == 1; });
    }
    {
        Ulmaro::SocketHandle socket(s.log);
        socket.setSocket(ScriptedNetwork::kSocket);
        socket.setHost("fuzz");
        // The connection's own address, which counts the new hosts of hellos.
        socket.setAddress(Ulmaro::Platform::Ipv4Address{0x0A010203u, 40000});
        Ulmaro::Protocol protocol(&socket);
        Ulmaro::ServerSession session(size % 2 == 1 ? s.compressing : s.plain, protocol);
        try {
            session.handleMessages();
        } catch (const Ulmaro::Exception&) {
            // How a conversation with a bad peer ends.
        }
    }
    if (commit) {
        s.files.over();
        s.syncing.finish();
        s.leading.finish();
        commit.reset();
    }
    // The directories of received files are kept open on purpose, as long as their store.
    s.plain->uploadStore()->groupCommits().releaseUnused();
    s.compressing->uploadStore()->groupCommits().releaseUnused();
    endJobRuns(*s.plain->cron());
    if (UlmaroFuzz::lowestFreeDescriptor() != before) std::abort();
    checkAndClearTree(s);
    return 0;
}
