/*
 * Turns record texts into log lines and hands them to the channels' agents, and builds those
 * channels from resources and then from the configuration. The constructor starts with two
 * channels: "default" to the system target and the start-up debug file; configure later replaces
 * them with the configured channels and also sets the line layout, the global thresholds and the
 * file agents' rotation settings. logAll runs each text through finish (parsing, suppression of
 * repeated warnings and errors, catalogue lookup) and then offer for every channel. The channel
 * list, catalogue, unit and reader sit behind stateGuard_ and are published as whole shared
 * snapshots, so readers never see half a change; configureGuard_ serializes configure and the
 * catalogue loads, and suppressionGuard_ guards only the repeat table.
 */
#include "logger/LoggerBase.h"

#include <algorithm>
#include <utility>

#include "common/DateTime.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/Resources.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "common/TimeException.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LogCommons.h"
#include "logger/LogLine.h"
#include "logger/LogRecord.h"
#include "logger/LoggerAgentFactory.h"
#include "logger/LoggerAgentFile.h"
#include "logger/LoggerMessages.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// A file target without a directory: withLogDirectory inserts the log directory right after the
// scheme, so with InstallDir "/opt/u" the path part becomes /opt/u/Log/UlmaroDebug.log.
const char* const kDefaultDebugTarget = "file:///UlmaroDebug.log";
const char* const kConfigurationDirectoryKey = ConfigKeys::kUlmaroDirectoriesConf;
const char* const kChannelsKey = ConfigKeys::kLogChannels;
const char* const kStartupDebugChannel = "debug";
const char* const kFormatKey = ConfigKeys::kLogFormat;

// Threshold of the "default" channel until configured; the resource StartupLogLevel replaces it.
constexpr int32_t kStartupSeverity = LogCommons::ERROR;
constexpr int32_t kStartupDebugLevel = 5;
// Buffer size of the start-up debug channel and of every channel first named by the configuration.
constexpr int32_t kNewChannelBufferSize = 40;
// Handed to getInteger before it reads the global debug level in configure.
constexpr int32_t kDefaultDebugLevel = 5;

// InstallDir + "Log/", or the current directory without an installation
// directory. A program started without the resource still logs into the
// installation it was found in.
std::string logDirectory() {
    std::string installDir;
    // getResource gives 0 when it found the resource, as in the constructor; anything else falls
    // back to the system's installation directory.
    if (getResource("InstallDir", installDir) != 0) installDir = SystemInfo::getInstallDir();
    // Without any installation directory, files go straight into the current directory, with no
    // "Log/" below it.
    if (installDir.empty()) return FileOps::getCurrentDirectory();
    FileUtils::appendSeparator(installDir);
    return installDir + "Log/";
}

// A file target names its path below the log directory.
std::string withLogDirectory(const std::string& target) {
    if (!startsWith(target, LoggerAgent::kFileScheme)) return target;
    // sizeof counts the array's terminating zero, hence the minus one; this holds only because
    // kFileScheme is a character array.
    const size_t schemeLength = sizeof LoggerAgent::kFileScheme - 1;
    // Targets of other schemes come back unchanged.
    return target.substr(0, schemeLength) + logDirectory() + target.substr(schemeLength);
}

SmartPointer<LoggerAgent> agentFor(const std::string& target) {
    SmartPointer<LoggerAgent> agent;
    // The result of createAgent is not checked: a failed target leaves the pointer null, and offer
    // then reports the channel as having no agent.
    LoggerAgentFactory::createAgent(target, agent);
    return agent;
}

SmartPointer<ChannelT> makeChannel(const std::string& name, int32_t severity, int32_t debugLevel,
                                   const SmartPointer<LoggerAgent>& agent, int32_t bufferSize) {
    SmartPointer<ChannelT> channel(new ChannelT());
    channel->name = name;
    channel->severity = severity;
    channel->debugLevel = debugLevel;
    channel->agent = agent;
    channel->bufferSize = bufferSize;
    return channel;
}

// The cast to unsigned turns a negative value into a huge one, so one comparison accepts exactly 0
// to 5; -1 becomes 4294967295 and is rejected.
bool isDebugLevel(int32_t value) { return static_cast<uint32_t>(value) <= 5u; }

