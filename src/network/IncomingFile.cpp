#include "network/IncomingFile.h"

#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileGZ.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/ServerMetrics.h"
#include "platform/Clock.h"

namespace Ulmaro {

IncomingFile::IncomingFile(const std::string& target) : target_(target), file_(FileFactory::getFile(target)) {}

IncomingFile::~IncomingFile() {
    try {
        discard();
    } catch (...) {
        // Nothing else can be done about a clean-up that failed.
    }
}

void IncomingFile::open() {
    // The file layer's own lock would make the target appear, empty, while
    // the content is still on its way; the callers choose unique names.
    file_->open(kAccess);
    open_ = true;
}

void IncomingFile::begin(bool gzipStream) {
    if (!gzipStream || dynamic_cast<FileGZ*>(file_.get()) == nullptr) return;
    // Nothing is written yet: swap the compressing writer for a plain one.
    discard();
    file_ = SmartPointer<FileBase>(new FilePlain(target_));
    open();
}

void IncomingFile::write(const char* data, size_t count) { file_->write(data, static_cast<int64_t>(count)); }

void IncomingFile::commit() {
    open_ = false;
    try {
        // Closing syncs the file, renames it into place and syncs its directory.
        Platform::Clock& clock = Platform::currentClock();
        const int64_t started = clock.monotonicMicroseconds();
        file_->close();
        ServerMetrics::syncSeconds().observe(static_cast<double>(clock.monotonicMicroseconds() - started) / 1e6);
    } catch (FileException& e) {
        // A rename that failed leaves the temporary file to its writer.
        FileUtils::removeFile(FileBase::tmpPathOf(target_), true);
        ULMARO_PASS_ON(e);
    }
}

void IncomingFile::discard() {
    if (!open_) return;
    open_ = false;
    file_->discard();
}

}  // namespace Ulmaro
