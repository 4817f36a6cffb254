// A Core of a fuzz target: its configuration from a text, every log unit
// quiet, its settings applied. Single-threaded use while a target sets up.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerUnit.h"
#include "server/Core.h"

namespace UlmaroFuzz {

// The reader it was built from, for a cron the target adds.
inline std::shared_ptr<Ulmaro::Core> quietCore(const std::string& confPath, const std::string& text,
                                               const QuietLogging& quiet,
                                               Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader) {
    reader = Ulmaro::SmartPointer<Ulmaro::ConfReader>(new Ulmaro::ConfReader(quiet.centre));
    if (!reader->buildTreeFromText(confPath, text)) std::abort();
    auto core = std::make_shared<Ulmaro::Core>();
    core->setLoggingChain(quiet.centre, reader, Ulmaro::SmartPointer<Ulmaro::LoggerBase>());
    core->setServerUnits(Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(quiet.centre, 31)),
                         Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(quiet.centre, 7)));
    core->setProtocolUnit(quiet.log.unit());
    std::string error;
    core->applySettings(error);
    if (!error.empty()) std::abort();
    return core;
}

}  // namespace UlmaroFuzz
