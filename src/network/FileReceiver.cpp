#include "network/FileReceiver.h"

#include <algorithm>
#include <memory>

#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "common/ServerMetrics.h"
#include "common/StringUtils.h"
#include "logger/ParamStream.h"
#include "logger/ProtocolMessages.h"
#include "store/IncomingFile.h"
#include "network/Protocol.h"
#include "network/ReceiveBuffer.h"
#include "network/SocketHandle.h"
#include "network/StreamCheckSum.h"
#include "platform/Clock.h"

namespace Ulmaro {

namespace {

// The receive block of a transfer before its size is known.
constexpr size_t kFirstBlock = 8192;
constexpr int kReceiveAttempts = 3;

// The connection's buffer as a transfer's receive block, while it lives.
class TransferBlock {
public:
    TransferBlock(ReceiveBuffer& buffer, size_t bytes) : buffer_(buffer) { buffer_.beginTransfer(bytes); }
    ~TransferBlock() { buffer_.endTransfer(); }
    TransferBlock(const TransferBlock&) = delete;
    TransferBlock& operator=(const TransferBlock&) = delete;

private:
    ReceiveBuffer& buffer_;
};

}  // namespace

void FileReceiver::fail(int32_t message, ParamStream params, bool statusOwed) {
    failure_.message = message;
    failure_.params = std::move(params);
    failure_.statusOwed = statusOwed;
}

void FileReceiver::reportFailure(bool withNext) {
    if (failure_.message != 0) protocol_.log().error(failure_.message, failure_.params);
    if (!failure_.statusOwed) return;
    try {
        if (withNext) {
            protocol_.sendStringWithNext("ERROR");
        } else {
            protocol_.sendString("ERROR");
        }
    } catch (ProtocolException&) {
        // The peer is gone; the failure of the file is what counts.
    }
}

uint64_t FileReceiver::receiveAnswered(const std::string& target, int32_t version) {
    try {
        if (version == 1) {
            receiveVersion1(target);
        } else {
            receiveVersion2(target);
        }
    } catch (...) {
        reportFailure(false);
        throw;
    }
    protocol_.sendString("OK");
    return bytes_;
}

void FileReceiver::openTarget(IncomingFile& target) {
    try {
        target.open();
    } catch (FileException& e) {
        fail(ProtocolMessages::CANNOT_RECEIVE, ProtocolLog::text(target.getTarget()), true);
        ULMARO_PASS_ON(e);
    }
}

void FileReceiver::dropTarget(IncomingFile& target) {
    try {
        target.discard();
    } catch (FileException&) {
        protocol_.log().error(ProtocolMessages::CANNOT_DELETE, ProtocolLog::text(target.getTarget()));
    }
}

static_assert(StreamCheckSum::kMostInflaterBytes < IncomingFile::kTransferBytes,
              "the inflater leaves a receive block");

uint32_t FileReceiver::receiveContent(IncomingFile& target, StreamCheckSum* checkSum) {
    if (!target.isOpen()) openTarget(target);
    const std::string& path = target.getTarget();
    // The transfer has begun: a small file comes with its size in one receive.
    const TransferBlock block(protocol_.getSocket()->input(), kFirstBlock);
    uint32_t size = 0;
    try {
        size = static_cast<uint32_t>(protocol_.receiveScalar());
    } catch (ProtocolException& e) {
        dropTarget(target);
        fail(0, ParamStream(), false);
        ULMARO_PASS_ON(e);
    }
    // The peer's number decides nothing until the volume can take it: the
    // target reserves it there until it is committed or dropped.
    std::string refusal;
    if (!target.admit(size, refusal)) {
        dropTarget(target);
        // A refusal for want of space, not a fault: the caller's refusal
        // line tells it; the sender waits for its status all the same.
        fail(0, ParamStream(), true);
        ULMARO_THROW(FileException, FileException::FL_SPACE, path + ": " + refusal);
    }
    try {
        // The content is held to the pace of a transfer, not of a message.
        const ReceivePace::Transfer transfer(protocol_.getSocket()->pace());
        // The connection's buffer is the transfer's receive block.
        protocol_.getSocket()->input().beginTransfer(std::min<size_t>(size, target.blockBytes()));
        uint32_t missing = size;
        // A first byte that came alone, held until the second tells whether the content is a gzip stream.
        char first = 0;
        bool held = false;
        bool begun = false;
        while (missing > 0) {
            size_t got = 0;
            const char* bytes = protocol_.receiveArrived(missing, got);
            if (got == 0) {
                ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE,
                             "Protocol::receiveFile: The connection closed with " + std::to_string(missing) + " of " +
                                 std::to_string(size) + " bytes missing");
            }
            missing -= static_cast<uint32_t>(got);
            if (!begun) {
                if (!held && got < 2 && missing > 0) {
                    first = bytes[0];
                    held = true;
                    continue;
                }
                char head[2] = {};
                size_t headLength = 0;
                if (held) head[headLength++] = first;
                for (size_t i = 0; i < got && headLength < 2; ++i) head[headLength++] = bytes[i];
                target.begin(StreamCheckSum::startsWithGzipMagic(head, headLength));
                begun = true;
                if (held) {
                    target.write(&first, 1);
                    if (checkSum != nullptr) checkSum->add(&first, 1);
                }
            }
            target.write(bytes, got);
            if (checkSum != nullptr) {
                const bool inflated = checkSum->inflates();
                checkSum->add(bytes, got);
                // The checksum's inflater takes its share of the transfer's
                // memory from the receive block.
                if (!inflated && checkSum->inflates()) {
                    protocol_.getSocket()->input().narrowTransfer(IncomingFile::kTransferBytes -
                                                                  StreamCheckSum::kMostInflaterBytes);
                }
            }
        }
        if (!begun) target.begin(false);
    } catch (ProtocolException& e) {
        // The connection is broken: nothing is answered.
        dropTarget(target);
        fail(ProtocolMessages::RECEIVE_FAILED, ProtocolLog::text(path), false);
        ULMARO_PASS_ON(e);
    } catch (FileException& e) {
        // The sender is still sending; the caller ends the conversation.
        dropTarget(target);
        fail(ProtocolMessages::CANNOT_RECEIVE, ProtocolLog::text(path), true);
        ULMARO_PASS_ON(e);
    }
    return size;
}

