#pragma once

#include <string>

#include "common/FileBase.h"
#include "common/SmartPointer.h"

namespace Ulmaro {

class FileFactory {
public:
    // A new, closed file for the path: gzip when the file starts with the
    // gzip magic (0x1F 0x8B) or, when it cannot be read, when its name ends
    // in ".gz"; plain otherwise.
    static SmartPointer<FileBase> getFile(const std::string& path);
};

}  // namespace Ulmaro
