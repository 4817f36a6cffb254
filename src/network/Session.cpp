/*
 * Serves one connection by dispatch on the tags a peer sends. serve runs handleMessages and hands
 * whatever ended it to reportEnd, which logs by exception code. handleMessages reads a tag from
 * the Protocol and looks it up through the virtual findHandler, using the default key when the tag
 * has no entry of its own. call then refuses control requests from peers the settings do not
 * allow, or runs the member handler. Nested loops share nestedLoops_ and currentTag_, which
 * LoopScope counts and restores. The built-in handlers answer with a reply tag, send at most one
 * string, and return false.
 */
#include "network/Session.h"

#include <exception>
#include <map>
#include <utility>

#include "common/DateTime.h"
#include "common/Exception.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileUtils.h"
#include "common/LocalTimeZone.h"
#include "common/ProtocolException.h"
#include "common/Resources.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "cron/Cron.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerUnit.h"
#include "logger/ProtocolMessages.h"
#include "network/CrontabListing.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/LocalTime.h"
#include "platform/Network.h"

namespace Ulmaro {

namespace {

constexpr char kUnknownVersion[] = "UNKNOWN";
// Zone abbreviations that are empty or have 24 or more characters are replaced by "undef" in the
// date text.
constexpr size_t kLongestZoneName = 24;

// The loops running on a session, counted for as long as one runs.
class LoopScope {
public:
    // The depth rises for as long as the scope lives, and the tag saved at entry is put back at
    // exit. After a nested loop returns, currentTag_ again names the handler that opened it.
    LoopScope(int32_t& depth, std::string& tag) : depth_(depth), tag_(tag), savedTag_(tag) { ++depth_; }
    ~LoopScope() {
        --depth_;
        tag_ = std::move(savedTag_);
    }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

private:
    int32_t& depth_;
    std::string& tag_;
    std::string savedTag_;
};

}  // namespace

// peer_ is read from the socket once, here, and later loops write it back to the socket. The
// settings' string limit applies to every string received from now on.
Session::Session(Protocol& protocol, std::shared_ptr<const ProtocolSettings> settings)
    : protocol_(protocol), log_(protocol.log()), settings_(std::move(settings)), peer_(protocol.getSocket()->getHost()) {
    protocol_.setMaxStringLength(settings_->maxStringLength);
}

Session::~Session() = default;

void Session::serve(const std::string& logPrefix) {
    try {
        // The inner level turns every end of the loop into a log report. The outer level only
        // catches a failure of that reporting.
        try {
            handleMessages();
        } catch (ProtocolException& e) {
            reportEnd(logPrefix, e);
        } catch (...) {
            log_.error(ProtocolMessages::CONNECTION_ERROR, ProtocolLog::text(peer_));
            log_.debug(1, logPrefix + "Unknown error");
        }
    } catch (...) {
        // Only building a report can fail here; a connection's thread lets nothing escape.
    }
}

// A peer that closed gets one debug line and no full text. The job codes get no coded line,
// because where they were thrown already logged why. Every other code, PR_NONE included, is a
// CONNECTION_ERROR.
void Session::reportEnd(const std::string& prefix, const ProtocolException& e) const {
    switch (e.getCode()) {
        case ProtocolException::PR_SOCKET_CLOSED:
            log_.debug(3, prefix + "Host " + quoted(peer_) + " closed the connection.");
            return;
        case ProtocolException::PR_TYPE: {
            ParamStream params;
            params.appendString(e.getExtraText()).appendString(peer_);
            log_.warning(ProtocolMessages::UNEXPECTED_TAG, params);
            break;
        }
        case ProtocolException::PR_INVALID_JOB_NO:
        case ProtocolException::PR_CANNOT_RUN:  // logged with its reason where refused
            break;
        default: log_.error(ProtocolMessages::CONNECTION_ERROR, ProtocolLog::text(peer_)); break;
    }
    // The coded line says what happened; where in the code is for debugging.
    if (log_.wants(3)) log_.debug(3, prefix + e.getFullText());
}

void Session::handleMessages() {
    // The depth is checked before the scope counts this loop, so 64 loops may run. The 65th call
    // sees 64 and throws, naming the tag whose handler tried to open it.
    if (nestedLoops_ >= kMaxNestedLoops) {
        ULMARO_THROW(ProtocolException, ProtocolException::PR_TYPE,
                     currentTag_ + " (message loops nested more than " + std::to_string(kMaxNestedLoops) + " deep)");
    }
    const LoopScope scope(nestedLoops_, currentTag_);
    protocol_.getSocket()->setHost(peer_);
    if (log_.wants(4)) log_.debug(4, "Handling protocol message from host " + quoted(peer_));
    bool goOn = true;
    while (goOn) {
        std::string tag;
        try {
            // No tag is known yet, so other failures become PR_NONE "Unknown". A ProtocolException
            // such as a closed socket keeps its code for reportEnd.
            tag = protocol_.receiveType();
        } catch (ProtocolException& e) {
            ULMARO_PASS_ON(e);
        } catch (const Exception&) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_NONE, "Unknown");
        } catch (const std::exception&) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_NONE, "Unknown");
        }
        // key keeps the lookup that matched, so a failure inside the default handler is reported
        // as "DEFAULT______" rather than as the unknown tag.
        std::string key = tag;
        const HandlerEntry* entry = findHandler(key);
        if (entry == nullptr) {
            key = kDefaultHandlerKey;
            entry = findHandler(key);
        }
        // The tag becomes the extra text that reportEnd puts into the UNEXPECTED_TAG warning.
        if (entry == nullptr) ULMARO_THROW(ProtocolException, ProtocolException::PR_TYPE, tag);
        // Set before the call, so that a nested loop refused for its depth can name this tag.
        currentTag_ = tag;
        try {
            goOn = call(*entry, tag.c_str());
        } catch (ProtocolException& e) {
            ULMARO_PASS_ON(e);
        } catch (FileException& e) {
            ULMARO_PASS_ON(e);
        } catch (const Exception&) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_NONE, key);
        } catch (const std::exception&) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_NONE, key);
        }
    }
}

