// Feeds arbitrary bytes, as a peer would send them, to the receiving side of
// the message protocol: tags, scalars, strings and files of both versions.
// Every receive must end with a value or an exception, never crash or hang,
// and a file receive that fails must leave nothing in its directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "ProtocolReceives.h"
#include "common/Exception.h"
#include "logger/LoggerUnit.h"
#include "network/FileReceiver.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"

namespace {

using UlmaroFuzz::ScriptedNetwork;

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installFileSystem(&files);
        Ulmaro::Platform::installNetwork(&network);
        log = UlmaroFuzz::quietLogging(0).log;
        directory = UlmaroFuzz::scratchDirectory();
    }

    UlmaroFuzz::InstantClock clock;
    UlmaroFuzz::UnsyncedFileSystem files;
    ScriptedNetwork network;
    Ulmaro::ProtocolLog log;
    std::string directory;
};

bool isEmpty(const std::string& directory) {
    return std::filesystem::directory_iterator(directory) == std::filesystem::directory_iterator();
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    if (size == 0) return 0;
    // The first byte plans up to four receives; the rest is what the peer sends.
    const uint8_t plan = data[0];
    s.network.script(data + 1, size - 1);
    // Inputs of odd length also build every debug text; building them for
    // all would take a third of the time.
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);

    const std::string target = s.directory + "/data.in";
    {
        Ulmaro::SocketHandle socket(s.log);
        socket.setSocket(ScriptedNetwork::kSocket);
        socket.setHost("fuzz");
        Ulmaro::Protocol protocol(&socket);
        for (int step = 0; step < 4; ++step) {
            const unsigned choice = (plan >> (2 * step)) & 3u;
            try {
                UlmaroFuzz::receiveOne(protocol, choice, target);
            } catch (const Ulmaro::Exception&) {
                // A failed file receive leaves neither the file nor its temporary or lock file.
                if (choice >= 2 && !isEmpty(s.directory)) std::abort();
                break;
            }
            UlmaroFuzz::clearDirectory(s.directory);
        }
    }
    return 0;
}
