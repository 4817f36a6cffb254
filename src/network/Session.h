#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/SmartPointer.h"
#include "network/ProtocolLog.h"
#include "network/ProtocolSettings.h"

namespace Ulmaro {

class Cron;
class Protocol;
class ProtocolException;

// The key of the handler for tags without an entry of their own.
constexpr char kDefaultHandlerKey[] = "DEFAULT______";

// The server's side of one connection: its conversation, the log and the
// settings it took when it started, the protocol version its transfer
// brackets agreed, and the dispatch loops that serve it. The handlers are
// member functions of a session: the requests every server answers are
// here (ping, version, date, crontab, reconfiguration, start of a job,
// restart), a server's own in its class. A handler takes the tag received
// and returns whether its loop goes on.
//
// Used by the thread of its connection only.
class Session {
public:
    // Dispatch loops one conversation may run inside each other: a peer
    // repeating an opener must not exhaust the connection thread's stack.
    static constexpr int32_t kMaxNestedLoops = 64;

    // The settings must not be null.
    Session(Protocol& protocol, std::shared_ptr<const ProtocolSettings> settings);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves the connection to its end: the dispatch loop with the socket's
    // host as the peer, then the report of what ended it (nothing for a peer
    // that closed between messages). Never throws.
    void serve(const std::string& logPrefix);
    // The dispatch loop: reads a tag, calls its handler (or the one of
    // kDefaultHandlerKey) and goes on while the handler returns true. A tag
    // without a handler ends it with PR_TYPE; a handler's ProtocolException
    // or FileException passes on, any other exception becomes
    // ProtocolException code 0 naming the handler's key. A handler may run a
    // nested loop; one more than kMaxNestedLoops deep ends it with PR_TYPE.
    void handleMessages();

    Protocol& protocol() const { return protocol_; }
    const ProtocolLog& log() const { return log_; }
    const ProtocolSettings& settings() const { return *settings_; }
    // The peer as text: its address and, when known, " (name)".
    const std::string& peer() const { return peer_; }
    // 0 when the connection starts, 1 after "FL_TR_BEG_REQ", 2 after "FL_TR_BG2_REQ".
    int32_t protocolVersion() const { return protocolVersion_; }
    void setProtocolVersion(int32_t version) { protocolVersion_ = version; }

    // Sends a reply tag (the send checks its length). A failure gives ERROR REPLY_NOT_SENT (tag,
    // peer) and a debug line, and is thrown on when throwOn, else swallowed
    // (false).
    bool acknowledge(const char* reply, bool throwOn);

    // The requests every server answers; each ends the conversation (false).
    bool handlePing(const char* tag);
    bool handleVersionRequest(const char* tag);
    bool handleDateRequest(const char* tag);
    bool handleCronTabRequest(const char* tag);
    bool handleReconfigureRequest(const char* tag);
    // Reads the job's index and answers "CMD_ST_NR_ACK", or "CMD_ST_NR_NAC"
    // for an index out of range (then throws PR_INVALID_JOB_NO) or a job the
    // cron refused (then throws PR_CANNOT_RUN).
    bool handleStartJobRequest(const char* tag);
    bool handleRestartRequest(const char* tag);

    // The installed version: "InstallVersion", else the "version" file of
    // the configuration directory (none: not configured), else "UNKNOWN"
    // (after ERROR CONF_KEY or NO_VERSION).
    static std::string getInstallVersion(const std::optional<std::string>& confDirectory, const ProtocolLog& log);
    // The text of the date request.
    static std::string getDateText();

protected:
    using Handler = bool (Session::*)(const char* tag);
    struct HandlerEntry {
        Handler handler;
        // Answered only for peers the control list allows.
        bool control;
    };

    // The handler of a key (a tag, or kDefaultHandlerKey); null when the
    // session has none. This class knows the requests above.
    virtual const HandlerEntry* findHandler(const std::string& key) const;

    // What the server behind the session gives and does. Without one
    // (these defaults) there are no jobs and no configuration directory, and
    // the requests to reconfigure or restart are only logged.
    virtual SmartPointer<Cron> cron() const;
    // "Ulmaro.directories.conf" of the server's settings; none when not set.
    virtual std::optional<std::string> confDirectory() const;
    virtual void requestReload();
    virtual void requestRestart();

private:
    // Calls the entry's handler, or refuses a control request (WARNING CONTROL_REFUSED, false).
    bool call(const HandlerEntry& entry, const char* tag);
    // Reports the end of the conversation by what ended it.
    void reportEnd(const std::string& prefix, const ProtocolException& e) const;

    Protocol& protocol_;
    const ProtocolLog log_;
    const std::shared_ptr<const ProtocolSettings> settings_;
    std::string peer_;
    int32_t protocolVersion_ = 0;
    // The loops running, and the tag whose handler runs in the innermost one.
    int32_t nestedLoops_ = 0;
    std::string currentTag_;
};

}  // namespace Ulmaro
