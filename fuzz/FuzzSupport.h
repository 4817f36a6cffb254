#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/ProtocolLog.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "platform/ThreadControl.h"
#include "support/TestCertificates.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ULMARO_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ULMARO_FUZZ_SANITIZED 1
#endif
#endif

namespace UlmaroFuzz {

// Drops every record: the texts are built, nothing is written.
class NullMessenger : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string&) override { return true; }
};

// The protocol's pauses after empty receives take no time here.
class InstantClock : public Ulmaro::Platform::SystemClock {
public:
    void sleepMilliseconds(uint32_t) override {}
};

// Every commit syncs; what reaches the disk is not what is fuzzed, and the
// syncs would take most of the time.
class UnsyncedFileSystem : public Ulmaro::Platform::PosixFileSystem {
public:
    int sync(int) override { return 0; }
    int syncFileSystem(int) override { return 0; }
};

// The file system below one directory only: a path outside it (or a name
// that climbs out of a directory opened inside) is refused with EACCES, as
// a directory the process may not touch. For targets whose input names
// paths (job definitions, log targets): whatever they name, nothing outside
// the fuzzing run's directory is read, written or removed.
class ConfinedFileSystem : public UnsyncedFileSystem {
public:
    explicit ConfinedFileSystem(std::string root) : root_(std::move(root)) {}

    int open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) override {
        return inside(path) ? UnsyncedFileSystem::open(path, flags, permissions, fd) : EACCES;
    }
    int openAt(int directoryFd, const std::string& name, uint32_t flags, uint32_t permissions, int& fd) override {
        return plain(name) ? UnsyncedFileSystem::openAt(directoryFd, name, flags, permissions, fd) : EACCES;
    }
    int renameAt(int directoryFd, const std::string& from, const std::string& to, bool replace) override {
        return plain(from) && plain(to) ? UnsyncedFileSystem::renameAt(directoryFd, from, to, replace) : EACCES;
    }
    int removeAt(int directoryFd, const std::string& name) override {
        return plain(name) ? UnsyncedFileSystem::removeAt(directoryFd, name) : EACCES;
    }
    int pathStatus(const std::string& path, bool followLinks, Ulmaro::Platform::FileStatus& status) override {
        return inside(path) ? UnsyncedFileSystem::pathStatus(path, followLinks, status) : EACCES;
    }
    int checkReadable(const std::string& path) override {
        return inside(path) ? UnsyncedFileSystem::checkReadable(path) : EACCES;
    }
    int checkWritable(const std::string& path) override {
        return inside(path) ? UnsyncedFileSystem::checkWritable(path) : EACCES;
    }
    int rename(const std::string& from, const std::string& to, bool replace) override {
        return inside(from) && inside(to) ? UnsyncedFileSystem::rename(from, to, replace) : EACCES;
    }
    int remove(const std::string& path) override { return inside(path) ? UnsyncedFileSystem::remove(path) : EACCES; }
    int makeDirectory(const std::string& path, uint32_t permissions) override {
        return inside(path) ? UnsyncedFileSystem::makeDirectory(path, permissions) : EACCES;
    }
    int removeDirectory(const std::string& path) override {
        return inside(path) ? UnsyncedFileSystem::removeDirectory(path) : EACCES;
    }
    int changePermissions(const std::string& path, uint32_t permissions) override {
        return inside(path) ? UnsyncedFileSystem::changePermissions(path, permissions) : EACCES;
    }
    int listDirectory(const std::string& path, std::vector<Ulmaro::Platform::DirectoryItem>& items) override {
        return inside(path) ? UnsyncedFileSystem::listDirectory(path, items) : EACCES;
    }
    int freeSpace(const std::string& path, uint64_t& bytes) override {
        return inside(path) ? UnsyncedFileSystem::freeSpace(path, bytes) : EACCES;
    }
    int scanDirectory(const std::string& path, const std::function<bool(const std::string&)>& wanted,
                      const std::function<bool(const Ulmaro::Platform::ScannedEntry&)>& visit) override {
        return inside(path) ? UnsyncedFileSystem::scanDirectory(path, wanted, visit) : EACCES;
    }