void FileReceiver::commitTarget(IncomingFile& target) {
    Platform::Clock& clock = target.services().clock();
    const int64_t started = clock.monotonicMicroseconds();
    try {
        target.commit();
        if (metrics_) metrics_->syncSeconds().observe(static_cast<double>(clock.monotonicMicroseconds() - started) / 1e6);
    } catch (FileException& e) {
        // Not stored: the sender keeps its file and sends it again.
        if (metrics_) metrics_->syncFailures().add();
        ParamStream params;
        params.appendString(target.getTarget()).appendString(e.getExtraText());
        fail(ProtocolMessages::NOT_DURABLE, params, true);
        ULMARO_PASS_ON(e);
    }
}

std::string FileReceiver::receiveVersion1(const std::string& target) {
    IncomingFile file(target, kDefaultDurability);
    return receiveVersion1(file);
}

std::string FileReceiver::receiveVersion1(IncomingFile& file) {
    // Known before the commit, whose sync's leader may log the file.
    bytes_ = receiveContent(file, nullptr);
    commitTarget(file);
    protocol_.log().debug(4, "Received file " + quoted(file.getTarget()));
    return file.getTarget();
}

std::string FileReceiver::receiveVersion2(const std::string& target) {
    IncomingFile file(target, kDefaultDurability);
    return receiveVersion2(file);
}

std::string FileReceiver::receiveVersion2(IncomingFile& file) {
    std::string expected;
    try {
        expected = protocol_.receiveString();
        protocol_.sendString("OK");
    } catch (ProtocolException& e) {
        fail(0, ParamStream(), false);
        ULMARO_PASS_ON(e);
    }
    protocol_.log().debug(5, "Checksum received : " + quoted(expected));
    for (int attempt = 1;; ++attempt) {
        StreamCheckSum checkSum;
        const uint32_t size = receiveContent(file, &checkSum);
        uint64_t local = 0;
        const bool computed = checkSum.finish(local);
        const std::string localText = computed ? std::to_string(local) : std::string();
        // Put in place only once the content is known to be what was sent.
        if (computed && localText == expected) {
            // Known before the commit, whose sync's leader may log the file.
            bytes_ = size;
            commitTarget(file);
            protocol_.log().debug(5, "Received file " + quoted(file.getTarget()) + " (checksum " + expected + ").");
            return file.getTarget();
        }
        if (computed) {
            protocol_.log().debug(3, "Error in checksum comparison received (" + quoted(expected) + ") vs local (" +
                                         quoted(localText) + ")");
        } else {
            protocol_.log().debug(3, "Error when calculating checksum for " + quoted(file.getTarget()));
        }
        // The next transfer is written afresh.
        dropTarget(file);
        if (attempt >= kReceiveAttempts) {
            checksumFailed_ = true;
            fail(0, ParamStream(), true);
            ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE, "");
        }
        if (metrics_) metrics_->checksumResends().add();
        try {
            protocol_.sendString("RESEND");
        } catch (ProtocolException& e) {
            fail(0, ParamStream(), false);
            ULMARO_PASS_ON(e);
        }
    }
}

}  // namespace Ulmaro