bool Session::call(const HandlerEntry& entry, const char* tag) {
    // The address is read per request, both for the control check and for the refusal's log line.
    const uint32_t address = protocol_.getSocket()->getAddress().address;
    if (entry.control && !settings_->mayControl(address)) {
        // No answer: the peer learns nothing, and every loop out to the connection's ends.
        ParamStream params;
        params.appendString(tag).appendString(Platform::dottedAddress(address));
        log_.warning(ProtocolMessages::CONTROL_REFUSED, params);
        return false;
    }
    return (this->*entry.handler)(tag);
}

const Session::HandlerEntry* Session::findHandler(const std::string& key) const {
    // The map is built once, on the first lookup. Derived sessions answer other tags by overriding
    // findHandler.
    static const std::map<std::string, HandlerEntry> kHandlers = {
        {"PING_REQ_____", {&Session::handlePing, false}},
        {"CMD_CRGET_REQ", {&Session::handleCronTabRequest, false}},
        {"CMD_ST_NR_REQ", {&Session::handleStartJobRequest, true}},
        {"CMD_VRGET_REQ", {&Session::handleVersionRequest, false}},
        {"CMD_DAGET_REQ", {&Session::handleDateRequest, false}},
        {"CMD_HUP_D_REQ", {&Session::handleReconfigureRequest, true}},
        {"CMD_RST_D_REQ", {&Session::handleRestartRequest, true}},
    };
    const auto found = kHandlers.find(key);
    return found != kHandlers.end() ? &found->second : nullptr;
}

