// Feeds arbitrary bytes, as the job-definitions file that "jobs" names, to
// its loading as the cron does it: the file read (plain, or gzip by its
// first bytes), parsed and its definitions stored. The first byte chooses
// whether the harness writes the rest gzip-compressed; without it the rest
// is the file as it lies (and may be gzip already). Loading never crashes or
// hangs; what it stores is exactly what the parser makes of the file's
// content: each name once, the first definition of a name kept.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "common/SmartPointer.h"
#include "cron/JobDefinitionLoader.h"
#include "cron/JobDefinitionParser.h"
#include "cron/JobDefinitions.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"

namespace {

struct Setting {
    Setting() {
        Ulmaro::Platform::installFileSystem(&files);
        path = UlmaroFuzz::scratchDirectory() + "/server.jobs";
        Ulmaro::ConfReader& reader = UlmaroFuzz::quietReader();
        if (!reader.buildTreeFromText("server.conf", "jobs(FileName) = \"" + path + "\" {\n}\n")) std::abort();
    }

    UlmaroFuzz::UnsyncedFileSystem files;
    std::string path;
    const Ulmaro::SmartPointer<Ulmaro::LoggerUnit> unit{
        new Ulmaro::LoggerUnit(UlmaroFuzz::quietLogging(0).centre, Ulmaro::LogCommons::MODULE_CRON)};
    Ulmaro::JobDefinitions store;
};

// The text as a gzip file holds it.
std::string gzipped(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool compress = (data[0] & 1) != 0;
    const std::string file = compress ? gzipped(text) : text;
    UlmaroFuzz::writeInput(s.path, reinterpret_cast<const uint8_t*>(file.data()), file.size());

    s.store.clearForTests();
    Ulmaro::JobDefinitionLoader loader(s.unit, s.store);
    const bool loaded = loader.configure(UlmaroFuzz::quietReader());
    // A file the harness compressed reads back as the text; a plain one is the text.
    if (compress || text.compare(0, 2, "\x1f\x8b") != 0) {
        Ulmaro::JobDefinitionParser parser(s.unit);
        const Ulmaro::JobDefinitionParser::Result expected = parser.parse(text, s.path);
        if (loaded != expected.complete) std::abort();
        std::set<std::string> names;
        for (const Ulmaro::CronJob& job : expected.definitions) {
            if (names.insert(job.getName()).second && s.store.find(job.getName()) == nullptr) std::abort();
        }
        if (s.store.size() != names.size()) std::abort();
    }
    return 0;
}
