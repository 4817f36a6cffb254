/*
 * Gives each kind of handle its own named HandleSlot, created on first use. The set calls store
 * into the slot, the get…Handle calls wait on it, the find calls peek without waiting, and the
 * release calls empty it. The waiting, the time-outs and the exceptions are all the slot's
 * behaviour; these functions only pick the slot and the type.
 */
#include "network/ProtocolRegistry.h"

#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerUnit.h"

namespace Ulmaro {

// The slots live for the whole process: threads left over from a core that
// is gone may still look at them while the process ends.
HandleSlot& ProtocolRegistry::loggerSlot() {
    static HandleSlot* slot = new HandleSlot("the protocol logger");
    return *slot;
}

HandleSlot& ProtocolRegistry::cronSlot() {
    static HandleSlot* slot = new HandleSlot("the cron");
    return *slot;
}

HandleSlot& ProtocolRegistry::confReaderSlot() {
    static HandleSlot* slot = new HandleSlot("the configuration reader");
    return *slot;
}

void ProtocolRegistry::setLogger(const SmartPointer<LoggerUnit>& logger) { loggerSlot().store(logger); }

// Asks the slot whether it holds a handle, without waiting, so the constructor can refuse at once.
bool ProtocolRegistry::hasLogger() { return loggerSlot().isValid(); }

// Waits until the logger slot is filled and returns a copy that keeps the unit alive while it is
// used.
SmartPointer<LoggerUnit> ProtocolRegistry::getLoggerHandle() { return loggerSlot().wait<LoggerUnit>(); }

SmartPointer<LoggerUnit> ProtocolRegistry::findLogger() { return loggerSlot().peek<LoggerUnit>(); }

void ProtocolRegistry::setConfReader(const SmartPointer<ConfReader>& reader) { confReaderSlot().store(reader); }

SmartPointer<ConfReader> ProtocolRegistry::getConfReaderHandle() { return confReaderSlot().wait<ConfReader>(); }

SmartPointer<ConfReader> ProtocolRegistry::findConfReader() { return confReaderSlot().peek<ConfReader>(); }

void ProtocolRegistry::setCron(const SmartPointer<Cron>& cron) { cronSlot().store(cron); }

SmartPointer<Cron> ProtocolRegistry::getCronHandle() { return cronSlot().wait<Cron>(); }

SmartPointer<Cron> ProtocolRegistry::findCron() { return cronSlot().peek<Cron>(); }

// After a release, the waits on this slot end at once until setCron stores a handle again.
void ProtocolRegistry::releaseCron() { cronSlot().release(); }

void ProtocolRegistry::releaseConfReader() { confReaderSlot().release(); }

void ProtocolRegistry::releaseLogger() { loggerSlot().release(); }

}  // namespace Ulmaro
