/*
 * Loads job definitions in three steps: configure finds the file named under the jobs entry,
 * readFile turns any failure of readContent into a logged false, and parse moves each definition
 * the parser returns into the store. readContent reads fixed blocks until end of file, because a
 * compressed file's size gives no bound.
 */
#include "cron/JobDefinitionLoader.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "cron/JobDefinitionParser.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/CronMessages.h"

namespace Ulmaro {

namespace {

constexpr int64_t kReadBlock = 64 * 1024;

}  // namespace

JobDefinitionLoader::JobDefinitionLoader(const SmartPointer<LoggerUnit>& unit, JobDefinitions& store)
    : unit_(unit), store_(store) {}

bool JobDefinitionLoader::configure(const ConfReader& reader) {
    LoggerUnit* log = unit_.get();
    if (log != nullptr) log->debug(3, "Cron: Now configuring job definitions...");
    std::string fileName;
    if (reader.getFileName(ConfigKeys::kJobs, fileName) != ConfReader::CONF_OK) {
        // What the entry holds when it is a file name in a form not usable.
        std::string value;
        // The raw FileName value is fetched only so the warning can quote it.
        reader.getValue(ConfigKeys::kJobs, "FileName", value);
        if (log != nullptr) log->warning(CronMessages::ENTRY_MISSING, ParamStream().appendString(value));
        return false;
    }
    std::string content;
    if (!readFile(fileName, content)) return false;
    if (!parse(content, fileName)) {
        // Only parse errors are logged here; read errors were already logged inside readFile.
        if (log != nullptr) log->critical(CronMessages::PARSE_STOPPED);
        return false;
    }
    if (log != nullptr) log->debug(3, "Cron: Finished configuring job definitions.");
    return true;
}

void JobDefinitionLoader::readContent(const std::string& fileName, std::string& content) {
    SmartPointer<FileBase> file = FileFactory::getFile(fileName);
    file->open(FileBase::ACCESS_READ);
    // A gzip file's size on disk says nothing of its content: read to the end.
    std::unique_ptr<char[]> block(new char[kReadBlock]);
    while (!file->isEof()) {
        const int64_t got = file->read(block.get(), kReadBlock);
        // A zero or negative count ends the loop before end of file, keeping what was read so far.
        if (got <= 0) break;
        // A gzip file of a few kilobytes may inflate to gigabytes.
        if (content.size() + static_cast<size_t>(got) > kMaxContentBytes) {
            file->close();
            ULMARO_THROW(FileException, FileException::FL_READ,
                         fileName + ": more than " + std::to_string(kMaxContentBytes) + " bytes of definitions");
        }
        content.append(block.get(), static_cast<size_t>(got));
    }
    file->close();
}

bool JobDefinitionLoader::readFile(const std::string& fileName, std::string& content) {
    LoggerUnit* log = unit_.get();
    try {
        readContent(fileName, content);
        return true;
    } catch (FileException& e) {
        // Records this catch site in the trace before the full text is logged at debug level 1.
        e.addTrace(__FILE__, __LINE__);
        if (log != nullptr) {
            log->error(CronMessages::CANNOT_READ, ParamStream().appendString(fileName).appendString(e.getCodeText()));
            log->debug(1, "Cron: " + e.getFullText());
        }
    } catch (const std::exception&) {
        // Memory, say: the file layer throws nothing else.
        if (log != nullptr) {
            log->error(CronMessages::CANNOT_READ, ParamStream().appendString(fileName).appendString("Unknown"));
        }
    }
    return false;
}

bool JobDefinitionLoader::parse(const std::string& text, const std::string& fileName) {
    JobDefinitionParser parser(unit_);
    JobDefinitionParser::Result result = parser.parse(text, fileName);
    // Every definition closed before an error is stored, even when complete is false.
    for (CronJob& definition : result.definitions) store_.add(std::move(definition));
    return result.complete;
}

}  // namespace Ulmaro
