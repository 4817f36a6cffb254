#pragma once

#include "common/SmartPointer.h"
#include "network/HandleSlot.h"

namespace Ulmaro {

class ConfReader;
class Cron;
class LoggerUnit;

// The protocol side's registry of process-wide objects: the protocol logging
// handle (module 3), the cron and the configuration reader, reached from
// sockets, conversations, handlers and job functions without being passed in.
// Callers reach it as ProtocolHandler's.
//
// The waiting accessors wait in 100 ms steps until their handle is set and
// return a copy that keeps the object alive while it is used: a connection
// or job thread may outlive the core that set it. No wait lasts for ever:
// once a handle has been released (until it is set again), and on a worker
// thread asked to stop, a wait ends with ProtocolException
// PR_MISSING_LOGGER. Every member may be used from any thread.
class ProtocolRegistry {
public:
    static void setLogger(const SmartPointer<LoggerUnit>& logger);
    // Never waits.
    static bool hasLogger();
    static SmartPointer<LoggerUnit> getLoggerHandle();
    // The handle when set, else an empty one; never waits.
    static SmartPointer<LoggerUnit> findLogger();

    static void setConfReader(const SmartPointer<ConfReader>& reader);
    static SmartPointer<ConfReader> getConfReaderHandle();
    static SmartPointer<ConfReader> findConfReader();

    // Callers of the handle accessors include cron/Cron.h.
    static void setCron(const SmartPointer<Cron>& cron);
    static SmartPointer<Cron> getCronHandle();
    static SmartPointer<Cron> findCron();

    // Each lets go of its handle; from then on its waits end at once until
    // it is set again.
    static void releaseCron();
    static void releaseConfReader();
    static void releaseLogger();

protected:
    ProtocolRegistry() = default;
    ~ProtocolRegistry() = default;

private:
    static HandleSlot& loggerSlot();
    static HandleSlot& cronSlot();
    static HandleSlot& confReaderSlot();
};

}  // namespace Ulmaro
