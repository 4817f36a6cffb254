// Feeds arbitrary bytes, as a server.conf, to the logging configuration:
// the time and line format, the global severity and debug level, the
// channels (severity, debug level, target, buffer size), the rotation
// scheme, period and size, and the message catalogue's directory; then logs
// records of every severity and debug level through what it made. The file
// system is confined to the fuzzing run's directory (a target naming another
// path is refused there) and the system's event log is a sink that drops
// every event. However the entries read, configuring never crashes or hangs,
// every channel has a name and an agent, names are not repeated, and no
// descriptor is left open once the logger has ended.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "logger/ChannelT.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"
#include "logger/LogMessengerDirect.h"
#include "logger/LogSettings.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "platform/EventSink.h"

namespace {

class DroppingEventSink : public Ulmaro::Platform::EventSink {
public:
    bool report(Ulmaro::Platform::EventType, const std::string&) override { return true; }
};

struct Setting {
    Setting() : files(UlmaroFuzz::scratchDirectory()) {
        Ulmaro::Platform::installFileSystem(&files);
        Ulmaro::Platform::installEventSink(&events);
        const std::string tree = UlmaroFuzz::scratchDirectory();
        install = tree + "/install/";
        std::filesystem::create_directories(install + "Log");
        std::filesystem::create_directories(tree + "/registry");
        ::setenv("ULMARO_REGISTRY", (tree + "/registry").c_str(), 1);
        ::setenv("InstallDir", install.c_str(), 1);
        settings = Ulmaro::LogSettings::process().values();
    }

    UlmaroFuzz::ConfinedFileSystem files;
    DroppingEventSink events;
    std::string install;
    // The process-wide settings as they were, put back after each input.
    Ulmaro::LogSettings::Values settings;
};


void checkChannels(const Ulmaro::LoggerBase& base) {
    std::set<std::string> names;
    for (const auto& channel : base.getChannels()) {
        if (channel.isNull() || channel->name.empty() || channel->agent.isNull()) std::abort();
        if (!names.insert(channel->name).second) std::abort();
    }
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    const int before = UlmaroFuzz::lowestFreeDescriptor();
    {
        const Ulmaro::SmartPointer<Ulmaro::LogMessengerDirect> messenger(new Ulmaro::LogMessengerDirect());
        const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre(new Ulmaro::LoggerCentre(27, messenger));
        const Ulmaro::SmartPointer<Ulmaro::ConfReader> reader(new Ulmaro::ConfReader(centre));
        if (reader->buildTreeFromText("server.conf", std::string(reinterpret_cast<const char*>(data), size))) {
            const Ulmaro::SmartPointer<Ulmaro::LoggerBase> base(new Ulmaro::LoggerBase(centre, reader));
            messenger->setLoggerBase(base);
            base->configure();
            checkChannels(*base);
            base->loadMessages();
            Ulmaro::LoggerUnit unit(centre, Ulmaro::LogCommons::MODULE_SERVER);
            for (int32_t level = 0; level <= 5; ++level) unit.debug(level, "debug line " + std::to_string(level));
            const Ulmaro::ParamStream parameters = Ulmaro::ParamStream().appendString("fuzz").appendInt(static_cast<int32_t>(size));
            for (int32_t number = 1; number <= 3; ++number) {
                unit.notice(number, parameters);
                unit.warning(number, parameters);
                unit.error(number, parameters);
            }
            // A second pass, as a reload configures the same logger again.
            base->configure();
            checkChannels(*base);
            base->terminate();
            messenger->setLoggerBase(Ulmaro::SmartPointer<Ulmaro::LoggerBase>());
        }
    }
    Ulmaro::LogSettings::process().restore(s.settings);
    UlmaroFuzz::clearDirectory(s.install + "Log");
    if (UlmaroFuzz::lowestFreeDescriptor() != before) std::abort();
    return 0;
}