private:
    // Judged by the words of the path (a relative one from the working
    // directory); the directory holds no links that lead out.
    bool inside(const std::string& path) const {
        std::filesystem::path full(path);
        if (full.is_relative()) full = std::filesystem::current_path() / full;
        const std::string normal = full.lexically_normal().string();
        return normal.compare(0, root_.size(), root_) == 0 &&
               (normal.size() == root_.size() || normal[root_.size()] == '/');
    }
    static bool plain(const std::string& name) {
        return name.find('/') == std::string::npos && name != "..";
    }

    const std::string root_;
};

// The peer in memory: one input is all it sends, then it closes its side;
// what the receiver answers is dropped. A socket pair (and a peer thread) per
// input would cost more than the receives themselves. A connection to
// kUpstreamHost is that peer too. Any other descriptor or host goes to the
// real network.
class ScriptedNetwork : public Ulmaro::Platform::PosixNetwork {
public:
    static constexpr int kSocket = 1 << 20;
    static constexpr const char* kUpstreamHost = "upstream.fuzz";
    // A documentation address, never reached.
    static constexpr uint32_t kUpstreamAddress = 0xC0000207u;

    int32_t resolveHost(const std::string& host, uint32_t& address) override {
        if (host != kUpstreamHost) return PosixNetwork::resolveHost(host, address);
        address = kUpstreamAddress;
        return 0;
    }
    // The next stream socket opened is the scripted one.
    void connectNext() { connectNext_ = true; }
    int32_t openStreamSocket(int& fd) override {
        if (!connectNext_) return PosixNetwork::openStreamSocket(fd);
        connectNext_ = false;
        fd = kSocket;
        return 0;
    }
    int32_t setNoDelay(int fd) override { return fd == kSocket ? 0 : PosixNetwork::setNoDelay(fd); }
    int32_t connect(int fd, const Ulmaro::Platform::Ipv4Address& peer, uint32_t timeoutMilliseconds) override {
        return fd == kSocket ? 0 : PosixNetwork::connect(fd, peer, timeoutMilliseconds);
    }

    void script(const uint8_t* data, size_t size) {
        data_ = data;
        left_ = size;
    }

    int32_t send(int fd, const void* data, size_t count, size_t& sent) override {
        if (fd != kSocket) return PosixNetwork::send(fd, data, count, sent);
        sent = count;
        return 0;
    }
    int32_t sendWithoutWait(int fd, const void* data, size_t count, size_t& sent) override {
        if (fd != kSocket) return PosixNetwork::sendWithoutWait(fd, data, count, sent);
        sent = count;
        return 0;
    }
    int32_t receive(int fd, void* buffer, size_t count, size_t& received) override {
        if (fd != kSocket) return PosixNetwork::receive(fd, buffer, count, received);
        received = std::min(count, left_);
        if (received > 0) std::memcpy(buffer, data_, received);
        data_ += received;
        left_ -= received;
        return 0;
    }
    int32_t receiveArrived(int fd, void* buffer, size_t count, size_t& received, bool& none) override {
        if (fd != kSocket) return PosixNetwork::receiveArrived(fd, buffer, count, received, none);
        none = false;
        return receive(fd, buffer, count, received);
    }
    int32_t peek(int fd, void* buffer, size_t count, size_t& seen) override {
        if (fd != kSocket) return PosixNetwork::peek(fd, buffer, count, seen);
        seen = std::min(count, left_);
        if (seen > 0) std::memcpy(buffer, data_, seen);
        return 0;
    }
    int32_t waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) override {
        if (fd != kSocket) return PosixNetwork::waitReadable(fd, timeoutMilliseconds, ready);
        ready = true;
        return 0;
    }
    // The whole input has come: what a wait for more bytes finds is its end.
    int32_t waitArrived(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready) override {
        if (fd != kSocket) return PosixNetwork::waitArrived(fd, bytes, timeoutMilliseconds, ready);
        ready = true;
        return 0;
    }
    int32_t setIdleTimeout(int fd, uint32_t seconds) override {
        return fd == kSocket ? 0 : PosixNetwork::setIdleTimeout(fd, seconds);
    }
    int32_t shutdown(int fd) override { return fd == kSocket ? 0 : PosixNetwork::shutdown(fd); }
    int32_t shutdownReceive(int fd) override { return fd == kSocket ? 0 : PosixNetwork::shutdownReceive(fd); }
    int32_t close(int fd) override { return fd == kSocket ? 0 : PosixNetwork::close(fd); }

