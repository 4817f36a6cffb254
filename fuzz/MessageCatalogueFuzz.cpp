// Feeds arbitrary bytes, as a file of the message catalogue that an
// administrator may have edited, to the catalogue's loader, then puts
// parameters into every text it found and lays the log line out: loading
// never fails on what a file holds, a number's text is found whole, and
// the parameters never run past a text's placeholders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "logger/LogCommons.h"
#include "logger/LogRecord.h"
#include "logger/ParamStream.h"

namespace fs = std::filesystem;

namespace {

struct Setting {
    Setting() {
        directory = UlmaroFuzz::scratchDirectory() + "/";
        fs::create_directories(directory + "LogMessages");
        file = directory + "LogMessages/server.mess";
        // Parameters of every kind, one of them with placeholders of its own.
        parameters = Ulmaro::ParamStream()
                         .appendString("text %s %i %%")
                         .appendInt(-7)
                         .appendUnsigned(4000000000u)
                         .appendString("")
                         .getText();
    }

    std::string directory;
    std::string file;
    std::string parameters;
};

size_t countOf(const std::string& text, char c) {
    size_t count = 0;
    for (const char each : text) count += each == c ? 1 : 0;
    return count;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    UlmaroFuzz::writeInput(s.file, data, size);
    Ulmaro::LogCommons catalogue;
    const Ulmaro::MessageLoadResult loaded = catalogue.load(s.directory, "all");
    if (!loaded.success || loaded.loadedModules.size() != 1 || loaded.counts.size() != 1) std::abort();
    // No more messages than lines.
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (static_cast<size_t>(loaded.counts[0]) > countOf(text, '\n') + countOf(text, '\r') + 1) std::abort();

    Ulmaro::LogRecord record;
    record.kind = Ulmaro::LogRecord::KIND_CODED;
    record.sourceId = 27;
    record.moduleId = Ulmaro::LogCommons::MODULE_SERVER;
    for (int32_t number = -1; number < 130; ++number) {
        std::string message;
        if (!catalogue.lookup(Ulmaro::LogCommons::MODULE_SERVER, number, message)) continue;
        if (message.size() > size) std::abort();
        const size_t placeholders = countOf(message, '%');
        Ulmaro::LogCommons::substitute(message, s.parameters);
        // Each placeholder takes one parameter at most, whole.
        if (message.size() > placeholders * (s.parameters.size() + 8) + size) std::abort();
        record.messageNumber = number;
        record.text = message;
        for (const bool fileForm : {true, false}) {
            if (Ulmaro::LogCommons::formatLine(record, fileForm, true).empty()) std::abort();
        }
    }
    return 0;
}
