#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/JobContext.h"

namespace Ulmaro {

// The job functions that move the data files the server's jobs collect:
// "readdir" lists the files of one type in a directory, "sendfiles" uploads
// them to the upstream server with their type's tag (or the tag the pattern
// of "readdir" names), "deletefiles" deletes
// them (after a send, only those the upstream server acknowledged). Every
// path is the listed directory joined with one entry name. Only static
// members, usable from any thread; a run's state lives in its context.
class DataFileFunctions {
public:
    DataFileFunctions() = delete;

    static bool readdir(JobContext& context);
    static bool sendfiles(JobContext& context);
    static bool deletefiles(JobContext& context);

    // The tag and type name of a data type; nullptr outside 1 to 19.
    static const char* tagOf(int32_t dataType);
    static const char* typeNameOf(int32_t dataType);
    // The data type "readdir" reads from a directory text and a pattern
    // (case-sensitive parts of the texts); 0 for none.
    static int32_t classify(const std::string& directory, const std::string& pattern);
    // The data-file tag a pattern names, as a forwarding job's patterns do
    // ("data-FL_TY_W2K_PRC-*.in"); empty for none.
    static std::string tagIn(const std::string& pattern);
    // Version 2 when the resource is exactly "v2" or the installed version
    // reads (as atof does) at least 5.4; else 1.
    static int32_t chooseProtocolVersion(const std::string& transferProtocol, bool hasResource,
                                         const std::string& installVersion);
};

}  // namespace Ulmaro
