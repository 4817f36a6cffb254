#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SmartPointer.h"
#include "cron/JobDefinitions.h"
#include "logger/LoggerUnit.h"

namespace Ulmaro {

class ConfReader;

// Reads the job-definitions file that the configuration names under "jobs"
// (plain or gzip) and adds its definitions to a store, reporting through the
// cron's logging unit (module 5). Never throws. One loader may serve one
// thread at a time; the store is shared safely.
class JobDefinitionLoader {
public:
    static constexpr int32_t kModuleId = 5;
    // The most a file may hold once inflated; hand-written definitions are
    // kilobytes.
    static constexpr size_t kMaxContentBytes = 16 * 1024 * 1024;
    // An empty unit logs nothing.
    explicit JobDefinitionLoader(const SmartPointer<LoggerUnit>& unit,
                                 JobDefinitions& store = JobDefinitions::instance());
    JobDefinitionLoader(const JobDefinitionLoader&) = delete;
    JobDefinitionLoader& operator=(const JobDefinitionLoader&) = delete;

    // Reads, parses and stores the file named by "jobs". True when the whole
    // file was read and parsed.
    bool configure(const ConfReader& reader);
    // Parses the text and stores what it defines (names already stored keep
    // their definitions). False when the parse stopped at an error; the
    // definitions closed before it are stored all the same.
    bool parse(const std::string& text, const std::string& fileName);

    // The whole content of a plain or gzip file; throws FileException when
    // it cannot be read or holds more than kMaxContentBytes.
    static void readContent(const std::string& fileName, std::string& content);

private:
    // The whole content of the file; false (and logged) when it cannot be read.
    bool readFile(const std::string& fileName, std::string& content);

    SmartPointer<LoggerUnit> unit_;
    JobDefinitions& store_;
};

}  // namespace Ulmaro
