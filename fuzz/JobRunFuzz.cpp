// Feeds arbitrary bytes, as a job-definitions file, to the parser and runs
// every definition it closed through the job interpreter, as the cron's
// executor does: variables, getconf, if, run (nested to its bound),
// monopolize, readdir, deletefiles and sendfiles over a tree of a few
// files, the launchers (their programs missing). The file system is
// confined to the fuzzing run's directory, so a definition that names
// another path is refused there; no upstream server is configured, so
// sendfiles ends at its sender. Every run ends with 0 or -1, never crashes,
// hangs or overflows the stack, and leaves no descriptor open.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FuzzCore.h"
#include "FuzzSupport.h"
#include "common/MonopolyRegistry.h"
#include "platform/ThreadId.h"
#include "cron/Cron.h"
#include "cron/CronJob.h"
#include "cron/JobDefinitionParser.h"
#include "cron/JobDefinitions.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "server/Core.h"
#include "server/ServerFunctions.h"

namespace fs = std::filesystem;

namespace {

// How many definitions of one input run: each may run others in turn.
constexpr size_t kMostRuns = 8;

std::string entry(const std::string& name, const std::string& type, const std::string& value,
                  const std::string& children = "") {
    return name + "(" + type + ") = \"" + value + "\" {\n" + children + "}\n";
}

struct Setting {
    Setting() : files(UlmaroFuzz::scratchDirectory()) {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installFileSystem(&files);
        tree = UlmaroFuzz::scratchDirectory();
        for (const char* name : {"conf", "temp", "bin", "registry", "data"}) fs::create_directories(tree + "/" + name);
        ::setenv("ULMARO_REGISTRY", (tree + "/registry").c_str(), 1);
        const UlmaroFuzz::QuietLogging& quiet = UlmaroFuzz::quietLogging(0);
        std::string directories;
        for (const char* name : {"conf", "temp", "bin"}) directories += entry(name, "DirName", tree + "/" + name);
        // Keys for getconf of every kind, and a directory for readdir and deletefiles.
        const std::string text =
            entry("Ulmaro", "", "", entry("directories", "", "", directories)) +
            entry("test", "", "",
                  entry("flag", "Bool", "true") + entry("real", "Real", "2.5") + entry("int", "Integer", "42") +
                      entry("text", "String", "  Some Text ") + entry("dir", "DirName", tree + "/data") +
                      entry("keyname", "String", "test.int") + entry("pattern", "String", tree + "/data/*.dat"));
        core = UlmaroFuzz::quietCore(tree + "/conf/server.conf", text, quiet,
                                     [&quiet](const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader,
                                            Ulmaro::Cron::JobFunctions functions) {
                                         return Ulmaro::SmartPointer<Ulmaro::Cron>(
                                             new Ulmaro::Cron(quiet.centre, reader, std::move(functions)));
                                     });
        Ulmaro::ServerFunctions::initialize(*core);
        unit = Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(quiet.centre, 5));
    }

    UlmaroFuzz::InstantClock clock;
    UlmaroFuzz::ConfinedFileSystem files;
    std::string tree;
    std::shared_ptr<Ulmaro::Core> core;
    Ulmaro::SmartPointer<Ulmaro::LoggerUnit> unit;
};


// A few files for readdir, sendfiles and deletefiles to find, as each input finds them.
void layData(const Setting& s) {
    UlmaroFuzz::clearDirectory(s.tree + "/data");
    for (const char* name : {"a.dat", "b.dat", "c.txt"}) std::ofstream(s.tree + "/data/" + name) << name;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    // Inputs of odd length also build every debug text.
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);
    const int before = UlmaroFuzz::lowestFreeDescriptor();
    layData(s);

    Ulmaro::JobDefinitions& store = Ulmaro::JobDefinitions::instance();
    store.clearForTests();
    Ulmaro::JobDefinitionParser parser(s.unit);
    Ulmaro::JobDefinitionParser::Result result =
        parser.parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz.jobs");
    std::vector<std::string> names;
    for (Ulmaro::CronJob& definition : result.definitions) {
        if (names.size() < kMostRuns) names.push_back(definition.getName());
        store.add(std::move(definition));
    }
    for (const std::string& name : names) {
        const Ulmaro::CronJob* definition = store.find(name);
        if (definition == nullptr) std::abort();
        const int32_t code = Ulmaro::ServerFunctions::executeJob(s.core, definition->getJobData());
        if (code != 0 && code != -1) std::abort();
        // What a job's thread frees as it ends: this thread goes on to the next run.
        Ulmaro::MonopolyRegistry::instance().releaseThread(Ulmaro::Platform::currentThreadId());
    }
    store.clearForTests();
    if (UlmaroFuzz::lowestFreeDescriptor() != before) std::abort();
    return 0;
}
