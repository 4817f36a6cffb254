#include "network/FileReceiver.h"

#include <algorithm>
#include <memory>

#include "common/FileException.h"
#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "common/ServerMetrics.h"
#include "common/StringUtils.h"
#include "network/IncomingFile.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "network/SocketOps.h"
#include "network/StreamCheckSum.h"

namespace Ulmaro {

using ProtocolLog::debug;

namespace {

constexpr size_t kBlock = 65536;
constexpr int kReceiveAttempts = 3;

}  // namespace

void FileReceiver::openTarget(IncomingFile& target) {
    if (!target.exists()) {
        protocol_.sendString("ERROR");
        ProtocolLog::error(37, ProtocolLog::text(target.getTarget()));
        ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN, target.getTarget());
    }
    try {
        target.open();
    } catch (FileException& e) {
        protocol_.sendString("ERROR");
        ProtocolLog::error(37, ProtocolLog::text(target.getTarget()));
        ULMARO_PASS_ON(e);
    }
}

void FileReceiver::dropTarget(IncomingFile& target) {
    try {
        target.discard();
    } catch (FileException&) {
        ProtocolLog::error(39, ProtocolLog::text(target.getTarget()));
    }
}

uint32_t FileReceiver::receiveContent(IncomingFile& target, StreamCheckSum* checkSum) {
    const std::string& path = target.getTarget();
    openTarget(target);
    uint32_t size = 0;
    try {
        size = static_cast<uint32_t>(protocol_.receiveScalar());
    } catch (ProtocolException& e) {
        dropTarget(target);
        ULMARO_PASS_ON(e);
    }
    // The peer's number decides nothing until the volume can take it.
    // A bare name has no directory part: the free space is then the current directory's.
    const uint64_t space = FileUtils::getFreeSpace(FileUtils::getDirectory(path));
    if (space < uint64_t{size} + kFreeSpaceReserve) {
        dropTarget(target);
        protocol_.sendString("ERROR");
        ProtocolLog::error(37, ProtocolLog::text(path));
        ULMARO_THROW(FileException, FileException::FL_SPACE,
                     path + ": " + std::to_string(size) + " bytes announced, " + std::to_string(space) +
                         " bytes free");
    }
    try {
        // The content is held to the pace of a transfer, not of a message.
        const ReceivePace::Transfer transfer(protocol_.getSocket()->pace());
        // The first two bytes tell whether the content is a gzip stream.
        char lead[2];
        const size_t leadCount = std::min<size_t>(size, 2);
        protocol_.receiveExactly(lead, leadCount, "Protocol::receiveFile");
        target.begin(StreamCheckSum::startsWithGzipMagic(lead, leadCount));
        target.write(lead, leadCount);
        if (checkSum != nullptr) checkSum->add(lead, leadCount);
        const size_t block = std::max<size_t>(1, std::min<size_t>(size, kBlock));
        std::unique_ptr<char[]> buffer(new char[block]);
        uint32_t missing = size - static_cast<uint32_t>(leadCount);
        while (missing > 0) {
            int32_t got = 0;
            SocketOps::receiveBuffer(*protocol_.getSocket(), buffer.get(),
                                     static_cast<int32_t>(std::min<size_t>(block, missing)), got);
            if (got == 0) {
                ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE,
                             "Protocol::receiveFile: The connection closed with " + std::to_string(missing) + " of " +
                                 std::to_string(size) + " bytes missing");
            }
            target.write(buffer.get(), static_cast<size_t>(got));
            if (checkSum != nullptr) checkSum->add(buffer.get(), static_cast<size_t>(got));
            missing -= static_cast<uint32_t>(got);
        }
    } catch (ProtocolException& e) {
        // The connection is broken: nothing is answered.
        bool dropped = true;
        try {
            target.discard();
        } catch (FileException&) {
            dropped = false;
        }
        ProtocolLog::error(38, ProtocolLog::text(path));
        if (!dropped) ProtocolLog::error(39, ProtocolLog::text(path));
        ULMARO_PASS_ON(e);
    } catch (FileException& e) {
        // The sender is still sending; the caller ends the conversation.
        dropTarget(target);
        protocol_.sendString("ERROR");
        ProtocolLog::error(37, ProtocolLog::text(path));
        ULMARO_PASS_ON(e);
    }
    return size;
}

void FileReceiver::commitTarget(IncomingFile& target) {
    try {
        target.commit();
    } catch (FileException& e) {
        protocol_.sendString("ERROR");
        ProtocolLog::error(37, ProtocolLog::text(target.getTarget()));
        ULMARO_PASS_ON(e);
    }
    protocol_.sendString("OK");
}

uint64_t FileReceiver::receiveVersion1(const std::string& target) {
    IncomingFile file(target);
    const uint32_t size = receiveContent(file, nullptr);
    commitTarget(file);
    debug(4, "Received file " + quoted(target));
    return size;
}

uint64_t FileReceiver::receiveVersion2(const std::string& target) {
    const std::string expected = protocol_.receiveString();
    protocol_.sendString("OK");
    debug(5, "Checksum received : " + quoted(expected));
    for (int attempt = 1;; ++attempt) {
        IncomingFile file(target);
        StreamCheckSum checkSum;
        const uint32_t size = receiveContent(file, &checkSum);
        uint64_t local = 0;
        const bool computed = checkSum.finish(local);
        const std::string localText = computed ? std::to_string(local) : std::string();
        // Put in place only once the content is known to be what was sent.
        if (computed && localText == expected) {
            commitTarget(file);
            debug(5, "Received file " + quoted(target) + " (checksum " + expected + ").");
            return size;
        }
        if (computed) {
            debug(3, "Error in checksum comparison received (" + quoted(expected) + ") vs local (" + quoted(localText) +
                         ")");
        } else {
            debug(3, "Error when calculating checksum for " + quoted(target));
        }
        dropTarget(file);
        if (attempt >= kReceiveAttempts) {
            protocol_.sendString("ERROR");
            ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE, "");
        }
        protocol_.sendString("RESEND");
        ServerMetrics::checksumResends().add();
    }
}


}  // namespace Ulmaro
