// A Core of a fuzz target: its configuration from a text, every log unit
// quiet, its settings applied. Single-threaded use while a target sets up.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "cron/Cron.h"
#include "logger/LoggerUnit.h"
#include "server/Core.h"
#include "server/ServerFunctions.h"

namespace UlmaroFuzz {

// Makes a core's cron over the core's reader; the core's job functions reach it weakly.
using CronMaker = std::function<Ulmaro::SmartPointer<Ulmaro::Cron>(const Ulmaro::SmartPointer<Ulmaro::ConfReader>&,
                                                                   Ulmaro::Cron::JobFunctions)>;

// makeCron: the core's cron (none when empty).
inline std::shared_ptr<Ulmaro::Core> quietCore(const std::string& confPath, const std::string& text,
                                               const QuietLogging& quiet, CronMaker makeCron = nullptr) {
    const Ulmaro::SmartPointer<Ulmaro::ConfReader> reader(new Ulmaro::ConfReader(quiet.centre));
    if (!reader->buildTreeFromText(confPath, text)) std::abort();
    Ulmaro::Core::Parts parts;
    parts.centre = quiet.centre;
    parts.configuration = reader;
    parts.serverUnit = Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(quiet.centre, 31));
    parts.execInfoUnit = Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(quiet.centre, 7));
    parts.protocolUnit = quiet.log.unit();
    if (makeCron) {
        parts.makeCron = [reader, makeCron](const std::weak_ptr<Ulmaro::Core>& core) {
            return makeCron(reader, Ulmaro::ServerFunctions::jobFunctions(core));
        };
    }
    auto core = Ulmaro::Core::make(std::move(parts));
    std::string error;
    core->applySettings(error);
    if (!error.empty()) std::abort();
    return core;
}

}  // namespace UlmaroFuzz