// In any letter case, as the configuration check takes it.
int32_t timeModeOf(const std::string& given) {
    const std::string text = toLowerCopy(given);
    if (text == "local") return LoggerUnit::TIME_MODE_LOCAL;
    if (text == "utc" || text == "zulu") return LoggerUnit::TIME_MODE_UTC;
    // Any other name, such as a misspelt one, gives TIME_MODE_OTHER.
    return LoggerUnit::TIME_MODE_OTHER;
}

}  // namespace

LoggerBase::LoggerBase(const SmartPointer<LoggerCentre>& centre, const SmartPointer<ConfReader>& configuration)
    : catalogue_(std::make_shared<const LogCommons>()),
      unit_(new LoggerUnit(centre, kModuleId)),
      configuration_(configuration) {
    int32_t startupSeverity = kStartupSeverity;
    std::string text;
    // Both resource reads keep the built-in value when the resource is missing.
    if (getResource("StartupLogLevel", text) == 0) startupSeverity = LogCommons::parseLevel(text);
    int32_t startupDebugLevel = kStartupDebugLevel;
    int32_t number = 0;
    if (getResourceNumber("StartupDebugLevel", number) == 0) startupDebugLevel = number;
    std::string target = kDefaultDebugTarget;
    if (getResource("DefaultDebugTarget", text) == 0) target = text;

    auto list = std::make_shared<ChannelList>();
    // The debug level 0 and buffer 0 of "default" are its own; coded records are filtered by
    // startupSeverity.
    list->push_back(makeChannel("default", startupSeverity, 0, agentFor(LoggerAgent::kSystemTarget), 0));
    // The start-up debug file gets the debug level from StartupDebugLevel (5 unless given) and
    // severity 0.
    list->push_back(makeChannel(kStartupDebugChannel, 0, startupDebugLevel, agentFor(withLogDirectory(target)),
                                kNewChannelBufferSize));
    channels_ = std::move(list);
    // Goes out through the unit just made, and only if the global debug level is at least 1.
    debug(1, "LoggerBase: Created.");
}

LoggerBase::~LoggerBase() {
    std::shared_ptr<const ChannelList> channels;
    SmartPointer<LoggerUnit> unit;
    SmartPointer<ConfReader> configuration;
    {
        // Everything is moved out under the guard and dropped after it, since an agent, the unit
        // or the reader may log while they go, which would take stateGuard_ again.
        Platform::MutexLock hold(stateGuard_);
        channels.swap(channels_);
        catalogue_.reset();
        unit = unit_;
        unit_.release();
        configuration = configuration_;
        configuration_.release();
    }
    {
        Platform::MutexLock hold(suppressionGuard_);
        suppression_.clear();
    }
    // Agents, unit and reader go outside the guard: they may log as they go.
    channels.reset();
    unit.release();
    configuration.release();
}

// Callers get a snapshot: configure publishes a new list and never changes one already handed out.
std::shared_ptr<const LoggerBase::ChannelList> LoggerBase::channels() const {
    Platform::MutexLock hold(stateGuard_);
    return channels_;
}

std::shared_ptr<const LogCommons> LoggerBase::catalogue() const {
    Platform::MutexLock hold(stateGuard_);
    return catalogue_;
}

SmartPointer<LoggerUnit> LoggerBase::ownUnit() const {
    Platform::MutexLock hold(stateGuard_);
    return unit_;
}

SmartPointer<ConfReader> LoggerBase::configuration() const {
    Platform::MutexLock hold(stateGuard_);
    return configuration_;
}

std::vector<SmartPointer<ChannelT>> LoggerBase::getChannels() const {
    const std::shared_ptr<const ChannelList> list = channels();
    // After the destructor swapped the list out, the pointer is null and the caller gets an empty
    // vector.
    return list ? *list : ChannelList();
}

bool LoggerBase::setLayout(const std::string& format, const std::string& time) {
    // The time mode is set even when the format then turns out illegal.
    LoggerUnit::setTimeMode(timeModeOf(trimCopy(time)));
    // Trimmed and lowered first, so " Classic " parses as "classic".
    const int32_t parsed = LogCommons::parseFormat(toLowerCopy(trimCopy(format)));
    if (parsed == LogCommons::FORMAT_ILLEGAL) return false;
    LoggerUnit::setLineFormat(parsed);
    return true;
}

std::string LoggerBase::targetPath(const std::string& target) {
    const std::string full = withLogDirectory(target);
    // Drops the scheme from a file target, leaving the full file path; other targets stay
    // unchanged.
    return startsWith(full, LoggerAgent::kFileScheme) ? full.substr(sizeof LoggerAgent::kFileScheme - 1) : full;
}

