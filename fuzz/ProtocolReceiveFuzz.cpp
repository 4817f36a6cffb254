// Feeds arbitrary bytes, as a peer would send them, to the receiving side of
// the message protocol: tags, scalars, strings and files of both versions.
// Every receive must end with a value or an exception, never crash or hang,
// and a file receive that fails must leave nothing in its directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "common/Exception.h"
#include "logger/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/SocketHandle.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"

namespace {

// Every receive commits through fsync; what reaches the disk is not what is
// fuzzed here, and the syncs would take most of the time.
class UnsyncedFileSystem : public Ulmaro::Platform::PosixFileSystem {
public:
    int sync(int) override { return 0; }
};

// The peer in memory: one input is all it sends, then it closes its side;
// what the receiver answers is dropped. A socket pair per input would cost
// more than the receives themselves.
class ScriptedNetwork : public Ulmaro::Platform::PosixNetwork {
public:
    static constexpr int kSocket = 1 << 20;

    void script(const uint8_t* data, size_t size) {
        data_ = data;
        left_ = size;
    }

    int32_t send(int fd, const void* data, size_t count, size_t& sent) override {
        if (fd != kSocket) return PosixNetwork::send(fd, data, count, sent);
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
    int32_t setIdleTimeout(int fd, uint32_t seconds) override {
        return fd == kSocket ? 0 : PosixNetwork::setIdleTimeout(fd, seconds);
    }
    int32_t shutdown(int fd) override { return fd == kSocket ? 0 : PosixNetwork::shutdown(fd); }
    int32_t close(int fd) override { return fd == kSocket ? 0 : PosixNetwork::close(fd); }

private:
    const uint8_t* data_ = nullptr;
    size_t left_ = 0;
};

void removeDirectory();

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installFileSystem(&files);
        Ulmaro::Platform::installNetwork(&network);
        UlmaroFuzz::installQuietProtocolLogger(0);
        // In memory where the machine has it: file creation and removal on a
        // disk file system would take most of the time.
        std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/ulmaro-fuzz-XXXXXX"
                                                                         : "/tmp/ulmaro-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        directory = pattern;
        // The fuzzer ends through exit(): nothing of the run stays behind.
        std::atexit(removeDirectory);
    }

    UlmaroFuzz::InstantClock clock;
    UnsyncedFileSystem files;
    ScriptedNetwork network;
    std::string directory;
};

Setting& setting() {
    static Setting* instance = new Setting();
    return *instance;
}

void removeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(setting().directory, ignored);
}

bool isEmpty(const std::string& directory) {
    return std::filesystem::directory_iterator(directory) == std::filesystem::directory_iterator();
}

void clear(const std::string& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) std::filesystem::remove_all(entry.path());
}

// One receive, chosen by two bits of the plan.
void receiveOne(Ulmaro::Protocol& protocol, unsigned choice, const std::string& target) {
    switch (choice) {
        case 0: protocol.receiveType(); break;
        case 1: protocol.receiveString(); break;
        case 2: protocol.receiveFile(target); break;
        default: protocol.receiveFileV2(target); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setting& s = setting();
    if (size == 0) return 0;
    // The first byte plans up to four receives; the rest is what the peer sends.
    const uint8_t plan = data[0];
    s.network.script(data + 1, size - 1);
    // Inputs of odd length also build every debug text; building them for
    // all would take a third of the time.
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);

    const std::string target = s.directory + "/data.in";
    {
        Ulmaro::SocketHandle socket;
        socket.setSocket(ScriptedNetwork::kSocket);
        socket.setHost("fuzz");
        Ulmaro::Protocol protocol(&socket);
        for (int step = 0; step < 4; ++step) {
            const unsigned choice = (plan >> (2 * step)) & 3u;
            try {
                receiveOne(protocol, choice, target);
            } catch (const Ulmaro::Exception&) {
                // A failed file receive leaves neither the file nor its temporary or lock file.
                if (choice >= 2 && !isEmpty(s.directory)) std::abort();
                break;
            }
            clear(s.directory);
        }
    }
    return 0;
}
