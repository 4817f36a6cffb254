#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "common/TimeSpan.h"
#include "logger/ChannelT.h"
#include "logger/LogLine.h"
#include "logger/SuppressionEntry.h"
#include "platform/Mutex.h"

namespace Ulmaro {

class ConfReader;
class LogCommons;
class LoggerCentre;
class LoggerUnit;
struct LogRecord;

// The receiving end of the logging chain: reads each record text, drops a
// coded WARNING repeated with the same parameters within a day and a coded
// ERROR within six hours (not one logged to be told each time), takes coded texts from the message catalogue and
// offers the line to every channel's agent in list order.
//
// Logging runs on every thread while a reconfiguration may run on another:
// the channel list and the catalogue are published whole and each record
// works on the ones published when it arrived; the suppression table is
// guarded, and no lock is held while an agent writes or a note is logged
// (those come back into log on the same thread).
class LoggerBase {
public:
    static constexpr int32_t kModuleId = 2;

    // Reads the start-up resources and makes the channels "default" (errors
    // to the event log) and "debug" (a debug file).
    LoggerBase(const SmartPointer<LoggerCentre>& centre, const SmartPointer<ConfReader>& configuration);
    virtual ~LoggerBase();
    LoggerBase(const LoggerBase&) = delete;
    LoggerBase& operator=(const LoggerBase&) = delete;

    // Applies the configuration keys below "log.". Configured channels are
    // added or changed, never removed; the start-up channel "debug" is
    // dropped once channels are configured and none of them is named "debug".
    void configure();
    // The reader of the configuration in force from now on (a new one per
    // configuration, never rebuilt in place); configure reads it.
    void useConfiguration(const SmartPointer<ConfReader>& configuration);
    // Applies the four keys below "log.channels." + name to a channel that is
    // not in the list yet.
    void configureChannel(const SmartPointer<ChannelT>& channel);
    void loadMessages();
    // Loads the catalogue of a directory (its LogMessages/) over the one
    // held, telling nothing: for the messages of a start before the
    // configuration names the directory. True when a module was loaded.
    bool loadCatalogue(const std::string& directory);
    // True when the text was a record, whether or not a channel wrote it.
    bool log(const std::string& recordText);
    // The records in their order, each agent's lines handed over together
    // (a file writes them in one write); true when all were records.
    bool logAll(std::span<const std::string> recordTexts);
    // Releases the configuration reader and the own unit, which also ends the
    // circle logger base -> unit -> centre -> messenger -> logger base.
    void terminate();

    // The channels as published now.
    std::vector<SmartPointer<ChannelT>> getChannels() const;

    // Where a target "file:///NAME" writes: the log directory and NAME; the
    // target itself when it is no file target.
    static std::string targetPath(const std::string& target);

    // Sets the process's line format and clock from the texts of log.format
    // and log.time (any letter case, blanks around ignored); false when the
    // format is none of the three (the format is then left as it is).
    static bool setLayout(const std::string& format, const std::string& time);

    static TimeSpan warningWindow() { return TimeSpan(1, 0, 0, 0); }
    static TimeSpan errorWindow() { return TimeSpan(0, 6, 0, 0); }

private:
    using ChannelList = std::vector<SmartPointer<ChannelT>>;

    std::shared_ptr<const ChannelList> channels() const;
    std::shared_ptr<const LogCommons> catalogue() const;
    SmartPointer<LoggerUnit> ownUnit() const;
    SmartPointer<ConfReader> configuration() const;
    void debug(int32_t level, const std::string& text) const;

    // A record read and its catalogue text put in, on its way to the channels.
    struct Finished;
    // False for a text that is no record; dropped set for a repeat to drop.
    bool finish(const std::string& recordText, Finished& finished, bool& dropped);
    // True when the record is a repeat to drop.
    bool suppress(const LogRecord& record);
    // The records that pass the channel, as its agent writes them.
    void offer(const ChannelT& channel, std::vector<Finished>& records, const LogLine& layout);
    void configureRotation(const ConfReader& conf);

    // Guards the handles below, which are swapped or copied under it.
    mutable Platform::Mutex stateGuard_;
    std::shared_ptr<const ChannelList> channels_ GUARDED_BY(stateGuard_);
    std::shared_ptr<const LogCommons> catalogue_ GUARDED_BY(stateGuard_);
    SmartPointer<LoggerUnit> unit_ GUARDED_BY(stateGuard_);
    SmartPointer<ConfReader> configuration_ GUARDED_BY(stateGuard_);

    // One configuration or catalogue load at a time; guards no member.
    Platform::Mutex configureGuard_;

    Platform::Mutex suppressionGuard_;  // guards suppression_
    std::map<std::string, SuppressionEntry> suppression_ GUARDED_BY(suppressionGuard_);
};

}  // namespace Ulmaro
