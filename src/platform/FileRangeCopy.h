#pragma once

#include <cstdint>

namespace Ulmaro::Platform {

// Copies count bytes of the file open as from, at offset, to the current
// position of the file open as to, advancing it: in the kernel where the
// file systems can (no copy through the program's memory), else read and
// written through the current file system. 0 or the error; a source shorter
// than the range is EIO.
int copyFileRange(int from, uint64_t offset, int to, uint64_t count);

}  // namespace Ulmaro::Platform
