/*
 * Tests file transfer between Protocol's senders and FileReceiver. Version 1 sends a four-byte
 * size and the file's bytes and is answered with a status string. Version 2 first sends a
 * checksum, answered OK, then the size and bytes, answered OK, RESEND or, after the third damaged
 * copy, ERROR. The fixture joins a sending and a receiving Protocol over one socket pair; Peer
 * runs one side on another thread while the test runs the other, and raw read and write helpers
 * let a test play either side by hand. FaultyFileSystem injects failures into named file calls,
 * and received files land in the in directory.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "logger/ProtocolMessages.h"
#include "network/FileReceiver.h"
#include "common/FileException.h"
#include "common/ServerMetrics.h"
#include "common/ProtocolException.h"
#include "common/Status.h"
#include "store/IncomingFile.h"
#include "network/CheckSum.h"
#include "network/OutgoingFile.h"
#include "network/Protocol.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/Gzip.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::contentOf;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::gzipped;
using UlmaroTest::handleOver;
using UlmaroTest::isGzip;
using UlmaroTest::Peer;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::scalarBytes;
using UlmaroTest::SocketPair;
using UlmaroTest::stringBytes;
using UlmaroTest::TempDir;
using UlmaroTest::thrownCode;

namespace {

// Deterministic bytes from a linear congruential generator seeded by the size, so each size has
// its own fixed content; bits 16 to 23 of each state become the byte.
std::string contentOfSize(size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = static_cast<uint32_t>(size) + 17;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

// Two conversations over one pair: the sender's and the receiver's.
class FileTransferTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so setUp_, dir_ and pair_ exist before the handles
    // take the two ends and the protocols wrap them.
    FileTransferTest()
        : sending_(handleOver(pair_.releaseFirst(), "sender", setUp_.protocolLog())),
          receiving_(handleOver(pair_.releaseSecond(), "receiver", setUp_.protocolLog())),
          sender_(sending_.get()),
          receiver_(receiving_.get()) {
        // Received files are written here; a path under a missing directory is used elsewhere to
        // make opening fail.
        std::filesystem::create_directories(dir_.file("in"));
    }

    std::vector<std::string> incoming() const { return dir_.names("in"); }
    // Plays the sender's side by hand.
    void senderWrites(const std::string& bytes) { ASSERT_TRUE(SocketPair::writeAll(sending_->getSocket(), bytes)); }
    std::string senderReads(size_t count) { return SocketPair::readUpTo(sending_->getSocket(), count); }
    void receiverWrites(const std::string& bytes) {
        ASSERT_TRUE(SocketPair::writeAll(receiving_->getSocket(), bytes));
    }
    std::string receiverReads(size_t count) { return SocketPair::readUpTo(receiving_->getSocket(), count); }

    ProtocolSetUp setUp_;
    TempDir dir_;
    SocketPair pair_;
    std::unique_ptr<SocketHandle> sending_;
    std::unique_ptr<SocketHandle> receiving_;
    Protocol sender_;
    Protocol receiver_;
};

TEST_F(FileTransferTest, RoundTripsInBothVersions) {
    // Forty runs in all: both versions, five sizes, a plain or gzip source, and a plain or .gz
    // target.
    for (int version : {1, 2}) {
        // Sizes on either side of 65536 cover a transfer that ends exactly at that many bytes and
        // one that ends just past it.
        for (size_t size : {0u, 1u, 65536u, 65537u, 200000u}) {
            for (bool gzipSource : {false, true}) {
                for (const char* suffix : {".in", ".in.gz"}) {
                    const std::string label = "v" + std::to_string(version) + " " + std::to_string(size) + " bytes" +
                                              (gzipSource ? " gzip" : " plain") + " to " + suffix;
                    const std::string content = contentOfSize(size);
                    const std::string source = dir_.file("source");
                    if (gzipSource) {
                        dir_.write("source", gzipped(content));
                    } else {
                        dir_.write("source", content);
                    }
                    // The source's raw bytes as written, for comparing with what was stored.
                    const std::string sourceBytes = TempDir::read(source);
                    const std::string target = dir_.file(std::string("in/data") + suffix);

                    bool sent = false;
                    {
                        Peer peer([&] {
                            sent = version == 1 ? sender_.sendFile(source) : sender_.sendFileV2(source);
                            sender_.sendType("FL_ACKNOWLEDZ");
                        });
                        FileReceiver(receiver_).receiveAnswered(target, version);
                        // The receiver read no further than the file.
                        EXPECT_EQ(receiver_.receiveType(), "FL_ACKNOWLEDZ") << label;
                    }
                    EXPECT_TRUE(sent) << label;
                    EXPECT_EQ(incoming(), std::vector<std::string>{std::string("data") + suffix}) << label;
                    const std::string stored = TempDir::read(target);
                    EXPECT_EQ(contentOf(target), content) << label;
                    // contentOf reads through compression, so the content matches in every case.
                    // The raw bytes differ only for a plain source sent to a .gz name, which is
                    // stored compressed.
                    if (gzipSource || std::string(suffix) == ".in") {
                        // Stored exactly as sent.
                        EXPECT_EQ(stored, sourceBytes) << label;
                    } else {
                        EXPECT_TRUE(isGzip(stored)) << label;
                    }
                    // Removed so that the next round again finds exactly one file.
                    std::filesystem::remove(target);
                }
            }
        }
    }
}

TEST_F(FileTransferTest, TheSenderAnnouncesTheBytesOnDisk) {
    const std::string content = contentOfSize(5000);
    const std::string source = dir_.write("source.gz", gzipped(content));
    const std::string onDisk = TempDir::read(source);
    bool sent = false;
    Peer peer([&] { sent = sender_.sendFile(source); });
    // The size announced is that of the compressed file on disk, not of its content.
    EXPECT_EQ(receiverReads(4), scalarBytes(static_cast<uint32_t>(onDisk.size())));
    EXPECT_EQ(receiverReads(onDisk.size()), onDisk);
    // The sender waits for this answer before sendFile returns.
    receiverWrites(stringBytes("OK"));
    peer.join();
    EXPECT_TRUE(sent);
}

TEST_F(FileTransferTest, AReceiverGivesUpAfterThreeDamagedTransfers) {
    const std::string content = contentOfSize(3000);
    std::string damaged = content;
    // One bit of one byte is flipped, so the size matches but the checksum does not.
    damaged[1234] ^= 0x40;
    std::vector<std::string> answers;
    {
        Peer peer([&] {
            // Plays a version 2 sender: the checksum of the good content, then three damaged
            // copies, each with its size.
            senderWrites(stringBytes(std::to_string(CheckSum::of(content))));
            answers.push_back(sender_.receiveString());
            for (int transfer = 0; transfer < 3; ++transfer) {
                senderWrites(scalarBytes(static_cast<uint32_t>(damaged.size())) + damaged);
                answers.push_back(sender_.receiveString());
            }
        });
        // After the third damaged copy the receiver throws PR_RECEIVE and keeps nothing.
        EXPECT_EQ(thrownCode<ProtocolException>([&] { FileReceiver(receiver_).receiveAnswered(dir_.file("in/data.in"), 2); }),
                  ProtocolException::PR_RECEIVE);
    }
    // OK to the checksum, RESEND to the first two copies and ERROR to the third.
    EXPECT_EQ(answers, (std::vector<std::string>{"OK", "RESEND", "RESEND", "ERROR"}));
    EXPECT_TRUE(incoming().empty());
    EXPECT_TRUE(setUp_.log().hasDebug("Error in checksum comparison received"));
}

TEST_F(FileTransferTest, AReceiverTakesAGoodSecondTransfer) {
    const std::string content = contentOfSize(70000);
    std::string damaged = content;
    // Damaged in its last byte, past the first 65536.
    damaged[69999] ^= 0x01;
    std::vector<std::string> answers;
    ServerMetrics metrics;
    uint64_t stored = 0;
    {
        Peer peer([&] {
            senderWrites(stringBytes(std::to_string(CheckSum::of(content))));
            answers.push_back(sender_.receiveString());
            senderWrites(scalarBytes(70000) + damaged);
            answers.push_back(sender_.receiveString());
            senderWrites(scalarBytes(70000) + content);
            answers.push_back(sender_.receiveString());
        });
        // receiveAnswered returns the number of bytes stored.
        stored = FileReceiver(receiver_, &metrics).receiveAnswered(dir_.file("in/data.in"), 2);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"OK", "RESEND", "OK"}));
    EXPECT_EQ(stored, 70000u);
    EXPECT_EQ(metrics.checksumResends().value(), 1u);
    EXPECT_EQ(metrics.syncSeconds().snapshot().count, 1u) << "the one commit";
    EXPECT_EQ(incoming(), std::vector<std::string>{"data.in"});
    EXPECT_EQ(TempDir::read(dir_.file("in/data.in")), content);
}

TEST_F(FileTransferTest, ASenderWhoseFileArrivesDamagedGivesUpOnError) {
    const std::string source = dir_.write("source", contentOfSize(1000));
    // Starts true, so the check below shows that sendFileV2 set it false.
    bool sent = true;
    {
        Peer peer([&] { sent = sender_.sendFileV2(source); });
        EXPECT_EQ(receiver_.receiveString(), std::to_string(CheckSum::of(contentOfSize(1000))));
        receiverWrites(stringBytes("OK"));
        // Each of the three copies is read in full before the answer, as the sender expects.
        for (const char* answer : {"RESEND", "RESEND", "ERROR"}) {
            EXPECT_EQ(receiverReads(4), scalarBytes(1000));
            EXPECT_EQ(receiverReads(1000), contentOfSize(1000));
            receiverWrites(stringBytes(answer));
        }
    }
    EXPECT_FALSE(sent);
    // The unconfirmed file is logged under NOT_CONFIRMED with its path.
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::NOT_CONFIRMED), std::vector<std::string>{source});
    // In step with the receiver: the conversation goes on.
    EXPECT_TRUE(sending_->isOpen());
    // The source stays, and no temporary file is left beside it.
    EXPECT_EQ(dir_.names(""), (std::vector<std::string>{"in", "source"}));
}

TEST_F(FileTransferTest, APeerThatClosesMidFileLeavesNothing) {
    for (int version : {1, 2}) {
        SocketPair pair;
        std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst(), "peer", setUp_.protocolLog()));
        Protocol receiver(socket.get());
        const std::string target = dir_.file("in/data.in");
        Peer peer([&] {
            // A version 2 receiver first wants a checksum and answers it, so the peer sends one
            // and reads the answer before sending the size.
            if (version == 2) {
                SocketPair::writeAll(pair.second(), stringBytes("12345"));
                SocketPair::readUpTo(pair.second(), 6);
            }
            // Announces 100000 bytes but sends 70000 and closes, so the receive fails mid-file.
            SocketPair::writeAll(pair.second(), scalarBytes(100000) + contentOfSize(70000));
            pair.closeSecond();
        });
        EXPECT_EQ(thrownCode<ProtocolException>([&] {
                      FileReceiver(receiver).receiveAnswered(target, version);
                  }),
                  ProtocolException::PR_RECEIVE)
            << version;
        peer.join();
        EXPECT_TRUE(incoming().empty()) << version;
        // The failure line names the target path.
        EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::RECEIVE_FAILED), std::vector<std::string>{target})
            << version;
    }
}

TEST_F(FileTransferTest, ATargetThatCannotBeOpenedIsRefusedBeforeTheSize) {
    const std::string source = dir_.write("source", "some content");
    bool sent = true;
    {
        Peer peer([&] { sent = sender_.sendFile(source); });
        // Any FileException code will do: the target cannot be opened, because its directory does
        // not exist.
        EXPECT_NE(thrownCode<FileException>([&] { FileReceiver(receiver_).receiveAnswered(dir_.file("missing/data.in"), 1); }), -1);
        // What the sender wrote stays unread here; the caller ends the conversation.
    }
    // sent started true, so false shows the sender finished without an OK.
    EXPECT_FALSE(sent);
    EXPECT_TRUE(setUp_.hasError(37));
    EXPECT_TRUE(setUp_.log().hasCoded(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, ProtocolMessages::NOT_CONFIRMED));
}

TEST_F(FileTransferTest, AWriteFailureAnswersErrorAndLeavesNothing) {
    UlmaroTest::FakeClock clock;
    FaultyFileSystem files;
    // Fails writes to data.in.tmp with ENOSPC; the FL_WRITE below shows that the receiver writes
    // there.
    files.fail(FileCall::Write, ENOSPC, "data.in.tmp");
    // Small enough to stay in the socket buffers once the receiver stops reading.
    const std::string content = contentOfSize(66000);
    std::string status;
    {
        Peer peer([&] {
            senderWrites(scalarBytes(66000) + content);
            status = sender_.receiveString();
        });
        EXPECT_EQ(thrownCode<FileException>([&] { FileReceiver(receiver_).receiveAnswered(dir_.file("in/data.in"), 1); }),
                  FileException::FL_WRITE);
    }
    // The receiver still answered ERROR, so the sender is not left waiting.
    EXPECT_EQ(status, "ERROR");
    EXPECT_TRUE(incoming().empty());
    // Written as it came: the file could not be received.
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::CANNOT_RECEIVE), std::vector<std::string>{dir_.file("in/data.in")});
}

TEST_F(FileTransferTest, AFileTheVolumeCannotTakeIsRefused) {
    FaultyFileSystem files;
    // The free-space check fails, which the receiver takes as no room for the announced ten bytes.
    files.fail(FileCall::FreeSpace, EIO);
    std::string status;
    {
        Peer peer([&] {
            senderWrites(scalarBytes(10) + "0123456789");
            status = sender_.receiveString();
        });
        EXPECT_EQ(thrownCode<FileException>([&] { FileReceiver(receiver_).receiveAnswered(dir_.file("in/data.in"), 1); }),
                  FileException::FL_SPACE);
    }
    EXPECT_EQ(status, "ERROR");
    EXPECT_TRUE(incoming().empty());
    // A refusal, which its caller tells: the file could be written, had it fitted.
    EXPECT_TRUE(setUp_.errorParameters(ProtocolMessages::CANNOT_RECEIVE).empty());
}

// A receive that fails returns its failure: said once, where it was decided
// (or left to the caller's refusal line or the connection's end), and
// whether the sender waits for "ERROR", which only answerFailure sends.
TEST_F(FileTransferTest, AFailedReceiveSaysWhyOnceAndWhatItOwes) {
    const std::string content = contentOfSize(3000);
    std::string damaged = content;
    damaged[100] ^= 0x01;
    const std::string checksum = stringBytes(std::to_string(CheckSum::of(content)));
    const std::string error = stringBytes("ERROR");
    // The coded lines a failure may log; each case must raise its own line by exactly one and
    // leave the others as they were.
    const std::vector<int32_t> codedLines = {ProtocolMessages::CANNOT_RECEIVE, ProtocolMessages::RECEIVE_FAILED,
                                             ProtocolMessages::NOT_DURABLE};
    struct Case {
        const char* label;
        int32_t version;
        std::function<void(FaultyFileSystem&)> fault;
        // What the sender writes, whether it then closes, and what it reads.
        std::string input;
        bool closes;
        std::string replies;
        Status::Code code;
        ServerMetrics::Refusal refusal;
        // The one coded ERROR line of the failure (0: none).
        int32_t codedLine;
        bool told;
        bool statusOwed;
    };
    // A closing peer is owed no status, while every other case ends its replies with ERROR. The
    // free-space, checksum and early-close failures raise none of the three coded lines.
    const std::vector<Case> cases = {
        {"a write fails", 1, [](FaultyFileSystem& fs) { fs.fail(FileCall::Write, ENOSPC, "data.in.tmp"); },
         scalarBytes(3000) + content, false, error, Status::Code::IoError, ServerMetrics::Refusal::Failed,
         ProtocolMessages::CANNOT_RECEIVE, true, true},
        {"the volume cannot take the size", 1, [](FaultyFileSystem& fs) { fs.fail(FileCall::FreeSpace, EIO); },
         scalarBytes(10) + "0123456789", false, error, Status::Code::IoError, ServerMetrics::Refusal::NoSpace, 0,
         true, true},
        {"the file cannot be made durable", 1, [](FaultyFileSystem& fs) { fs.fail(FileCall::Close, EIO, ".tmp"); },
         scalarBytes(3000) + content, false, error, Status::Code::IoError, ServerMetrics::Refusal::Failed,
         ProtocolMessages::NOT_DURABLE, true, true},
        {"no transfer matches the checksum", 2, nullptr,
         checksum + scalarBytes(3000) + damaged + scalarBytes(3000) + damaged + scalarBytes(3000) + damaged, false,
         stringBytes("OK") + stringBytes("RESEND") + stringBytes("RESEND") + error, Status::Code::Corruption,
         ServerMetrics::Refusal::Checksum, 0, false, true},
        {"the peer closes mid-file", 1, nullptr, scalarBytes(100000) + content, true, "", Status::Code::IoError,
         ServerMetrics::Refusal::Failed, ProtocolMessages::RECEIVE_FAILED, true, false},
        {"the peer closes before the size", 2, nullptr, checksum, true, "", Status::Code::IoError,
         ServerMetrics::Refusal::Failed, 0, false, false},
    };
    for (const Case& c : cases) {
        const auto coded = [&](int32_t number) {
            return setUp_.log().countCoded(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, number);
        };
        std::vector<int32_t> linesBefore;
        // Counts are read before each case, since the log keeps the lines of earlier cases.
        for (int32_t line : codedLines) linesBefore.push_back(coded(line));
        FaultyFileSystem files;
        if (c.fault) c.fault(files);
        SocketPair pair(SocketPair::Kind::Local);
        std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst(), "peer", setUp_.protocolLog()));
        Protocol protocol(socket.get());
        std::string read;
        FileReceiver::Received received;
        {
            Peer peer([&] {
                SocketPair::writeAll(pair.second(), c.input);
                if (c.closes) {
                    pair.closeSecond();
                } else {
                    // Reads exactly the expected replies, so the peer stops where the receiver's
                    // answers end.
                    read = SocketPair::readUpTo(pair.second(), c.replies.size());
                }
            });
            IncomingFile file(dir_.file("in/data.in"), FileReceiver::kDefaultDurability);
            FileReceiver receiver(protocol);
            // receive hands back the failure instead of throwing, so answerFailure is called
            // explicitly here.
            received = receiver.receive(file, c.version);
            receiver.answerFailure(received, false);
            // The sender's read ends here at the latest.
            socket->close();
        }
        EXPECT_EQ(received.status.code(), c.code) << c.label;
        EXPECT_FALSE(received.status.message().empty()) << c.label;
        EXPECT_EQ(received.refusal, c.refusal) << c.label;
        EXPECT_EQ(received.told, c.told) << c.label;
        EXPECT_EQ(received.statusOwed, c.statusOwed) << c.label;
        if (!c.closes) {
            EXPECT_EQ(read, c.replies) << c.label;
        }
        for (size_t n = 0; n < codedLines.size(); ++n) {
            EXPECT_EQ(coded(codedLines[n]) - linesBefore[n], codedLines[n] == c.codedLine ? 1 : 0)
                << c.label << ", message " << codedLines[n];
        }
        // No case leaves a file, temporary or final, in the in directory.
        EXPECT_TRUE(incoming().empty()) << c.label;
    }
}

TEST_F(FileTransferTest, ASenderThatCannotDeliverClosesTheConnection) {
    // The receiver would otherwise wait for a size or a checksum for ever.
    std::string bytes;
    EXPECT_EQ(thrownCode<FileException>([&] { sender_.sendFile(dir_.file("missing")); }), FileException::FL_EXISTS_NOT);
    EXPECT_TRUE(setUp_.hasError(33));
    // The sending socket is closed, so the receiver reads EOF with nothing before it.
    EXPECT_FALSE(sending_->isOpen());
    EXPECT_EQ(SocketPair::readToEnd(receiving_->getSocket()), "");
}

TEST_F(FileTransferTest, AVersionTwoSenderWithoutChecksumClosesTheConnection) {
    const std::string source = dir_.write("broken.gz", gzipped(contentOfSize(1000)));
    // Cut to 30 bytes, so the compressed source is broken and no checksum can be made of it.
    std::filesystem::resize_file(source, 30);
    EXPECT_FALSE(sender_.sendFileV2(source));
    EXPECT_FALSE(sending_->isOpen());
    EXPECT_EQ(SocketPair::readToEnd(receiving_->getSocket()), "");
}

TEST_F(FileTransferTest, AFileTooLargeForTheSizeIsRefusedBeforeAnythingIsSent) {
    const std::string source = dir_.write("huge", "");
    // Sparse: takes no room on the disk.
    std::filesystem::resize_file(source, (uint64_t{1} << 32) + 1);
    // Over 2^32 bytes does not fit the four-byte size, so the file is refused before any byte is
    // written.
    EXPECT_EQ(thrownCode<FileException>([&] { sender_.sendFile(source); }), FileException::FL_CANNOT_OPEN);
    EXPECT_EQ(SocketPair::readToEnd(receiving_->getSocket()), "");
}

// Version 1 has no checksum: a size taken from anything but the open file
// could announce fewer bytes than it holds and still be answered "OK".
TEST_F(FileTransferTest, TheSizeSentIsThatOfTheOpenFile) {
    const std::string content = contentOfSize(50000);
    const std::string source = dir_.write("source", content);
    const std::string target = dir_.file("in/data.in");
    struct Case {
        const char* label;
        std::function<void(FaultyFileSystem&)> fault;
    };
    const std::vector<Case> cases = {
        {"the name cannot be looked up again",
         [](FaultyFileSystem& files) { files.fail(FileCall::PathStatus, EMFILE, "source", FaultyFileSystem::kForever, 1); }},
        {"a shorter file is renamed over the source once it is open",
         [&](FaultyFileSystem& files) {
             files.before(FileCall::Status, "source", [&] {
                 // Swaps in a 20000-byte file by rename when the source's status is taken; the
                 // sender keeps reading the file it opened, so all 50000 bytes arrive.
                 std::filesystem::rename(dir_.write("shorter", content.substr(0, 20000)), source);
             });
         }},
    };
    for (const Case& c : cases) {
        // Rewritten for each case, since the second case renames another file over it.
        dir_.write("source", content);
        FaultyFileSystem files;
        c.fault(files);
        bool sent = false;
        {
            Peer peer([&] { sent = sender_.sendFile(source); });
            FileReceiver(receiver_).receiveAnswered(target, 1);
        }
        EXPECT_TRUE(sent) << c.label;
        const std::string received = TempDir::read(target);
        // Both the announced size and the bytes must be the original ones.
        EXPECT_EQ(received.size(), content.size()) << c.label;
        EXPECT_TRUE(received == content) << c.label;
        std::filesystem::remove(target);
    }
}

TEST_F(FileTransferTest, ASizeThatCannotBeReadIsNeverAnnounced) {
    const std::string source = dir_.write("source", contentOfSize(3000));
    FaultyFileSystem files;
    // The open's own look is the first; the size is taken by the second.
    files.fail(FileCall::Status, EIO, "source", 1, 1);
    // Answered in advance, so that a sender that goes on is not left waiting.
    receiverWrites(stringBytes("OK"));
    EXPECT_EQ(thrownCode<FileException>([&] { sender_.sendFile(source); }), FileException::FL_ACCESS);
    // The sender closes its end instead of announcing anything, so the receiver reads only EOF and
    // the OK sent in advance stays unread.
    ASSERT_FALSE(sending_->isOpen());
    EXPECT_EQ(SocketPair::readToEnd(receiving_->getSocket()), "");
}

TEST(OutgoingFileTest, AFileThatShrinksIsNeverPadded) {
    TempDir dir;
    const std::string path = dir.write("shrinking", std::string(100, 'a'));
    OutgoingFile file(path);
    // open takes the size, 100, which getSize then reports.
    file.open();
    EXPECT_EQ(file.getSize(), 100u);
    // Shrinks the file to 40 bytes after its size of 100 was taken.
    std::filesystem::resize_file(path, 40);
    char buffer[100];
    // Reading the 100 announced bytes throws rather than padding the last 60.
    EXPECT_THROW(file.read(buffer, sizeof buffer), FileException);
}

}  // namespace
