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

void FileReceiver::fail(const Exception& inFlight, int32_t message, const ParamStream& params, bool statusOwed) {
    if (message != 0) protocol_.log().error(message, params);
    throw Failed{failed(inFlight, ServerMetrics::Refusal::Failed, message != 0, statusOwed), std::current_exception()};
}

FileReceiver::Received FileReceiver::failed(const Exception& e, ServerMetrics::Refusal refusal, bool told,
                                            bool statusOwed) {
    Received received;
    received.status = refusal == ServerMetrics::Refusal::Checksum ? Status::corruption(e.getFullText())
                                                                   : Status::ioError(e.getFullText());
    received.refusal = refusal;
    received.told = told;
    received.statusOwed = statusOwed;
    return received;
}

void FileReceiver::answerFailure(const Received& failure, bool withNext) {
    if (!failure.statusOwed) return;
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

FileReceiver::Received FileReceiver::receive(IncomingFile& file, int32_t version) {
    try {
        Received received;
        received.path = receiveSteps(file, version);
        return received;
    } catch (Failed& failure) {
        return std::move(failure.received);
    } catch (Exception& e) {
        // Not decided by a step: nothing said it, nor is a status owed.
        return failed(e, ServerMetrics::Refusal::Failed, false, false);
    }
}

uint64_t FileReceiver::receiveAnswered(const std::string& target, int32_t version) {
    IncomingFile file(target, kDefaultDurability);
    try {
        receiveSteps(file, version);
    } catch (Failed& failure) {
        answerFailure(failure.received, false);
        std::rethrow_exception(failure.thrown);
    }
    protocol_.sendString("OK");
    return bytes_;
}

std::string FileReceiver::receiveSteps(IncomingFile& file, int32_t version) {
    return version == 1 ? receiveSteps1(file) : receiveSteps2(file);
}

void FileReceiver::openTarget(IncomingFile& target) {
    try {
        target.open();
    } catch (FileException& e) {
        e.addTrace(__FILE__, __LINE__);
        fail(e, ProtocolMessages::CANNOT_RECEIVE, ProtocolLog::text(target.getTarget()), true);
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
        e.addTrace(__FILE__, __LINE__);
        fail(e, 0, ParamStream(), false);
    }
    // The peer's number decides nothing until the volume can take it: the
    // target reserves it there until it is committed or dropped.
    const Status admitted = target.admit(size);
    if (!admitted.ok()) {
        dropTarget(target);
        // A refusal for want of space, not a fault: the caller's refusal
        // line tells it; the sender waits for its status all the same.
        const FileException refused(FileException::FL_SPACE, path + ": " + admitted.message(), __FILE__, __LINE__);
        throw Failed{failed(refused, ServerMetrics::Refusal::NoSpace, true, true), std::make_exception_ptr(refused)};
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
        e.addTrace(__FILE__, __LINE__);
        fail(e, ProtocolMessages::RECEIVE_FAILED, ProtocolLog::text(path), false);
    } catch (FileException& e) {
        // The sender is still sending; the caller ends the conversation.
        dropTarget(target);
        e.addTrace(__FILE__, __LINE__);
        fail(e, ProtocolMessages::CANNOT_RECEIVE, ProtocolLog::text(path), true);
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
        e.addTrace(__FILE__, __LINE__);
        fail(e, ProtocolMessages::NOT_DURABLE, params, true);
    }
}

std::string FileReceiver::receiveVersion1(const std::string& target) {
    IncomingFile file(target, kDefaultDurability);
    return receiveVersion1(file);
}

std::string FileReceiver::receiveVersion1(IncomingFile& file) {
    try {
        return receiveSteps1(file);
    } catch (Failed& failure) {
        std::rethrow_exception(failure.thrown);
    }
}

std::string FileReceiver::receiveVersion2(const std::string& target) {
    IncomingFile file(target, kDefaultDurability);
    return receiveVersion2(file);
}

std::string FileReceiver::receiveVersion2(IncomingFile& file) {
    try {
        return receiveSteps2(file);
    } catch (Failed& failure) {
        std::rethrow_exception(failure.thrown);
    }
}

std::string FileReceiver::receiveSteps1(IncomingFile& file) {
    // Known before the commit, whose sync's leader may log the file.
    bytes_ = receiveContent(file, nullptr);
    commitTarget(file);
    protocol_.log().debug(4, "Received file " + quoted(file.getTarget()));
    return file.getTarget();
}

std::string FileReceiver::receiveSteps2(IncomingFile& file) {
    std::string expected;
    try {
        expected = protocol_.receiveString();
        protocol_.sendString("OK");
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        fail(e, 0, ParamStream(), false);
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
            // Said by the connection's end; the sender waits for its status.
            const ProtocolException mismatch(ProtocolException::PR_RECEIVE, "", __FILE__, __LINE__);
            throw Failed{failed(mismatch, ServerMetrics::Refusal::Checksum, false, true),
                         std::make_exception_ptr(mismatch)};
        }
        if (metrics_) metrics_->checksumResends().add();
        try {
            protocol_.sendString("RESEND");
        } catch (ProtocolException& e) {
            e.addTrace(__FILE__, __LINE__);
            fail(e, 0, ParamStream(), false);
        }
    }
}

}  // namespace Ulmaro