void LoggerBase::debug(int32_t level, const std::string& text) const {
    // Checked before the guard is taken, so suppressed debug lines cost no locking.
    if (level > LoggerUnit::getDebugLevel()) return;
    SmartPointer<LoggerUnit> unit = ownUnit();
    if (!unit.isNull()) unit->debug(level, text);
}

void LoggerBase::useConfiguration(const SmartPointer<ConfReader>& configuration) {
    SmartPointer<ConfReader> before;
    {
        Platform::MutexLock hold(stateGuard_);
        // Terminated: holding a reader again would close the circle terminate broke.
        if (unit_.isNull()) return;
        before = configuration_;
        configuration_ = configuration;
    }
    // The reader may log as it goes: outside the guard.
    before.release();
}

void LoggerBase::configure() {
    // Held for the whole run, so a concurrent loadMessages or loadCatalogue cannot interleave with
    // the channel rebuild.
    Platform::MutexLock configuring(configureGuard_);
    const SmartPointer<ConfReader> conf = configuration();
    if (conf.isNull()) return;

    std::string time = "local";
    conf->getString(ConfigKeys::kLogTime, time, true);
    // Files without the key keep the classic line; a name outside the three
    // changes nothing (the configuration check reports it).
    std::string text = "classic";
    // On an illegal name setLayout has still set the time mode; only the line format stays as it
    // was.
    conf->getString(kFormatKey, text, true, true);
    if (!setLayout(text, time)) {
        debug(1, "Configuration path " + quoted(kFormatKey) + ": Illegal log format " + quoted(text) + ".");
    }

    text.clear();
    int32_t threshold = LogCommons::NOTICE;
    if (conf->getString(ConfigKeys::kLogGlobalSeverity, text, true) == ConfReader::CONF_OK) {
        threshold = LogCommons::parseLevel(text);
    }
    // NOTICE when the key is missing.
    LoggerUnit::setThreshold(threshold);

    int32_t debugLevel = kDefaultDebugLevel;
    conf->getInteger(ConfigKeys::kLogGlobalDebugLevel, debugLevel);
    LoggerUnit::setDebugLevel(debugLevel);

    std::vector<std::string> names;
    // Without a readable channels key the method ends here: channels stay as they are and
    // configureRotation is not called.
    if (conf->getSubObjects(kChannelsKey, names) != ConfReader::CONF_OK) return;
    // Changed channels are copies: threads still logging through the old list
    // keep its channels and agents as they were.
    auto list = std::make_shared<ChannelList>(*channels());
    for (const std::string& name : names) {
        size_t index = 0;
        while (index < list->size() && (*list)[index]->name != name) ++index;
        SmartPointer<ChannelT> channel;
        if (index < list->size()) {
            // A copy, so the channel still reachable through the old list keeps its settings and
            // agent.
            channel = SmartPointer<ChannelT>(new ChannelT(*(*list)[index]));
        } else {
            // A new channel starts with severity 0, debug level 0 and the system target;
            // configureChannel then applies its keys.
            channel = makeChannel(name, 0, 0, agentFor(LoggerAgent::kSystemTarget), kNewChannelBufferSize);
        }
        configureChannel(channel);
        if (index < list->size()) {
            (*list)[index] = channel;
        } else {
            list->push_back(channel);
        }
    }
    // The start-up file gives way to the configured channels, unless they name
    // it: otherwise every line would be written to two files.
    if (!names.empty() && std::find(names.begin(), names.end(), kStartupDebugChannel) == names.end()) {
        std::erase_if(*list, [](const SmartPointer<ChannelT>& channel) {
            return !channel.isNull() && channel->name == kStartupDebugChannel;
        });
    }
    {
        Platform::MutexLock hold(stateGuard_);
        // Threads already in logAll finish with the list they took.
        channels_ = list;
    }
    configureRotation(*conf);
}

