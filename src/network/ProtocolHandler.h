#pragma once

#include <type_traits>

#include "common/SmartPointer.h"
#include "network/HandleSlot.h"

namespace Ulmaro {

class ConfReader;
class Cron;
class LoggerUnit;

// The protocol side's registry of process-wide objects: the protocol logging
// handle (module 3), the cron and the configuration reader, reached from
// sockets, conversations, handlers and job functions without being passed in.
//
// The raw accessors wait in 100 ms steps until their handle is set, as
// callers expect; the handle accessors wait the same way and return a copy
// that keeps the object alive while it is used (for code that may run while
// a core shuts down). No wait lasts for ever: once a handle has been released
// (until it is set again), and on a worker thread asked to stop, a wait ends
// with ProtocolException PR_MISSING_LOGGER.
class ProtocolHandler {
public:
    static void setLogger(const SmartPointer<LoggerUnit>& logger);
    // Never waits.
    static bool hasLogger();
    static LoggerUnit* getLogger();
    static SmartPointer<LoggerUnit> getLoggerHandle();
    // The handle when set, else an empty one; never waits.
    static SmartPointer<LoggerUnit> findLogger();

    static void setConfReader(const SmartPointer<ConfReader>& reader);
    static ConfReader* getConfReader();
    static SmartPointer<ConfReader> getConfReaderHandle();
    static SmartPointer<ConfReader> findConfReader();

    // The cron's class is only declared here; its handles are made and
    // copied where it is complete.
    template <class C>
    static void setCron(const SmartPointer<C>& cron) {
        static_assert(std::is_same_v<C, Cron>, "the cron is stored as SmartPointer<Cron>");
        cronSlot().store(cron);
    }
    static Cron* getCron();
    template <class C = Cron>
    static SmartPointer<C> getCronHandle() {
        return cronSlot().wait<C>();
    }

    // Each lets go of its handle; from then on its waits end at once until
    // it is set again.
    static void releaseCron();
    static void releaseConfReader();
    static void releaseLogger();

private:
    static HandleSlot& loggerSlot();
    static HandleSlot& cronSlot();
    static HandleSlot& confReaderSlot();
};

}  // namespace Ulmaro
