/*
 * Fills a platform whole-file write from the target and options, lets the platform write it
 * through a temporary file, then maps its error number to a status.
 */
#include "store/DurableReplace.h"

#include "common/FileUtils.h"
#include "platform/DurablePlacement.h"

namespace Ulmaro {

Status durableReplace(const std::string& target, const std::string& content, const DurableReplaceOptions& options,
                      DurableReplaceResult* result) {
    Platform::WholeFileWrite write;
    write.directory = FileUtils::getDirectory(target);
    FileUtils::stripTrailingSeparators(write.directory);
    // A bare file name has no directory part, so the temporary file and the sync use the current
    // directory.
    if (write.directory.empty()) write.directory = ".";
    write.target = target;
    write.permissions = options.permissions;
    write.replace = options.replace;
    write.temporaryName = options.temporaryName;
    const int error = Platform::writeFileThroughTemporary(options.services.fileSystem(), write, content);
    // The teller is optional; an unset one is skipped.
    if (write.cannotSync && options.cannotSync) options.cannotSync(write.directory);
    if (result != nullptr) {
        result->temporaryCreated = write.temporaryCreated;
        result->written = write.written;
    }
    return error == 0 ? Status() : Status::ioError("cannot write " + target, error);
}

}  // namespace Ulmaro