void LoggerBase::configureRotation(const ConfReader& conf) {
    std::string scheme;
    // Without the key the scheme already set stays as it is.
    if (conf.getString(ConfigKeys::kLogRotationScheme, scheme, true, true) == ConfReader::CONF_OK) {
        // Worked out aside, so that writers never see a half-made scheme.
        int32_t bits = 0;
        // Words are taken left to right; "none" clears what came before, so "init,none,size" gives
        // ROTATE_SIZE (4) and "init,time" gives 3. Unknown words are ignored.
        while (!scheme.empty()) {
            const std::string word = splitFirst(scheme, ',');
            if (word == "none") {
                bits = 0;
            } else if (word == "init") {
                bits |= LoggerAgentFile::ROTATE_INIT;
            } else if (word == "time") {
                bits |= LoggerAgentFile::ROTATE_TIME;
            } else if (word == "size") {
                bits |= LoggerAgentFile::ROTATE_SIZE;
            }
        }
        LoggerAgentFile::setRotationScheme(bits);
    }
    TimeSpanFields period;
    // A period that cannot be read becomes a default TimeSpanFields, so every configure resets the
    // rotation period.
    if (conf.getTimeSpan(ConfigKeys::kLogRotationTime, period) != ConfReader::CONF_OK) period = TimeSpanFields();
    LoggerAgentFile::setRotationTime(TimeSpan(period));
    int32_t size = 0;
    conf.getInteger(ConfigKeys::kLogRotationSize, size);
    // Called on every configure, with size starting at 0 before the read.
    LoggerAgentFile::setRotationSize(size);
}

// Reads the channel's keys below "<channels key>.<name>."; each illegal value keeps the channel's
// current setting and is reported at debug level 1 with the value kept.
void LoggerBase::configureChannel(const SmartPointer<ChannelT>& channel) {
    ChannelT* target = channel.get();
    const SmartPointer<ConfReader> conf = configuration();
    if (target == nullptr || conf.isNull()) return;
    const std::string prefix = std::string(kChannelsKey) + "." + target->name + ".";

    std::string text;
    std::string key = prefix + "severity";
    if (conf->getString(key, text, true) == ConfReader::CONF_OK) {
        const int32_t severity = LogCommons::parseLevel(text);
        if (severity == LogCommons::SEVERITY_ILLEGAL) {
            debug(1, "Configuration path " + quoted(key) + ": Illegal log severity " + quoted(text) + ". Using " +
                         LogCommons::levelName(target->severity) + ".");
        } else {
            target->severity = severity;
        }
    }

    int32_t number = 0;
    key = prefix + "debug-level";
    if (conf->getInteger(key, number) == ConfReader::CONF_OK) {
        // Only 0 to 5 are accepted.
        if (!isDebugLevel(number)) {
            debug(1, "Configuration path " + quoted(key) + ": Illegal debug level " + quoted(longToString(number)) +
                         ". Using " + longToString(target->debugLevel) + ".");
        } else {
            target->debugLevel = number;
        }
    }

    key = prefix + "target";
    if (conf->getString(key, text, true) == ConfReader::CONF_OK) {
        // File targets are placed in the log directory, as in the constructor.
        const std::string full = withLogDirectory(text);
        SmartPointer<LoggerAgent> agent;
        // On failure the channel keeps its old agent, whose target the note names.
        if (!LoggerAgentFactory::createAgent(full, agent) || agent.isNull()) {
            debug(1, "Configuration path " + quoted(key) + ": Illegal target " + quoted(full) + ". Using " +
                         quoted(LoggerAgentFactory::agentTarget(target->agent)) + ".");
        } else {
            target->agent = agent;
        }
    }

    key = prefix + "buffer-size";
    if (conf->getInteger(key, number) == ConfReader::CONF_OK) {
        // Zero is accepted; only negative sizes are refused.
        if (number < 0) {
            debug(1, "Configuration path " + quoted(key) + ": Illegal buffer size " + quoted(longToString(number)) +
                         ". Using " + longToString(target->bufferSize) + ".");
        } else {
            target->bufferSize = number;
        }
    }
}

void LoggerBase::loadMessages() {
    // The same guard as configure, so catalogue loads never overlap a reconfiguration.
    Platform::MutexLock configuring(configureGuard_);
    debug(1, "Loading log messages...");
    const SmartPointer<ConfReader> conf = configuration();
    std::string directory;
    // Without a reader or a configuration directory the error goes out through the logger's own
    // unit and the catalogue stays.
    if (conf.isNull() || conf->getDirName(kConfigurationDirectoryKey, directory) != ConfReader::CONF_OK) {
        const SmartPointer<LoggerUnit> unit = ownUnit();
        if (!unit.isNull()) {
            unit->error(LoggerMessages::NO_CONFIGURATION_DIRECTORY, ParamStream().appendString(kConfigurationDirectoryKey));
        }
        return;
    }
    // Loaded aside and published whole; entries loaded before stay.
    auto fresh = std::make_shared<LogCommons>(*catalogue());
    const MessageLoadResult result = fresh->load(directory, "all");
    {
        Platform::MutexLock hold(stateGuard_);
        // Published before the result is checked: whatever the failed load did add is kept.
        catalogue_ = fresh;
    }
    if (!result.success) {
        const SmartPointer<LoggerUnit> unit = ownUnit();
        if (!unit.isNull()) unit->error(LoggerMessages::LOAD_FAILED, ParamStream().appendString(result.errorText));
        return;
    }
    if (result.loadedModules.empty()) debug(1, "No log messages were loaded.");
    // counts runs parallel to loadedModules.
    for (size_t i = 0; i < result.loadedModules.size(); ++i) {
        debug(2, "Loaded " + longToString(result.counts[i]) + " messages for module " +
                     quoted(result.loadedModules[i]) + ".");
    }
    for (const std::string& name : result.rejectedModules) {
        debug(2, "Messages for module " + quoted(name) + " were rejected.");
    }
}

