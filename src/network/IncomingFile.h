#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/FileBase.h"
#include "common/SmartPointer.h"

namespace Ulmaro {

// The target of a file being received. The bytes go to a temporary file
// beside the target ("<target>.tmp") that takes the target's name only at
// commit; until then nothing appears under the target's name, and a discard,
// or the destruction of an object that was not committed, leaves neither the
// target nor the temporary file.
//
// Stored as it arrives, except that a plain stream to a target the file
// factory writes compressed (a name ending in "gz") is compressed; a stream
// that is already gzip is never compressed again.
class IncomingFile {
public:
    explicit IncomingFile(const std::string& target);
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // False when the factory gave no file object.
    bool exists() const { return !file_.isNull(); }
    // Throws the FileException of the file layer.
    void open();
    // The content's first bytes tell whether it is a gzip stream; call once,
    // before the first write.
    void begin(bool gzipStream);
    void write(const char* data, size_t count);
    // Puts the file in place.
    void commit();
    // Drops what was written; throws when that clean-up fails.
    void discard();

    const std::string& getTarget() const { return target_; }

private:
    static constexpr uint16_t kAccess =
        FileBase::ACCESS_WRITE | FileBase::ACCESS_TRUNCATE | FileBase::ACCESS_CREATE | FileBase::ACCESS_NOLOCK;

    const std::string target_;
    SmartPointer<FileBase> file_;
    bool open_ = false;
};

}  // namespace Ulmaro
