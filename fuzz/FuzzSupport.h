#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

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
    int32_t waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) override {
        if (fd != kSocket) return PosixNetwork::waitReadable(fd, timeoutMilliseconds, ready);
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
// the server overflows it here too, instead of passing on the main thread's
// 8 MiB. The thread is made once and serves every input.
class ConnectionStack {
public:
    static void run(const std::function<void()>& work) {
        static ConnectionStack* const stack = new ConnectionStack();
        stack->hand(work);
    }

private:
    ConnectionStack() {
        pthread_attr_t attributes;
        pthread_t thread;
        if (pthread_attr_init(&attributes) != 0 ||
            pthread_attr_setstacksize(&attributes, Ulmaro::Platform::ThreadControl::kConnectionStackBytes) != 0 ||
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
        std::unique_lock<std::mutex> hold(stack->mutex_);
        for (;;) {
            stack->changed_.wait(hold, [stack] { return stack->work_ != nullptr; });
            (*stack->work_)();
            stack->work_ = nullptr;
            stack->changed_.notify_all();
        }
    }

    std::mutex mutex_;  // guards work_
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
inline void writeInput(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Removes everything inside the directory.
inline void clearDirectory(const std::string& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) std::filesystem::remove_all(entry.path());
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
[[maybe_unused]] const bool enrolled = UlmaroFuzz::Replay::enrol(ULMARO_FUZZ_TEXT(ULMARO_FUZZ_REPLAY), &UlmaroFuzz::onConnectionStack);
}  // namespace
#else
// libFuzzer's entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return UlmaroFuzz::onConnectionStack(data, size);
}
#endif
