#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "support/LogCapture.h"

namespace UlmaroTest {

// Uploads data files to a running server as the "sendfiles" job does, from
// any program (tests, benchmarks; no GoogleTest here): to the given host and
// port, logging to a capturing handle of its own.
//
//   UploadClient client("127.0.0.1", port);
//   int32_t result = client.upload({path}, "FL_TY_W2K_PRC", 2);
class UploadClient {
public:
    UploadClient(const std::string& host, uint16_t port) : host_(host), port_(port) {}

    UploadClient(const UploadClient&) = delete;
    UploadClient& operator=(const UploadClient&) = delete;

    // The batch sender's result code (Protocol::BatchResult).
    int32_t upload(const std::vector<std::string>& paths, const char* type, int32_t version,
                   bool deleteAfter = false) const {
        const Ulmaro::Protocol::Upstream upstream{
            Ulmaro::ProtocolLog(Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(centre_, 3))), host_,
            port_};
        return version == 1 ? Ulmaro::Protocol::sendFiles(upstream, paths, type, deleteAfter)
                            : Ulmaro::Protocol::sendFilesV2(upstream, paths, type, deleteAfter);
    }

    // Connects a conversation to the server the client uploads to.
    bool connect(Ulmaro::Protocol& protocol) const { return protocol.connect(host_, port_); }

    // What the client's own logging handle captured.
    const CapturingMessenger& captured() const { return *messenger_; }

private:
    const std::string host_;
    const uint16_t port_;
    // What the client's logging handle logs.
    CapturingMessenger* const messenger_ = new CapturingMessenger();
    const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre_{
        new Ulmaro::LoggerCentre(27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(messenger_))};
};

}  // namespace UlmaroTest