bool Session::acknowledge(const char* reply, bool throwOn) {
    try {
        protocol_.sendType(reply);
        return true;
    } catch (ProtocolException& e) {
        // The trace is added before the rethrow, so the caller sees this spot in the exception's
        // full text as well.
        e.addTrace(__FILE__, __LINE__);
        ParamStream params;
        params.appendString(reply).appendString(peer_);
        log_.error(ProtocolMessages::REPLY_NOT_SENT, params);
        if (log_.wants(1)) log_.debug(1, e.getFullText());
        if (throwOn) throw;
        return false;
    }
}

bool Session::handlePing(const char*) {
    // A lost acknowledgement is only logged. The loop ends after this one request either way.
    acknowledge("PING_ACK_____", false);
    if (log_.wants(3)) log_.debug(3, "Was pinged by host " + quoted(peer_));
    return false;
}

bool Session::handleVersionRequest(const char*) {
    // The acknowledgement goes out before the version is looked up. A failed sendString afterwards
    // throws out to serve.
    acknowledge("CMD_VRGET_ACK", false);
    const std::string version = getInstallVersion(confDirectory(), log_);
    if (log_.wants(3)) log_.debug(3, "Sending version (" + version + ") to host " + quoted(peer_));
    protocol_.sendString("Ulmaro Resources, version " + version + "\non a " + SystemInfo::getArch() + "-" +
                         SystemInfo::getOs() + " computer.");
    return false;
}

bool Session::handleDateRequest(const char*) {
    acknowledge("CMD_DAGET_ACK", false);
    const std::string text = getDateText();
    if (log_.wants(3)) log_.debug(3, "Sending my date to host " + quoted(peer_));
    protocol_.sendString(text);
    return false;
}

bool Session::handleCronTabRequest(const char*) {
    acknowledge("CMD_CRGET_ACK", false);
    // One handle for the whole listing: the cron stays while it is read.
    const SmartPointer<Cron> jobs = cron();
    const std::string text =
        CrontabListing::getCronTab(jobs.isNull() ? nullptr : jobs.get(), settings_->showInactiveJobs,
                                   settings_->showRemovedJobs);
    if (log_.wants(3)) log_.debug(3, "Sending cron tab to host " + quoted(peer_));
    protocol_.sendString(text);
    return false;
}

bool Session::handleStartJobRequest(const char*) {
    uint32_t index = 0;
    try {
        // Counted from 0; a negative number is read as a large one, out of range.
        index = static_cast<uint32_t>(protocol_.receiveScalar());
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        // A missing index is logged here and rethrown, and reportEnd then adds its own line by the
        // exception's code.
        log_.error(ProtocolMessages::NO_JOB_NUMBER, ProtocolLog::text(peer_));
        if (log_.wants(1)) log_.debug(1, e.getFullText());
        throw;
    }
    bool started = false;
    try {
        const SmartPointer<Cron> jobs = cron();
        started = !jobs.isNull() && CrontabListing::runJobByNumber(*jobs, index, log_);
        // Without a cron nothing can start, so the request goes on to the NAC and
        // PR_INVALID_JOB_NO below.
        if (jobs.isNull() && log_.wants(2)) {
            log_.debug(2, "Was requested to start job no. " + std::to_string(index) + ", but there are only 0 active jobs.");
        }
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        // A refusal is answered at once; its ERROR said why.
        if (e.getCode() == ProtocolException::PR_CANNOT_RUN) acknowledge("CMD_ST_NR_NAC", false);
        throw;
    }
    if (started) {
        // Unlike the other replies, a failed ACK here throws: the job runs even though the peer
        // did not hear it.
        acknowledge("CMD_ST_NR_ACK", true);
        return false;
    }
    acknowledge("CMD_ST_NR_NAC", false);
    // The NAC goes out first. reportEnd logs no coded line for PR_INVALID_JOB_NO, only the debug
    // text at level 3.
    ULMARO_THROW(ProtocolException, ProtocolException::PR_INVALID_JOB_NO, "");
}

