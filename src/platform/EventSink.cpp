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
        default: return LOG_ERR;
    }
}

}  // namespace

bool SyslogEventSink::report(EventType type, const std::string& text) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog(kIdentity, LOG_PID, LOG_DAEMON); });
    // The text carries peer-supplied bytes: it must never be the format.
    ::syslog(priorityOf(type), "%s", text.c_str());
    return true;
}

using EventSinkService = ReplaceableService<EventSink, SyslogEventSink>;

EventSink& currentEventSink() { return EventSinkService::current(); }

EventSink* installEventSink(EventSink* replacement) { return EventSinkService::install(replacement); }

}  // namespace Ulmaro::Platform
