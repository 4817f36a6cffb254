#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Ulmaro {

class Protocol;

// The requests every server answers that are not about data files: ping,
// version, date, crontab, reconfiguration, start of a job by number and
// restart. Each handler answers and ends the conversation (false). The
// server is reached only through the hooks it installs. Callers reach all
// of it as ProtocolHandler's. Every member may be used from any thread.
class GenericRequests {
public:
    using ReconfigureHook = std::function<bool(int32_t flags)>;
    using RestartHook = std::function<void()>;

    // The server, reached only through the hooks it installs (clearHooks
    // removes them).
    static void setReconfigureHook(ReconfigureHook hook);
    static void setRestartHook(RestartHook hook);
    static void clearHooks();

    // Sends a reply tag. A failure gives ERROR 44 (tag, peer) and a debug
    // line, and is thrown on when throwOn, else swallowed (false).
    static bool acknowledge(Protocol* protocol, const char* reply, const char* peer, bool throwOn);

    static bool handlePing(Protocol* protocol, const char* tag, const char* peer);
    static bool handleVersionRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleDateRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleCronTabRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleReconfigureRequest(Protocol* protocol, const char* tag, const char* peer);
    // Reads the job's index and answers "CMD_ST_NR_ACK" or, for an index out
    // of range, "CMD_ST_NR_NAC"; the conversation ends either way (after a
    // refusal by throwing PR_INVALID_JOB_NO).
    static bool handleStartJobRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleRestartRequest(Protocol* protocol, const char* tag, const char* peer);

    // The installed version: "InstallVersion", else the "version" file of
    // the configuration directory, else "UNKNOWN".
    static std::string getInstallVersion();
    // The text of the date request.
    static std::string getDateText();

protected:
    GenericRequests() = default;
    ~GenericRequests() = default;
};

}  // namespace Ulmaro
