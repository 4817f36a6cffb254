#pragma once

#include <cstdint>

namespace Ulmaro::Platform {

// A long write paced to its disk: the range just written is handed to the
// device at once, by the calling thread (so in its I/O class), and the
// range before it is waited for, so that little stays unwritten in memory
// and the final sync, and any journal commit another file's sync makes
// meanwhile, never waits behind the whole file. Advisory: 0 or the error,
// which leaves the data as safe as before (the final sync decides).
// Safe from any thread.
int startWriteBack(int fd, uint64_t offset, uint64_t length);
int awaitWriteBack(int fd, uint64_t offset, uint64_t length);

}  // namespace Ulmaro::Platform