private:
    const uint8_t* data_ = nullptr;
    size_t left_ = 0;
    bool connectNext_ = false;
};

// A directory of the fuzzing run, in memory where the machine has it (file
// creation and removal on a disk would take most of the time), removed when
// the fuzzer ends through exit(). Made once per program.
inline const std::string& scratchDirectory() {
    static const std::string* const directory = [] {
        std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/ulmaro-fuzz-XXXXXX"
                                                                         : "/tmp/ulmaro-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        auto* made = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDirectory(), ignored);
        });
        return made;
    }();
    return *directory;
}

// Runs each input on one thread whose stack is a connection thread's, where
// the server parses what peers send: what would recurse past that stack in
// the server overflows it here too (a guard page below it), instead of
// passing on the main thread's 8 MiB. That is 256 KiB as shipped; the
// sanitizers' larger frames get the sanitized server's larger stack. Frames
// of uninstrumented libraries are not larger, so only the replay in a build
// without sanitizers (scripts/fuzz's stack check) is exact: there each input
// has the shipped server's stack. The replay program also measures how deep
// each input went (with ASan's fake stack off, its default: with it on,
// frames move to the heap). The thread is made once and serves every input.
class ConnectionStack {
public:
    static constexpr size_t kBytes = Ulmaro::Platform::ThreadControl::kConnectionStackBytes;

    static void run(const std::function<void()>& work) { instance().hand(work); }

    // The most stack any input has used so far, in bytes; 0 where not
    // measured (the fuzzer's own runs, where it would cost time).
    static size_t deepest() { return instance().deepest_; }

private:
    static ConnectionStack& instance() {
        static ConnectionStack* const stack = new ConnectionStack();
        return *stack;
    }

    ConnectionStack() {
        // A guard page below, so that an overflow faults as in the server.
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* mapped = ::mmap(nullptr, kBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED || ::mprotect(mapped, page, PROT_NONE) != 0) std::abort();
        low_ = reinterpret_cast<uintptr_t*>(static_cast<char*>(mapped) + page);
#ifdef ULMARO_FUZZ_REPLAY
        paint(low_, low_ + kBytes / sizeof(uintptr_t));
#ifndef ULMARO_FUZZ_SANITIZED
        guard_ = static_cast<char*>(mapped);
        struct sigaction overflow {};
        overflow.sa_sigaction = &overflowed;
        overflow.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(SIGSEGV, &overflow, nullptr);
#endif
#endif
        pthread_attr_t attributes;
        pthread_t thread;
        if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstack(&attributes, low_, kBytes) != 0 ||
            pthread_create(&thread, &attributes, &serve, this) != 0) {
            std::abort();
        }
        pthread_attr_destroy(&attributes);
        pthread_detach(thread);
    }

    void hand(const std::function<void()>& work) {
        std::unique_lock<std::mutex> hold(mutex_);
        work_ = &work;
        changed_.notify_all();
        changed_.wait(hold, [this] { return work_ == nullptr; });
    }

    static void* serve(void* self) {
        auto* stack = static_cast<ConnectionStack*>(self);
#if defined(ULMARO_FUZZ_REPLAY) && !defined(ULMARO_FUZZ_SANITIZED)
        // Where the overflow is told: the stack itself is used up.
        static char signalStack[64 * 1024];
        stack_t alternate{};
        alternate.ss_sp = signalStack;
        alternate.ss_size = sizeof signalStack;
        ::sigaltstack(&alternate, nullptr);
#endif
        std::unique_lock<std::mutex> hold(stack->mutex_);
        for (;;) {
            stack->changed_.wait(hold, [stack] { return stack->work_ != nullptr; });
            (*stack->work_)();
#ifdef ULMARO_FUZZ_REPLAY
            stack->measure();
#endif
            stack->work_ = nullptr;
            stack->changed_.notify_all();
        }
    }

