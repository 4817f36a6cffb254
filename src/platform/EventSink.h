#pragma once

#include <string>

namespace Ulmaro::Platform {

// The kinds of event the system's event log knows.
enum class EventType { Information, Warning, Error };

// The system's event log: syslog(3), identity "UlmaroServer", facility daemon.
// Tests install their own sink.
class EventSink {
public:
    virtual ~EventSink() = default;

    // Reports one event; true when it was handed to the log.
    virtual bool report(EventType type, const std::string& text) = 0;
};

// The text as one line, as syslog gets it: each run of control characters
// (line ends, tabs, NUL) becomes one blank, and blanks at either end go.
std::string oneLine(const std::string& text);

// syslog(3), one line per report (oneLine). Opened once per process; the text
// always travels as an argument of "%s", never as the format.
class SyslogEventSink : public EventSink {
public:
    bool report(EventType type, const std::string& text) override;
};

// The sink in use: syslog unless a test installed another one.
EventSink& currentEventSink();
// Installs a sink (tests); nullptr restores syslog. Returns the one installed
// before (nullptr: syslog). The caller keeps ownership and must restore before
// the sink goes away.
EventSink* installEventSink(EventSink* replacement);

}  // namespace Ulmaro::Platform