bool LoggerBase::loadCatalogue(const std::string& directory) {
    Platform::MutexLock configuring(configureGuard_);
    // Unlike loadMessages, publishes only when the load succeeded and loaded at least one module;
    // otherwise the catalogue is left as it was.
    auto fresh = std::make_shared<LogCommons>(*catalogue());
    const MessageLoadResult result = fresh->load(directory, "all");
    if (!result.success || result.loadedModules.empty()) return false;
    // Taken while configureGuard_ is still held, the same order as in configure.
    Platform::MutexLock hold(stateGuard_);
    catalogue_ = fresh;
    return true;
}

// True when the record is to be dropped. The key holds the message id and the record's text, so
// the same message with other parameters is tracked on its own. A first sighting is archived until
// now plus the warning window (WARNING) or the error window (otherwise) and is logged; repeats
// before that instant are dropped and counted; the first one after it removes the entry and is
// logged again.
bool LoggerBase::suppress(const LogRecord& record) {
    enum class Outcome { Archived, Ignored, LoggedAgain };
    const std::string key =
        LogCommons::formatMessageId(record.sourceId, record.moduleId, record.messageNumber) + ":" + record.text;
    const DateTime now;
    Outcome outcome;
    int32_t count = 0;
    {
        Platform::MutexLock hold(suppressionGuard_);
        const auto found = suppression_.find(key);
        if (found == suppression_.end()) {
            // Expired entries are swept only when a new key arrives, which keeps the table from
            // holding stale keys.
            std::erase_if(suppression_, [&now](const auto& entry) { return !(entry.second.expiry > now); });
            SuppressionEntry entry;
            entry.expiry = now + (record.severity == LogCommons::WARNING ? warningWindow() : errorWindow());
            suppression_.emplace(key, entry);
            outcome = Outcome::Archived;
        } else if (found->second.expiry > now) {
            // The note shows the count before this repeat was added.
            count = found->second.count++;
            outcome = Outcome::Ignored;
        } else {
            count = found->second.count;
            // Removed, so the next sighting starts a fresh window.
            suppression_.erase(found);
            outcome = Outcome::LoggedAgain;
        }
    }
    // The notes come back into log on this thread: the guard is released.
    // Bookkeeping of each repeat is for debugging: at level 1 a flood of
    // repeats would cost a line each after all.
    switch (outcome) {
        case Outcome::Archived:
            debug(3, "Message " + key + " has been archived.");
            return false;
        case Outcome::Ignored:
            debug(3, "Message " + key + " has now been ignored " + longToString(count) + " times.");
            return true;
        case Outcome::LoggedAgain:
            debug(1, "Message " + key + " has been ignored " + longToString(count) +
                         " times, and will now be logged again.");
            return false;
    }
    return false;
}

// The outcome of finish: the parsed record, whether its message was found in the catalogue, and
// the fields when that message is structured.
struct LoggerBase::Finished {
    LogRecord record;
    bool found = false;
    bool structured = false;
    LogLine::Fields fields;
};

