/*
 * Wraps sync_file_range for paced write-back: one call starts writing a range, the other also
 * waits for it, and both retry when interrupted.
 */
#include "platform/WriteBack.h"

#include <fcntl.h>

#include <cerrno>

namespace Ulmaro::Platform {

namespace {

int syncRange(int fd, uint64_t offset, uint64_t length, unsigned int flags) {
    // sync_file_range reads a length of 0 as up to the end of the file, so an empty range returns
    // 0 without the call.
    if (length == 0) return 0;
    while (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

int startWriteBack(int fd, uint64_t offset, uint64_t length) {
    return syncRange(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int awaitWriteBack(int fd, uint64_t offset, uint64_t length) {
    return syncRange(fd, offset, length,
                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

}  // namespace Ulmaro::Platform
