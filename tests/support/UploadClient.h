#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "support/LogCapture.h"

namespace UlmaroTest {

// Uploads data files to a running server as the "sendfiles" job does, from
// any program (tests, benchmarks; no GoogleTest here). For its lifetime the
// registry's configuration reader names the given host and port, and a
// capturing logging handle is installed when none is set; both are put back
// afterwards. One client at a time per process.
//
//   UploadClient client("127.0.0.1", port);
//   int32_t result = client.upload({path}, "FL_TY_W2K_PRC", 2);
class UploadClient {
public:
    UploadClient(const std::string& host, uint16_t port)
        : previousLogger_(Ulmaro::ProtocolHandler::findLogger()),
          previousReader_(Ulmaro::ProtocolHandler::findConfReader()) {
        if (previousLogger_.isNull()) {
            Ulmaro::ProtocolHandler::setLogger(
                Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(centre_, 3)));
        }
        char pattern[] = "/tmp/ulmaro-upload-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
        const std::string path = directory_ + "/upload.conf";
        std::ofstream(path) << "protocol() = \"\" {network() = \"\" {server-name(String) = \"" << host
                            << "\" {}\nserver-port(NetworkPort) = \"" << port << "\" {}\n}\n}\n";
        const Ulmaro::SmartPointer<Ulmaro::ConfReader> reader(new Ulmaro::ConfReader(centre_));
        reader->buildTree(path);
        Ulmaro::ProtocolHandler::setConfReader(reader);
    }

    ~UploadClient() {
        if (previousReader_.isNull()) {
            Ulmaro::ProtocolHandler::releaseConfReader();
        } else {
            Ulmaro::ProtocolHandler::setConfReader(previousReader_);
        }
        if (previousLogger_.isNull()) Ulmaro::ProtocolHandler::releaseLogger();
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }

    UploadClient(const UploadClient&) = delete;
    UploadClient& operator=(const UploadClient&) = delete;

    // The batch sender's result code (Protocol::BatchResult).
    int32_t upload(const std::vector<std::string>& paths, const char* type, int32_t version,
                   bool deleteAfter = false) const {
        return version == 1 ? Ulmaro::Protocol::sendFiles(paths, type, deleteAfter)
                            : Ulmaro::Protocol::sendFilesV2(paths, type, deleteAfter);
    }

    // What the client's own logging handle captured (nothing when the program had one).
    const CapturingMessenger& captured() const { return *messenger_; }

private:
    const Ulmaro::SmartPointer<Ulmaro::LoggerUnit> previousLogger_;
    const Ulmaro::SmartPointer<Ulmaro::ConfReader> previousReader_;
    // What the client's configuration reader and, when installed, its logging handle log.
    CapturingMessenger* const messenger_ = new CapturingMessenger();
    const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre_{
        new Ulmaro::LoggerCentre(27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(messenger_))};
    std::string directory_;
};

}  // namespace UlmaroTest