// False when the text cannot be parsed. Only coded warnings and errors not marked eachTime go
// through suppression; a dropped record returns true with dropped set.
bool LoggerBase::finish(const std::string& recordText, Finished& finished, bool& dropped) {
    LogRecord& record = finished.record;
    dropped = false;
    if (!LogCommons::recordFromText(recordText, record)) return false;
    const bool repeatable = record.isCoded() && !record.eachTime &&
                            (record.severity == LogCommons::WARNING || record.severity == LogCommons::ERROR);
    if (repeatable && suppress(record)) {
        dropped = true;
        return true;
    }
    if (record.isCoded()) {
        const std::shared_ptr<const LogCommons> messages = catalogue();
        std::string text;
        // When the message is not in the catalogue, the record's own text stays and found stays
        // false.
        if (messages && messages->lookup(record.moduleId, record.messageNumber, text)) {
            // Values of a structured message never break a line, whatever its format.
            finished.structured = LogLine::structured(text, record.text, finished.fields);
            if (finished.structured) {
                text = LogLine::fieldsText(finished.fields);
            } else {
                // Fills the record's parameter text into the catalogue text.
                LogCommons::substitute(text, record.text);
            }
            record.text = std::move(text);
            finished.found = true;
        }
    }
    return true;
}

bool LoggerBase::log(const std::string& recordText) { return logAll(std::span(&recordText, 1)); }

bool LoggerBase::logAll(std::span<const std::string> recordTexts) {
    // Taken once, so every line of a batch has one layout even if setLayout runs meanwhile.
    const LogLine layout = LogLine::current();
    std::vector<Finished> records;
    records.reserve(recordTexts.size());
    bool allRecords = true;
    for (const std::string& text : recordTexts) {
        Finished finished;
        bool dropped = false;
        // A text that fails to parse makes the result false, but the other records are still
        // offered.
        if (!finish(text, finished, dropped)) {
            allRecords = false;
        } else if (!dropped) {
            records.push_back(std::move(finished));
        }
    }
    if (records.empty()) return allRecords;
    const std::shared_ptr<const ChannelList> list = channels();
    // Null only after the destructor swapped the list out.
    if (!list) return allRecords;
    for (const SmartPointer<ChannelT>& channel : *list) {
        if (!channel.isNull()) offer(*channel, records, layout);
    }
    return allRecords;
}

// Coded records pass when their severity is at least the channel's; debug records pass when their
// level is at most the channel's, so a channel at debug level 2 skips a level-3 line. The lines
// that pass go to the agent in one writeAll.
void LoggerBase::offer(const ChannelT& channel, std::vector<Finished>& records, const LogLine& layout) {
    LoggerAgent* agent = channel.agent.get();
    std::vector<std::string> lines;
    for (Finished& finished : records) {
        LogRecord& record = finished.record;
        const bool passes =
            record.isCoded() ? record.severity >= channel.severity : record.debugLevel <= channel.debugLevel;
        if (!passes) continue;
        if (agent != nullptr) {
            try {
                // Agents with event form 0 get the current layout; others get the line of
                // formatLine.
                lines.push_back(agent->getEventForm() == 0
                                    ? layout.record(record, finished.found, finished.structured ? &finished.fields : nullptr)
                                    : LogCommons::formatLine(record, false, finished.found));
            } catch (TimeException& e) {
                // A record whose time cannot be formatted is left out of this channel's batch.
                e.addTrace(__FILE__, __LINE__);
                debug(1, e.getFullText());
            }
            continue;
        }
        // The logger's own records would report their own failure without end.
        if (record.moduleId == kModuleId) continue;
        const SmartPointer<LoggerUnit> unit = ownUnit();
        if (unit.isNull()) continue;
        unit->error(LoggerMessages::CHANNEL_WITHOUT_AGENT, ParamStream().appendString(channel.name));
        // The failed text is built only when debug level 1 is on.
        if (1 > LoggerUnit::getDebugLevel()) continue;
        const std::string severity = record.isCoded() ? LogCommons::levelName(record.severity) : std::string();
        unit->debug(1, "Failed to log: " + severity + DateTime().toLocalString(false, false) + " " +
                           LogCommons::formatMessageId(record.sourceId, record.moduleId, record.messageNumber) + " " +
                           record.text);
    }
    if (agent != nullptr && !lines.empty()) agent->writeAll(lines);
}

// The reader goes first, then the last note is written while the unit still exists, and only then
// is the unit taken out; after that debug writes nothing and useConfiguration ignores new readers.
void LoggerBase::terminate() {
    SmartPointer<ConfReader> conf;
    {
        Platform::MutexLock hold(stateGuard_);
        conf = configuration_;
        configuration_.release();
    }
    // The reader may log as it goes: outside the guard.
    conf.release();
    debug(1, "LoggerBase: Terminated.");
    SmartPointer<LoggerUnit> unit;
    {
        Platform::MutexLock hold(stateGuard_);
        unit = unit_;
        unit_.release();
    }
    unit.release();
}

}  // namespace Ulmaro
