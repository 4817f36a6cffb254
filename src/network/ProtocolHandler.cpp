#include "network/ProtocolHandler.h"

#include "logger/ConfReader.h"
#include "logger/LoggerUnit.h"

namespace Ulmaro {

// The slots live for the whole process: threads left over from a core that
// is gone may still look at them while the process ends.
HandleSlot& ProtocolHandler::loggerSlot() {
    static HandleSlot* slot = new HandleSlot("the protocol logger");
    return *slot;
}

HandleSlot& ProtocolHandler::cronSlot() {
    static HandleSlot* slot = new HandleSlot("the cron");
    return *slot;
}

HandleSlot& ProtocolHandler::confReaderSlot() {
    static HandleSlot* slot = new HandleSlot("the configuration reader");
    return *slot;
}

void ProtocolHandler::setLogger(const SmartPointer<LoggerUnit>& logger) { loggerSlot().store(logger); }

bool ProtocolHandler::hasLogger() { return loggerSlot().isValid(); }

LoggerUnit* ProtocolHandler::getLogger() { return static_cast<LoggerUnit*>(loggerSlot().waitBox()->object()); }

SmartPointer<LoggerUnit> ProtocolHandler::getLoggerHandle() { return loggerSlot().wait<LoggerUnit>(); }

SmartPointer<LoggerUnit> ProtocolHandler::findLogger() { return loggerSlot().peek<LoggerUnit>(); }

void ProtocolHandler::setConfReader(const SmartPointer<ConfReader>& reader) { confReaderSlot().store(reader); }

ConfReader* ProtocolHandler::getConfReader() {
    return static_cast<ConfReader*>(confReaderSlot().waitBox()->object());
}

SmartPointer<ConfReader> ProtocolHandler::getConfReaderHandle() { return confReaderSlot().wait<ConfReader>(); }

SmartPointer<ConfReader> ProtocolHandler::findConfReader() { return confReaderSlot().peek<ConfReader>(); }

Cron* ProtocolHandler::getCron() { return static_cast<Cron*>(cronSlot().waitBox()->object()); }

void ProtocolHandler::releaseCron() { cronSlot().release(); }

void ProtocolHandler::releaseConfReader() { confReaderSlot().release(); }

void ProtocolHandler::releaseLogger() { loggerSlot().release(); }

}  // namespace Ulmaro