bool Session::handleReconfigureRequest(const char*) {
    acknowledge("CMD_HUP_D_ACK", false);
    log_.debug(1, "Reconfiguring ...");
    // Logging (1), and the job definitions and jobs (2): the core's reload.
    requestReload();
    return false;
}

bool Session::handleRestartRequest(const char*) {
    // A failed acknowledgement ends the conversation before anything restarts.
    acknowledge("CMD_RST_D_ACK", true);
    if (log_.wants(1)) log_.debug(1, "Received restart request from host " + quoted(peer_));
    log_.notice(ProtocolMessages::RESTART_ASKED);
    // With the default hooks, a restart request is only acknowledged and logged.
    requestRestart();
    return false;
}

SmartPointer<Cron> Session::cron() const { return SmartPointer<Cron>(); }

std::optional<std::string> Session::confDirectory() const { return std::nullopt; }

void Session::requestReload() { log_.debug(1, "Session: No server to reconfigure."); }

void Session::requestRestart() { log_.debug(1, "Session: No server to restart."); }

std::string Session::getInstallVersion(const std::optional<std::string>& confDirectory, const ProtocolLog& log) {
    std::string version;
    // A value from getResource (result 0) wins, and no file is read.
    if (getResource("InstallVersion", version) == 0) return version;
    if (!confDirectory) {
        log.error(ProtocolMessages::CONF_KEY, ProtocolLog::text(ConfigKeys::kUlmaroDirectoriesConf));
        return kUnknownVersion;
    }
    // Plain concatenation: the directory must end with its separator, as in "conf/" giving
    // "conf/version".
    const std::string path = *confDirectory + "version";
    try {
        SmartPointer<FileBase> file = FileFactory::getFile(path);
        file->open(FileBase::ACCESS_READ);
        // The whole file is read in one block of its current size.
        file->readBlock(version, static_cast<int64_t>(FileUtils::getFileSize(path)));
        file->close();
    } catch (FileException& e) {
        e.addTrace(__FILE__, __LINE__);
        log.error(ProtocolMessages::NO_VERSION, ProtocolLog::text(e.getCodeText()));
        return kUnknownVersion;
    } catch (const Exception&) {
        log.error(ProtocolMessages::NO_VERSION, ProtocolLog::text(kUnknownVersion));
        return kUnknownVersion;
    } catch (const std::exception&) {
        log.error(ProtocolMessages::NO_VERSION, ProtocolLog::text(kUnknownVersion));
        return kUnknownVersion;
    }
    // Blanks, line ends and control characters; as signed bytes, 0x80 to 0xFF too.
    while (!version.empty() && static_cast<int8_t>(version.back()) <= 32) version.pop_back();
    return version;
}

std::string Session::getDateText() {
    const int64_t seconds = Platform::currentClock().realtimeSeconds();
    const DateTime now(static_cast<int32_t>(seconds));
    std::string zone = Platform::localZoneAbbreviation(seconds);
    if (zone.empty() || zone.size() >= kLongestZoneName) zone = "undef";
    const TimeZoneRule rule = localTimeZoneRule();
    // The offset is divided by 60 to give minutes, so a rule offset of 3600 shows as DST=60.
    // Outside daylight saving it is 0.
    const int32_t daylightMinutes = rule.isDaylightSaving(now) ? rule.daylightOffset / 60 : 0;
    std::string tz;
    // An unset TZ shows as "undef", as an unknown zone does.
    if (!Platform::getExactEnvironmentVariable("TZ", tz)) tz = "undef";
    // The result reads as local time, "(zone) -- DST=minutes TZ=value epoch=seconds".
    return now.toLocalString(false, true) + " (" + zone + ") -- DST=" + std::to_string(daylightMinutes) +
           " TZ=" + tz + " epoch=" + std::to_string(seconds);
}

}  // namespace Ulmaro
