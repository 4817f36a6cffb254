/*
 * Tests Session::handleMessages, the loop that reads fixed 13-byte tags, passes each to the
 * handler registered under it and keeps reading while handlers return true. A handler may run the
 * loop again on the same session, which nests loops up to Session::kMaxNestedLoops. runOver feeds
 * bytes from a writer thread into one end of a socket pair and runs the loop on the other end with
 * the handler table from table(). It records the handler calls, any exception, and what the loop
 * left unread.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/Session.h"
#include "network/ReceiveBuffer.h"

using namespace Ulmaro;
using UlmaroTest::handleOver;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::SocketPair;

namespace {

// Outcome::code when the loop threw nothing.
constexpr int kNoException = -1;
// The tag that opens a nested loop, and the one that ends every level.
constexpr char kOpener[] = "FL_TR_BEG_REQ";
constexpr char kEnd[] = "FL_TR_END_REQ";

std::string repeated(const std::string& tag, size_t times) {
    std::string bytes;
    bytes.reserve(tag.size() * times);
    for (size_t i = 0; i < times; ++i) bytes += tag;
    return bytes;
}

// What a loop run over the given bytes did: the handler calls and how it ended.
struct Outcome {
    std::vector<std::string> calls;
    int exceptionClass = 0;  // 0 none, 1 ProtocolException, 2 FileException
    int32_t code = kNoException;
    std::string extraText;
    std::string leftUnread;
};

class DispatchTest : public ::testing::Test {
protected:
    // Every handler records "key tag peer"; PING_REQ_____ goes on, the
    // opener nests, the end and QUIT ends, and two throw.
    std::shared_ptr<const UlmaroTest::TestSession::Server> table(bool withDefault) {
        UlmaroTest::TestHandlers handlers;
        // Makes a handler that records its call and returns result: true reads on, false ends the
        // loop.
        const auto recorder = [this](const std::string& key, bool result) {
            return [this, key, result](Session& session, const char* tag) {
                calls_.push_back(key + " " + tag + " " + session.peer());
                return result;
            };
        };
        handlers["PING_REQ_____"] = recorder("ping", true);
        handlers["QUIT_________"] = recorder("quit", false);
        handlers[kEnd] = recorder("end", false);
        handlers[kOpener] = [](Session& session, const char*) {
            // The nested loop runs on the same session; returning false then ends this level too,
            // so one end tag unwinds every level.
            session.handleMessages();
            return false;
        };
        // Neither a protocol nor a file exception: the loop turns it into PR_NONE with the
        // handler's key as extra text, as the cases below expect.
        handlers["THROW_FOREIGN"] = [](Session&, const char*) -> bool { throw std::runtime_error("foreign"); };
        handlers["THROW_FILE___"] = [](Session&, const char*) -> bool {
            ULMARO_THROW(FileException, FileException::FL_EXISTS_NOT, "x");
        };
        // The default handler receives the unknown tag itself, so the recorder logs that tag under
        // "default".
        if (withDefault) handlers[kDefaultHandlerKey] = recorder("default", true);
        auto server = std::make_shared<UlmaroTest::TestSession::Server>();
        server->handlers = std::move(handlers);
        return server;
    }

    Outcome runOver(const std::string& bytes, bool withDefault) {
        calls_.clear();
        SocketPair pair;
        const std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseSecond(), "peer"));
        // Written beside the loop: a long input does not fit the socket's buffers.
        UlmaroTest::Peer writer([&pair, &bytes] {
            // Writes every byte, then half-closes the write side so the loop meets the end of
            // input after them.
            SocketPair::writeAll(pair.first(), bytes);
            ::shutdown(pair.first(), SHUT_WR);
        });
        Outcome outcome;
        {
            Protocol protocol(socket.get());
            UlmaroTest::TestSession session(protocol, setUp_.settings(), table(withDefault));
            try {
                session.handleMessages();
            } catch (const ProtocolException& e) {
                outcome.exceptionClass = 1;
                outcome.code = e.getCode();
                outcome.extraText = e.getExtraText();
            } catch (const FileException& e) {
                outcome.exceptionClass = 2;
                outcome.code = e.getCode();
            }
            // What the loop left for the conversation, held or still in the
            // socket, before the conversation closes it.
            if (outcome.exceptionClass == 0) {
                // Buffered bytes come first, since they preceded what the socket still holds; 1 <<
                // 20 caps the socket read at 1 MiB.
                const ReceiveBuffer& held = socket->input();
                outcome.leftUnread = std::string(held.data(), held.available()) +
                                     SocketPair::readUpTo(socket->getSocket(), 1 << 20);
            }
        }
        writer.join();
        outcome.calls = calls_;
        return outcome;
    }

    ProtocolSetUp setUp_;
    std::vector<std::string> calls_;
};

TEST_F(DispatchTest, TagsReachTheirHandlers) {
    struct Case {
        const char* name;
        std::string bytes;
        bool withDefault;
        std::vector<std::string> calls;
        int exceptionClass;
        int32_t code;
        std::string extraText;
        std::string leftUnread;
    };
    // The control byte among the non-tag bytes shows as * beside a hex dump of all thirteen.
    // kMaxNestedLoops - 1 openers plus the outer loop reach the cap and are unwound by one end
    // tag; one opener more is refused, and the message gives the cap as 64.
    const std::vector<Case> cases = {
        {"handlers go on until one ends the loop, which reads no further", "PING_REQ_____QUIT_________PING_REQ_____",
         false, {"ping PING_REQ_____ peer", "quit QUIT_________ peer"}, 0, kNoException, "", "PING_REQ_____"},
        {"an unknown tag goes to the default handler under its own name", "NOT_LISTED___QUIT_________", true,
         {"default NOT_LISTED___ peer", "quit QUIT_________ peer"}, 0, kNoException, "", ""},
        {"an unknown tag without a default handler", "PING_REQ_____NOT_LISTED___", false,
         {"ping PING_REQ_____ peer"}, 1, ProtocolException::PR_TYPE, "NOT_LISTED___", ""},
        {"bytes that are no tag", std::string("PING_REQ_____abc\x01" "defghijkl", 26), false,
         {"ping PING_REQ_____ peer"}, 1, ProtocolException::PR_TYPE, "abc*defghijkl {hex:61626316465666768696A6B6C}",
         ""},
        {"a foreign exception names the handler's key", "THROW_FOREIGN", false, {}, 1, ProtocolException::PR_NONE,
         "THROW_FOREIGN", ""},
        {"a file exception passes as it is", "THROW_FILE___", false, {}, 2, FileException::FL_EXISTS_NOT, "", ""},
        {"a peer closing between messages", "PING_REQ_____", false, {"ping PING_REQ_____ peer"}, 1,
         ProtocolException::PR_SOCKET_CLOSED, "", ""},
        {"a peer closing inside a tag", "PING_REQ_____QUIT", false, {"ping PING_REQ_____ peer"}, 1,
         ProtocolException::PR_RECEIVE, "", ""},
        {"loops nested as deep as allowed end from the inside out",
         repeated(kOpener, Session::kMaxNestedLoops - 1) + kEnd + "PING_REQ_____", false, {"end " + std::string(kEnd) + " peer"},
         0, kNoException, "", "PING_REQ_____"},
        {"one loop more is refused, naming its opener", repeated(kOpener, Session::kMaxNestedLoops), false, {}, 1,
         ProtocolException::PR_TYPE, std::string(kOpener) + " (message loops nested more than 64 deep)", ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runOver(c.bytes, c.withDefault);
        EXPECT_EQ(outcome.calls, c.calls) << c.name;
        EXPECT_EQ(outcome.exceptionClass, c.exceptionClass) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
        // Extra text is compared only for the codes whose cases set it.
        if (c.code == ProtocolException::PR_TYPE || c.code == ProtocolException::PR_NONE) {
            EXPECT_EQ(outcome.extraText, c.extraText) << c.name;
        }
        // Unread bytes are recorded only when the loop ended without throwing.
        if (outcome.exceptionClass == 0) {
            EXPECT_EQ(outcome.leftUnread, c.leftUnread) << c.name;
        }
    }
}

TEST_F(DispatchTest, HundredThousandOpenersCostOnlyTheCap) {
    // About 1.3 MB of openers; the refusal is the same as for the first opener past the cap.
    const Outcome outcome = runOver(repeated(kOpener, 100000), false);
    EXPECT_EQ(outcome.code, ProtocolException::PR_TYPE);
    EXPECT_EQ(outcome.extraText, std::string(kOpener) + " (message loops nested more than 64 deep)");
}

}  // namespace
