/*
 * Records every event reported through the platform's event sink while an instance lives. The
 * constructor installs the instance and keeps the sink it displaced, and the destructor reinstalls
 * that sink, so instances must end in reverse order of creation. report and events share one
 * mutex, so reports may come from any thread while a test reads copies.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/EventSink.h"

namespace UlmaroTest {

// An event log for tests: keeps every report instead of sending it to
// syslog. Installed for its lifetime.
class RecordingEventSink : public Ulmaro::Platform::EventSink {
public:
    struct Event {
        Ulmaro::Platform::EventType type;
        std::string text;
    };

    RecordingEventSink() : previous_(Ulmaro::Platform::installEventSink(this)) {}
    ~RecordingEventSink() override { Ulmaro::Platform::installEventSink(previous_); }
    RecordingEventSink(const RecordingEventSink&) = delete;
    RecordingEventSink& operator=(const RecordingEventSink&) = delete;

    bool report(Ulmaro::Platform::EventType type, const std::string& text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back({type, text});
        return true;
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }

private:
    Ulmaro::Platform::EventSink* const previous_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace UlmaroTest
