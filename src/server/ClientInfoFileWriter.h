#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network/ProtocolLog.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/PlatformServices.h"
#include "server/ClientInfoTable.h"

namespace Ulmaro {

// Writes the client-info file from a copy of the table, taken by the caller:
// the members in name order, streamed into the temporary file and put in
// place durably. What it wrote last stays its kept text: the file itself,
// with where each record's member lies in it, so that the next write copies
// the members of records that did not change from it (in the kernel where it
// can) and unpacks only the changed ones. The document is never built in
// memory. The file is written on the file system of the services the writer
// is handed. Writes are serialised by the writer's own lock, which guards its
// record of the last file and nothing of the table: safe from any thread.
class ClientInfoFileWriter {
public:
    static constexpr const char* kFileName = "ulmaro_client_info.json";
    static constexpr const char* kTempFileName = "ulmaro_client_info_temp.json";

    // What the last write did, member by member.
    struct Stats {
        size_t members = 0;
        // Members copied from the file before, and members unpacked from their record.
        size_t copied = 0;
        size_t unpacked = 0;
        uint64_t bytes = 0;
    };
    using CannotSync = std::function<void(const std::string&)>;

    explicit ClientInfoFileWriter(Platform::PlatformServices services) : services_(services) {}
    ClientInfoFileWriter(const ClientInfoFileWriter&) = delete;
    ClientInfoFileWriter& operator=(const ClientInfoFileWriter&) = delete;

    // The file from the records of the snapshot, unless it is still the one
    // this writer wrote of the table's generation. 0 written or left; -1 for
    // an empty directory or any failure, which leaves the old file in place.
    int32_t write(const ProtocolLog& log, const std::string& confDirectory, const ClientInfoTable::Snapshot& records,
                  uint64_t generation, const CannotSync& cannotSync);
    // A whole document's text put in place as the file; a file present that
    // is not JSON is set aside first. 0 or -1.
    int32_t writeText(const ProtocolLog& log, const std::string& confDirectory, const std::string& text,
                      const CannotSync& cannotSync);
    // The file at path, as it is now, was read at start-up and is JSON: its
    // first write need not read it back to check it.
    void noteLoaded(const std::string& path);

    Stats lastWrite();

private:
    // Where one record's member lies in the file written last.
    struct Span {
        uint64_t serial = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
        bool operator<(const Span& other) const { return serial < other.serial; }
    };

    // Whether the file at path is the one of status, unchanged.
    bool unchangedSince(const std::string& path, const Platform::FileStatus& status) const;
    // A file present at path that is not JSON set aside.
    void checkPresent(const ProtocolLog& log, const std::string& path) const;

    const Platform::PlatformServices services_;
    // Guards the members below; held through a write.
    Platform::Mutex mutex_;
    // The file written last, by path and status, with the table's generation
    // it holds and its members' spans sorted by serial.
    std::string writtenPath_ GUARDED_BY(mutex_);
    Platform::FileStatus written_ GUARDED_BY(mutex_);
    uint64_t writtenGeneration_ GUARDED_BY(mutex_) = 0;
    std::vector<Span> spans_ GUARDED_BY(mutex_);
    // The file read at start-up, which needs no check before the first write.
    std::string loadedPath_ GUARDED_BY(mutex_);
    Platform::FileStatus loaded_ GUARDED_BY(mutex_);
    Stats stats_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
