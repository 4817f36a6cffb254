/*
 * Sends program events to syslog through a sink that tests can swap out. report flattens the text
 * with oneLine and maps the event type to a syslog priority. It opens the log connection on first
 * use. currentEventSink and installEventSink hand out and replace the sink through
 * ReplaceableService.
 */
#include "platform/EventSink.h"

#include <mutex>
#include <syslog.h>

#include "platform/ReplaceableService.h"

namespace Ulmaro::Platform {

namespace {

constexpr const char* kIdentity = "UlmaroServer";

int priorityOf(EventType type) {
    switch (type) {
        case EventType::Information: return LOG_NOTICE;
        case EventType::Warning: return LOG_WARNING;
        // Error and any value not named above report as LOG_ERR.
        default: return LOG_ERR;
    }
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

std::string oneLine(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isControl(text[i])) {
            line += text[i];
        } else if (i == 0 || !isControl(text[i - 1])) {
            line += ' ';
        }
    }
    const size_t first = line.find_first_not_of(' ');
    // Text made only of control characters and blanks becomes empty.
    if (first == std::string::npos) return std::string();
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

bool SyslogEventSink::report(EventType type, const std::string& text) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog(kIdentity, LOG_PID, LOG_DAEMON); });
    // The text carries peer-supplied bytes: it must never be the format.
    ::syslog(priorityOf(type), "%s", oneLine(text).c_str());
    return true;
}

using EventSinkService = ReplaceableService<EventSink, SyslogEventSink>;

EventSink& currentEventSink() { return EventSinkService::current(); }

EventSink* installEventSink(EventSink* replacement) { return EventSinkService::install(replacement); }

}  // namespace Ulmaro::Platform
