#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/GroupCommit.h"

namespace Ulmaro {

// The target of a file being received. The bytes go to a working file
// beside the target ("<target>.tmp"), created once and written, synced and
// closed through one descriptor; commit renames it to the target and returns
// only once the file and its name are durable (see Durability; a file of
// kOwnSyncBytes or more is always synced on its own). Until then
// nothing appears under the target's name; a failure anywhere, a discard, or
// the destruction of an object that was not committed leaves neither the
// working file nor a file under the target's name (but a target replaced
// before its directory failed to sync keeps the new content).
//
// Stored as it arrives, except that a plain stream to a target whose name
// ends in "gz" is compressed; a stream that is already gzip is never
// compressed again.
//
// Every failure is a FileException whose extra text names the file and the
// system's error. Used by one thread.
class IncomingFile {
public:
    // From this size on a file's data is synced through its own descriptor
    // whatever the durability.
    static constexpr uint64_t kOwnSyncBytes = 1024 * 1024;

    // Gives a new target in the same directory when a name is taken.
    using Namer = std::function<std::string()>;

    // Without a namer the target is replaced when it exists; with one, a
    // taken name (of the working file or the target) is never touched, and
    // the namer gives the next one to try.
    IncomingFile(std::string target, Durability durability, Namer namer = Namer());
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Creates the working file (again after a discard).
    void open();
    bool isOpen() const { return created_; }
    // The content's first bytes tell whether it is a gzip stream; call once,
    // before the first write.
    void begin(bool gzipStream);
    void write(const char* data, size_t count);
    // Puts the file in place, durably. On failure nothing is left.
    void commit();
    // Drops what was written; throws when that clean-up fails.
    void discard();

    // The target; after commit the name the file was stored under.
    const std::string& getTarget() const { return target_; }

private:
    class Compressor;

    std::string targetName() const;
    // Writes the buffered bytes out.
    void flush();
    void writeOut(const char* data, size_t count);
    // After a failed step: closes and removes what this object made; the
    // extra text of the failure gets a word when that clean-up failed too.
    [[noreturn]] void fail(int32_t code, const std::string& step, int error, bool renamed);
    std::string removeWorking();

    std::string target_;
    const Durability durability_;
    const Namer namer_;
    std::shared_ptr<GroupCommit> directory_;
    // The directory's failed syncs of the whole file system before the
    // first byte was written.
    uint64_t failureMark_ = 0;
    // The working file's name in the directory, and its descriptor.
    std::string working_;
    int fd_ = -1;
    bool created_ = false;
    std::unique_ptr<Compressor> compressor_;
    std::string buffer_;
    // Bytes written to the working file so far.
    uint64_t written_ = 0;
};

}  // namespace Ulmaro
