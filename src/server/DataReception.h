#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/GroupCommit.h"
#include "network/FileReceiver.h"

namespace Ulmaro {

class Protocol;

// The parts of taking a client's data file that stand apart from the
// conversation: which tags carry data files, where a file goes and under
// which name, whether the disk can take it, its backup copy, the filing of a
// licence-status file under its product, and the removal of working files a
// crash left behind. The configuration is read through the protocol side's
// reader. Stateless; safe from any thread (names hold the receiving thread's
// id).
class DataReception {
public:
    // The free bytes a received file must leave on its volume, unless
    // "protocol.min-free-space" says otherwise.
    static constexpr uint64_t kDefaultMinFreeSpace = FileReceiver::kDefaultReserve;
    static constexpr const char* kLicenseStatusTag = "FL_TY_LIC_STS";
    static constexpr const char* kProductInfoTag = "FL_TY_PRD_INF";
    // True: a received file's name keeps its tag ("data-FL_TY_W2K_PRC-…"),
    // so that a forwarding job sends it on under the same tag.
    static constexpr const char* kTagInNameKey = "protocol.incoming.tag-in-name";

    // The tags handled as ordinary data files (the licence-status and
    // product-information tags have handlers of their own).
    static const std::vector<std::string>& dataFileTags();
    // One of the six tags of the archiving client.
    static bool isArchiverType(const std::string& tag);
    // A tag whose files keep it in their names under kTagInNameKey: the data
    // tags and the product-information tag.
    static bool isForwardedTag(const std::string& tag);
    // kTagInNameKey; false when it is missing.
    static bool isTagInName();
    // True when the volume of the directory has more free bytes than the
    // reserve (unknown counts as 0); otherwise ERROR 75 and false. freeBytes
    // gets the figure, for the check of the file's size against the same one.
    static bool hasEnoughFreeSpace(const std::string& directory, const std::string& tag, const std::string& peerText,
                                   uint64_t& freeBytes);
    // "protocol.min-free-space" (bytes, Integer, 64 bits, with K, M or G), or
    // kDefaultMinFreeSpace when it is missing or no size.
    static uint64_t minFreeSpace();
    // "protocol.durability": "file" or "batch" (letter case ignored); missing
    // or anything else: the default (WARNING 99 for the first file that
    // meets a value, not for every one).
    static Durability durability();
    // "Ulmaro.compression" holds "global=gzip" or "temp=gzip" (letter case counts).
    static bool isIncomingCompressed();
    // The directory a data file of the tag goes into: the given one, or its
    // "archiver/" for an archiver tag when that is a directory.
    static std::string targetDirectory(const std::string& directory, const std::string& tag);
    // A new unique name for a file of the tag in its directory ("incoming",
    // or "licensestatus" for licence-status files, with separators): prefix
    // "data", "archiver" (into "archiver/" when that is a directory),
    // "status" or "product", followed by "-" and the tag under kTagInNameKey
    // (not "status"); suffix ".in", ".in.gz", ".ls". Unique within the process
    // without a look at the disk: the receiver creates the file exclusively
    // and asks again when a name is taken.
    static std::string targetPath(const std::string& directory, const std::string& tag);

    // Copies a received file into "Ulmaro.directories.incoming_save" when
    // "protocol.save_incoming" is true and that directory exists; an existing
    // copy is kept. A failed copy gives WARNING 91 and is otherwise ignored.
    // A FileException removes the received file, answers "FL_FAILED____" and
    // is thrown on.
    static void backupIncomingFile(Protocol& protocol, const std::string& path, const std::string& tag,
                                   const std::string& peerText);

    // Files a received licence-status file as <its directory>/<product>/<time>,
    // replacing a file of the same product and time. A header without both
    // values, or with values that are not safe file names, leaves the file
    // where it is (ERROR 90). True when it was moved.
    static bool moveLicenseStatusFile(const std::string& path);

    // Removes the working files ("<name>.tmp") a crash left in the incoming
    // directory, its "archiver/" and the licence-status directory, only
    // those whose name this server forms. Either directory may be empty (not
    // configured). Returns the number removed.
    static int32_t removeStaleWorkingFiles(const std::string& incomingDirectory,
                                           const std::string& licenseStatusDirectory);
    // "<data|archiver|product|status>-[<tag>-]<stamp>-<thread>-<n><.in|.in.gz|.ls>.tmp"
    static bool isOwnWorkingFile(const std::string& name);
};

}  // namespace Ulmaro
