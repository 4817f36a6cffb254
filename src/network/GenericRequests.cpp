/*
 * Answers the generic requests. Each handler sends its reply tag through acknowledge and writes a
 * debug line; the version, date and crontab handlers then send one text. Reconfiguration and
 * restart reach the server only through hooks kept in one process-wide record under a mutex. A
 * handler copies the hook under the lock and calls it after unlocking, so a hook that sets or
 * clears hooks does not block on the mutex. Every handler that returns gives false, which ends the
 * conversation; a failed read of a job index or a refused job is thrown to the caller instead.
 */
#include "network/GenericRequests.h"

#include <mutex>
#include <utility>

#include "common/DateTime.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileUtils.h"
#include "common/LocalTimeZone.h"
#include "common/ProtocolException.h"
#include "common/Resources.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "logger/ConfReader.h"
#include "network/CrontabListing.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "network/ProtocolRegistry.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/LocalTime.h"

namespace Ulmaro {

using ProtocolLog::debug;

namespace {

constexpr char kUnknownVersion[] = "UNKNOWN";
constexpr char kConfDirectoryKey[] = "Ulmaro.directories.conf";
constexpr size_t kLongestZoneName = 24;

// The server's hooks. Live for the whole process: threads of a core that is
// gone may still look at them.
struct Hooks {
    std::mutex mutex;  // guards the members below
    GenericRequests::ReconfigureHook reconfigure;
    GenericRequests::RestartHook restart;
};

// Allocated once and never deleted, so no destructor runs at exit and a late thread can still lock
// the mutex.
Hooks& hooks() {
    static Hooks* shared = new Hooks();
    return *shared;
}

// A null peer is quoted as an empty text, so log lines never dereference null.
std::string peerText(const char* peer) { return quoted(peer != nullptr ? peer : ""); }

// Acknowledges, then sends the text made after the acknowledgement.
void answerWithText(Protocol* protocol, const char* reply, const char* peer, std::string (*makeText)(),
                    const char* what) {
    // A failed tag is logged and swallowed, but the text is still made and sent afterwards; only a
    // failure of that send leaves this function as an exception.
    GenericRequests::acknowledge(protocol, reply, peer, false);
    const std::string text = makeText();
    if (ProtocolLog::wants(3)) debug(3, std::string(what) + " to host " + peerText(peer));
    protocol->sendString(text);
}

}  // namespace

// Replaces any hook set earlier; the move happens under the lock so a handler copying the hook
// never sees it half assigned.
void GenericRequests::setReconfigureHook(ReconfigureHook hook) {
    std::lock_guard<std::mutex> hold(hooks().mutex);
    hooks().reconfigure = std::move(hook);
}

void GenericRequests::setRestartHook(RestartHook hook) {
    std::lock_guard<std::mutex> hold(hooks().mutex);
    hooks().restart = std::move(hook);
}

void GenericRequests::clearHooks() {
    std::lock_guard<std::mutex> hold(hooks().mutex);
    hooks().reconfigure = nullptr;
    hooks().restart = nullptr;
}

// Only ProtocolException is caught: it gets this frame's trace, error 44 with the tag and the peer
// (empty for null), and a debug line at level 1. Other exception types pass through untouched.
bool GenericRequests::acknowledge(Protocol* protocol, const char* reply, const char* peer, bool throwOn) {
    try {
        protocol->sendType(reply);
        return true;
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        ParamStream params;
        params.appendString(reply).appendString(peer != nullptr ? peer : "");
        ProtocolLog::error(44, params);
        if (ProtocolLog::wants(1)) debug(1, e.getFullText());
        if (throwOn) throw;
        return false;
    }
}

// Nothing is read after the ping's tag; the only reply is the acknowledgement.
bool GenericRequests::handlePing(Protocol* protocol, const char*, const char* peer) {
    acknowledge(protocol, "PING_ACK_____", peer, false);
    if (ProtocolLog::wants(3)) debug(3, "Was pinged by host " + peerText(peer));
    return false;
}

bool GenericRequests::handleVersionRequest(Protocol* protocol, const char*, const char* peer) {
    acknowledge(protocol, "CMD_VRGET_ACK", peer, false);
    const std::string version = getInstallVersion();
    if (ProtocolLog::wants(3)) debug(3, "Sending version (" + version + ") to host " + peerText(peer));
    // The text is two lines: the version, then the architecture and operating system joined by a
    // hyphen.
    protocol->sendString("Ulmaro Resources, version " + version + "\non a " + SystemInfo::getArch() + "-" +
                         SystemInfo::getOs() + " computer.");
    return false;
}

bool GenericRequests::handleDateRequest(Protocol* protocol, const char*, const char* peer) {
    answerWithText(protocol, "CMD_DAGET_ACK", peer, &GenericRequests::getDateText, "Sending my date");
    return false;
}

bool GenericRequests::handleCronTabRequest(Protocol* protocol, const char*, const char* peer) {
    answerWithText(protocol, "CMD_CRGET_ACK", peer, &CrontabListing::getCronTab, "Sending cron tab");
    return false;
}

bool GenericRequests::handleStartJobRequest(Protocol* protocol, const char*, const char* peer) {
    uint32_t index = 0;
    try {
        // Counted from 0; a negative number is read as a large one, out of range.
        index = static_cast<uint32_t>(protocol->receiveScalar());
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        // Error 7 names the peer; nothing is acknowledged, and the rethrow ends the conversation.
        ProtocolLog::error(7, ProtocolLog::text(peer != nullptr ? peer : ""));
        if (ProtocolLog::wants(1)) debug(1, e.getFullText());
        throw;
    }
    bool started = false;
    try {
        // A ProtocolException from running the job gets this frame's trace and is rethrown before
        // any reply tag is sent.
        started = CrontabListing::runJobByNumber(index);
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        throw;
    }
    if (started) {
        // The success tag is sent with throwOn set, so a failed send ends the conversation as a
        // failure.
        acknowledge(protocol, "CMD_ST_NR_ACK", peer, true);
        return false;
    }
    // The refusal tag is sent on a best-effort basis; the throw below follows whether or not it
    // arrived.
    acknowledge(protocol, "CMD_ST_NR_NAC", peer, false);
    ULMARO_THROW(ProtocolException, ProtocolException::PR_INVALID_JOB_NO, "");
}

bool GenericRequests::handleReconfigureRequest(Protocol* protocol, const char*, const char* peer) {
    acknowledge(protocol, "CMD_HUP_D_ACK", peer, false);
    debug(1, "Reconfiguring ...");
    ReconfigureHook hook;
    {
        std::lock_guard<std::mutex> hold(hooks().mutex);
        // The copy keeps the hook callable even if another thread clears the hooks while it runs.
        hook = hooks().reconfigure;
    }
    // Logging (1), and the job definitions and jobs (2).
    if (hook) {
        // The hook's bool result is not used; the reply was already sent.
        hook(1 | 2);
    } else {
        debug(1, "ProtocolHandler: No server to reconfigure.");
    }
    return false;
}

bool GenericRequests::handleRestartRequest(Protocol* protocol, const char*, const char* peer) {
    // A failed acknowledgement ends the conversation before anything restarts.
    acknowledge(protocol, "CMD_RST_D_ACK", peer, true);
    if (ProtocolLog::wants(1)) debug(1, "Received restart request from host " + peerText(peer));
    // Notice 21 is logged only after the acknowledgement succeeded, since a failed one threw
    // above.
    ProtocolLog::notice(21);
    RestartHook hook;
    {
        std::lock_guard<std::mutex> hold(hooks().mutex);
        hook = hooks().restart;
    }
    if (hook) {
        hook();
    } else {
        debug(1, "ProtocolHandler: No server to restart.");
    }
    return false;
}

std::string GenericRequests::getInstallVersion() {
    std::string version;
    // A resource lookup returning 0 wins outright; the configuration directory is not consulted.
    if (getResource("InstallVersion", version) == 0) return version;
    std::string directory;
    if (ProtocolRegistry::getConfReaderHandle()->getDirName(kConfDirectoryKey, directory) != ConfReader::CONF_OK) {
        // Without the directory key, error 14 names the key and the version is UNKNOWN.
        ProtocolLog::error(14, ProtocolLog::text(kConfDirectoryKey));
        return kUnknownVersion;
    }
    const std::string path = directory + "version";
    try {
        SmartPointer<FileBase> file = FileFactory::getFile(path);
        file->open(FileBase::ACCESS_READ);
        // The whole file is read in one block whose length is the file's size taken just before.
        file->readBlock(version, static_cast<int64_t>(FileUtils::getFileSize(path)));
        file->close();
    } catch (FileException& e) {
        e.addTrace(__FILE__, __LINE__);
        ProtocolLog::error(56, ProtocolLog::text(e.getCodeText()));
        return kUnknownVersion;
    } catch (...) {
        // Any other exception is logged as error 56 with UNKNOWN as its text.
        ProtocolLog::error(56, ProtocolLog::text(kUnknownVersion));
        return kUnknownVersion;
    }
    // Blanks, line ends and control characters; as signed bytes, 0x80 to 0xFF too.
    while (!version.empty() && static_cast<int8_t>(version.back()) <= 32) version.pop_back();
    // For a file holding "4.1\r\n", the loop drops the line feed and then the carriage return,
    // leaving "4.1". A file of blanks only gives an empty text, not UNKNOWN.
    return version;
}

std::string GenericRequests::getDateText() {
    const int64_t seconds = Platform::currentClock().realtimeSeconds();
    // DateTime takes the seconds narrowed to 32 bits, while the epoch field prints the full 64-bit
    // value.
    const DateTime now(static_cast<int32_t>(seconds));
    std::string zone = Platform::localZoneAbbreviation(seconds);
    // A missing abbreviation, or one of 24 or more characters, is shown as "undef".
    if (zone.empty() || zone.size() >= kLongestZoneName) zone = "undef";
    const TimeZoneRule rule = localTimeZoneRule();
    // The offset is in seconds. With daylightOffset 3600 the text shows DST=60 while daylight
    // saving applies now, else DST=0.
    const int32_t daylightMinutes = rule.isDaylightSaving(now) ? rule.daylightOffset / 60 : 0;
    std::string tz;
    // An unset TZ is shown as "undef".
    if (!Platform::getExactEnvironmentVariable("TZ", tz)) tz = "undef";
    return now.toLocalString(false, true) + " (" + zone + ") -- DST=" + std::to_string(daylightMinutes) +
           " TZ=" + tz + " epoch=" + std::to_string(seconds);
}

}  // namespace Ulmaro
