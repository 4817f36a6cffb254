/*
 * Chooses between the gzip and plain file classes for a path by looking at its first two bytes,
 * falling back to the file name when those cannot be read.
 */
#include "common/FileFactory.h"

#include "common/BasicFile.h"
#include "common/FileGZ.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"

namespace Ulmaro {

SmartPointer<FileBase> FileFactory::getFile(const std::string& path) {
    BasicFile probe;
    if (probe.open(path, BasicFile::MODE_READ)) {
        std::string magic;
        // Only this two-byte result decides the type; a file that cannot be opened, or whose two
        // bytes cannot be read, is left to the extension below.
        const bool read = probe.readBlock(magic, 2);
        probe.close();
        if (read) {
            if (magic == "\x1f\x8b") return SmartPointer<FileBase>(new FileGZ(path));
            return SmartPointer<FileBase>(new FilePlain(path));
        }
    }
    // Reached for a path that cannot be opened or read yet, such as a file still to be written, so
    // "out.gz" gives a gzip file.
    if (FileUtils::getExtension(path) == "gz") return SmartPointer<FileBase>(new FileGZ(path));
    return SmartPointer<FileBase>(new FilePlain(path));
}

}  // namespace Ulmaro
