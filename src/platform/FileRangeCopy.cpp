/*
 * Copies a byte range between two open files. It tries copy_file_range first, so that the kernel
 * moves the data; when the file systems refuse, it falls back to pread and the current file
 * system's write in 256 KiB blocks. Both paths read the source at an explicit offset and write at
 * the destination's own file position.
 */
#include "platform/FileRangeCopy.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/FileSystem.h"

namespace Ulmaro::Platform {

namespace {

constexpr size_t kBlock = 256 * 1024;

int copyThroughMemory(int from, uint64_t offset, int to, uint64_t count) {
    std::vector<char> block(kBlock);
    while (count > 0) {
        const size_t want = count < kBlock ? static_cast<size_t>(count) : kBlock;
        const ssize_t got = ::pread(from, block.data(), want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The source ended before count bytes were read.
        if (got == 0) return EIO;
        size_t written = 0;
        if (const int error = currentFileSystem().write(to, block.data(), static_cast<size_t>(got), written); error != 0) {
            return error;
        }
        offset += static_cast<uint64_t>(got);
        count -= static_cast<uint64_t>(got);
    }
    return 0;
}

}  // namespace

int copyFileRange(int from, uint64_t offset, int to, uint64_t count) {
    // copy_file_range advances at past the bytes it copied, so a fallback after a partial copy
    // resumes where the kernel stopped.
    loff_t at = static_cast<loff_t>(offset);
    while (count > 0) {
        const ssize_t n = ::copy_file_range(from, &at, to, nullptr, static_cast<size_t>(count), 0);
        if (n > 0) {
            count -= static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        // File systems or kernels that cannot copy in place: the same bytes through memory.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
            errno == ETXTBSY) {
            return copyThroughMemory(from, static_cast<uint64_t>(at), to, count);
        }
        return errno;
    }
    return 0;
}

}  // namespace Ulmaro::Platform
