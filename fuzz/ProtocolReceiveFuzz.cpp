// Feeds arbitrary bytes, as a peer would send them, to the receiving side of
// the message protocol: tags, scalars, strings and files of both versions.
// Every receive must end with a value or an exception, never crash or hang,
// and a file receive that fails must leave nothing in its directory.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Exception.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/SocketHandle.h"
#include "platform/Clock.h"

namespace {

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

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre(
            new Ulmaro::LoggerCentre(27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(new NullMessenger())));
        Ulmaro::ProtocolHandler::setLogger(Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(centre, 3)));
        Ulmaro::LoggerUnit::setDebugLevel(5);
        char pattern[] = "/tmp/ulmaro-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        directory = pattern;
    }

    InstantClock clock;
    std::string directory;
};

Setting& setting() {
    static Setting* instance = new Setting();
    return *instance;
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
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    size_t written = 0;
    while (written < size - 1) {
        const ssize_t n = ::send(ends[1], data + 1 + written, size - 1 - written, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        written += static_cast<size_t>(n);
    }
    // The peer has said everything; what the receiver answers piles up unread.
    ::shutdown(ends[1], SHUT_WR);

    const std::string target = s.directory + "/data.in";
    {
        Ulmaro::SocketHandle socket;
        socket.setSocket(ends[0]);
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
    ::close(ends[1]);
    return 0;
}