#if defined(ULMARO_FUZZ_REPLAY) && !defined(ULMARO_FUZZ_SANITIZED)
    // Without a sanitizer to say so, an overflow would end the program
    // without a word.
    static inline char* guard_ = nullptr;

    static void overflowed(int, siginfo_t* info, void*) {
        const auto* at = static_cast<const char*>(info->si_addr);
        if (guard_ != nullptr && at >= guard_ && at < guard_ + ::sysconf(_SC_PAGESIZE)) {
            static const char kText[] = "\nstack overflow: the input needs more than the connection stack\n";
            [[maybe_unused]] const ssize_t written = ::write(2, kText, sizeof kText - 1);
        }
        ::signal(SIGSEGV, SIG_DFL);
    }
#endif

    static constexpr uintptr_t kPaint = 0x5a17c0de5a17c0deu;

    // Read and written below the running frames, where ASan may have left
    // the redzones of frames that ended by an exception: unchecked, and
    // word by word (a memset would be checked).
    __attribute__((no_sanitize("address"), noinline)) static void paint(uintptr_t* from, uintptr_t* to) {
        for (volatile uintptr_t* word = from; word < to; ++word) *word = kPaint;
    }

    // On the thread itself, after an input: how far down the paint was
    // disturbed, and the paint made whole again down there. The frames in
    // use (this one and those above it) are left alone, with a margin.
    __attribute__((no_sanitize("address"), noinline)) void measure() {
        const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        uintptr_t* const clear = reinterpret_cast<uintptr_t*>((here - kMargin) & ~uintptr_t{7});
        const volatile uintptr_t* word = low_;
        while (word < clear && *word == kPaint) ++word;
        const size_t used = kBytes - static_cast<size_t>(reinterpret_cast<uintptr_t>(word) -
                                                         reinterpret_cast<uintptr_t>(low_));
        if (word < clear) {
            deepest_ = std::max(deepest_, used);
            paint(const_cast<uintptr_t*>(word), clear);
        }
    }

    // Below the measuring frame: what paint() and the waiting use.
    static constexpr uintptr_t kMargin = 16 * 1024;

    uintptr_t* low_ = nullptr;
    size_t deepest_ = 0;  // the worker's, read by the caller after hand()
    std::mutex mutex_;    // guards work_
    std::condition_variable changed_;
    const std::function<void()>* work_ = nullptr;
};

// The TLS targets' certificates, made as the tests make theirs. Making them
// took most of a fork job's start, so they are kept in a directory of the
// build (ULMARO_FUZZ_CACHE, made by CMake) and made again only when older
// than a day (they are valid for a year). A program without that directory
// makes them in its scratch directory.
struct CertificateFiles {
    std::string ca;
    UlmaroTest::TestCertificates::Pair server;
    UlmaroTest::TestCertificates::Pair client;
};

inline const CertificateFiles& certificateFiles() {
    static const CertificateFiles* const files = [] {
        const auto at = [](const std::string& directory) {
            return new CertificateFiles{directory + "/ca.pem",
                                        {directory + "/server.pem", directory + "/server-key.pem"},
                                        {directory + "/client.pem", directory + "/client-key.pem"}};
        };
#ifdef ULMARO_FUZZ_CACHE
        const std::string cache = std::string(ULMARO_FUZZ_CACHE) + "/certificates";
        const auto fresh = [&cache] {
            struct stat made {};
            const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
            return ::stat((cache + "/client-key.pem").c_str(), &made) == 0 && made.st_uid == ::getuid() &&
                   now - made.st_mtime < 24 * 60 * 60;
        };
        if (fresh()) return at(cache);
        // Made aside and renamed into place, so that a fork job running
        // beside never reads half a set; the key files are the owner's only.
        std::string aside = cache + ".XXXXXX";
        std::error_code ignored;
        std::filesystem::create_directories(ULMARO_FUZZ_CACHE, ignored);
        if (::mkdtemp(aside.data()) != nullptr) {
            const UlmaroTest::TestCertificates made(aside);
            // A stale set goes; one that a job beside made meanwhile stays.
            const std::string stale = aside + ".stale";
            if (!fresh() && ::rename(cache.c_str(), stale.c_str()) == 0) std::filesystem::remove_all(stale, ignored);
            if (::rename(aside.c_str(), cache.c_str()) == 0) return at(cache);
            return at(aside);
        }
#endif
        const std::string directory = scratchDirectory() + "/certificates";
        std::filesystem::create_directories(directory);
        const UlmaroTest::TestCertificates made(directory);
        return at(directory);
    }();
    return *files;
}

