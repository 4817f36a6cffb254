/*
 * Reads a configuration file once and checks those same bytes. read takes the file's whole text,
 * then builds the reader's tree from it, reads the job definitions from that reader and checks
 * tree and jobs together. A file that cannot be read gives an object with a single finding, empty
 * text and no further steps.
 */
#include "server/CheckedConfiguration.h"

#include <exception>

#include "common/Exception.h"
#include "common/FileException.h"
#include "common/FilePlain.h"
#include "common/SmartPointer.h"
#include "logger/LoggerCentre.h"

namespace Ulmaro {

CheckedConfiguration::CheckedConfiguration() : reader_(SmartPointer<LoggerCentre>()) {}

std::shared_ptr<const CheckedConfiguration> CheckedConfiguration::read(const std::string& path, bool lookAtFiles) {
    std::shared_ptr<CheckedConfiguration> checked(new CheckedConfiguration());
    checked->path_ = path;
    try {
        FilePlain file(path);
        file.open(FileBase::ACCESS_READ);
        file.readBlock(checked->text_, static_cast<int64_t>(file.getOpenSize()));
        file.close();
        checked->readable_ = true;
    } catch (const FileException& e) {
        checked->findings_.push_back({path, 0, "cannot be read: " + e.reasonFor(path)});
    } catch (const Exception&) {
        checked->findings_.push_back({path, 0, "cannot be read"});
    } catch (const std::exception&) {
        checked->findings_.push_back({path, 0, "cannot be read"});
    }
    // Any failed read leaves readable_ false; the text is cleared so that bytes a failing
    // readBlock left behind are not kept.
    if (!checked->readable_) {
        checked->text_.clear();
        return checked;
    }
    checked->reader_.buildTreeFromText(path, checked->text_);
    checked->jobs_ = ConfigCheck::readJobDefinitions(checked->reader_);
    // This replaces findings_, which is still empty here, since a read failure has already
    // returned above.
    checked->findings_ = ConfigCheck::check(checked->reader_, checked->jobs_, lookAtFiles);
    return checked;
}

}  // namespace Ulmaro