// Writes one input as the whole of a file, as a peer or an operator would
// have left it.
// The lowest descriptor number free: the next one the system gives. An input
// that leaves a descriptor open leaves it higher; one system call, where
// listing /proc/self/fd took a tenth of the run.
inline int lowestFreeDescriptor() {
    // Held for the program's life, so that a standard input closed does no harm.
    static const int anchor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int probe = ::fcntl(anchor, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) std::abort();
    ::close(probe);
    return probe;
}

inline void writeInput(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The names in a directory (without "." and ".."), read straight into a
// buffer of the program's: opendir() allocates 32 KiB for every directory,
// which under ASan took a tenth of a run of the targets that look into
// their directories after each input. Empty when it cannot be read.
inline std::vector<std::string> entriesOf(const std::string& directory) {
    struct Entry {  // what getdents64 gives
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    static std::mutex mutex;  // guards buffer
    alignas(Entry) static char buffer[16 * 1024];
    std::vector<std::string> names;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    const std::lock_guard<std::mutex> guard(mutex);
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
            const std::string_view name(entry->name);
            if (name != "." && name != "..") names.emplace_back(name);
            at += entry->length;
        }
    }
    ::close(fd);
    return names;
}

// Removes everything inside the directory.
inline void clearDirectory(const std::string& directory) {
    for (const std::string& name : entriesOf(directory)) {
        const std::string path = directory + (directory.empty() || directory.back() == '/' ? "" : "/") + name;
        if (::unlink(path.c_str()) != 0) std::filesystem::remove_all(path);
    }
}

// A logging centre and a protocol log that write nothing, at the given debug
// level, so every text is still built. Made once per program; the debug level
// is process-wide.
struct QuietLogging {
    Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre;
    Ulmaro::ProtocolLog log;
};

inline const QuietLogging& quietLogging(int32_t debugLevel) {
    static const QuietLogging* const quiet = [] {
        const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre(
            new Ulmaro::LoggerCentre(27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(new NullMessenger())));
        return new QuietLogging{
            centre, Ulmaro::ProtocolLog(Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(centre, 3)))};
    }();
    Ulmaro::LoggerUnit::setDebugLevel(debugLevel);
    return *quiet;
}

// A configuration reader on the quiet logging centre, for the targets that
// read configuration texts. Made once per program.
inline Ulmaro::ConfReader& quietReader() {
    static Ulmaro::ConfReader* const reader = new Ulmaro::ConfReader(quietLogging(0).centre);
    return *reader;
}

// A target's setting (its fakes, files and logging), made at its first
// input and never destroyed: libFuzzer ends the program while it may be in use.
template <class Setting>
Setting& lasting() {
    static Setting* const instance = new Setting();
    return *instance;
}

#ifdef ULMARO_FUZZ_REPLAY
// The replay program holds every target: each one's entry in a namespace
// named after it.
inline namespace ULMARO_FUZZ_REPLAY {
#endif

// The target's own work on one input, defined by each target.
int fuzzInput(const uint8_t* data, size_t size);

// The target's work on the connection stack.
inline int onConnectionStack(const uint8_t* data, size_t size) {
    int result = 0;
    ConnectionStack::run([&] { result = fuzzInput(data, size); });
    return result;
}

#ifdef ULMARO_FUZZ_REPLAY
}  // inline namespace ULMARO_FUZZ_REPLAY
#endif

}  // namespace UlmaroFuzz

#ifdef ULMARO_FUZZ_REPLAY
#include "replay/Replay.h"

#define ULMARO_FUZZ_TEXT(name) ULMARO_FUZZ_QUOTE(name)
#define ULMARO_FUZZ_QUOTE(name) #name
namespace {
[[maybe_unused]] const bool enrolled = UlmaroFuzz::Replay::enrol(ULMARO_FUZZ_TEXT(ULMARO_FUZZ_REPLAY), &UlmaroFuzz::onConnectionStack,
                                                                   &UlmaroFuzz::ConnectionStack::deepest,
                                                                   UlmaroFuzz::ConnectionStack::kBytes);
}  // namespace
#else
// libFuzzer's entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return UlmaroFuzz::onConnectionStack(data, size);
}
#endif
