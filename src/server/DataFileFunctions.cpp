/*
 * Moves collected data files upstream in three job steps that share state through the job
 * context's variables. readdir lists a directory's files and derives their data type and tag.
 * sendfiles uploads that list with the tag and records which files the server acknowledged.
 * deletefiles removes files according to that record. Within a run the steps depend on this order,
 * since readdir resets the file list, tag and acknowledgement record the other two read. The
 * sender is built from the core's settings at each send, and a TLS context, once made, is kept in
 * the job context and reused.
 */
#include "server/DataFileFunctions.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/Resources.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ProtocolMessages.h"
#include "network/ParallelSender.h"
#include "network/Protocol.h"
#include "network/Session.h"
#include "platform/Clock.h"
#include "platform/TlsContext.h"
#include "server/Core.h"
#include "server/DataReception.h"
#include "server/JobLog.h"
#include "server/Settings.h"

namespace Ulmaro {

namespace {

// One row per data-type code: the tag sent with the files and the name used in log lines.
struct DataType {
    const char* tag;
    const char* typeName;
};

// By data-type code 1 to 19. Several codes share a tag.
constexpr DataType kDataTypes[] = {
    {"FL_TY_W2K_PRC", "AppUsage"},      {"FL_TY_W2K_MOD", "Module"},        {"FL_TY_IEDATA_", "IE"},
    {"FL_TY_W2K_SAR", "WinSAR"},        {"FL_TY_IDLE___", "Idle"},          {"FL_TY_LICPOLL", "LicPoll"},
    {"FL_TY_LICPOL2", "LicPoll"},       {"FL_TY_W2K_AIV", "Inventory"},     {"FL_TY_FILESYS", "FileSystem"},
    {"FL_TY_FILESPC", "FileSpace"},     {"FL_TY_FLEXLOG", "FlexLogCollector"}, {"FL_TY_FLEXLOG", "FlexPoller"},
    {"FL_TY_RECORDR", "Recorder"},      {"FL_TY_FREEZE_", "FreezeMonitor"}, {"FL_TY_LICPOL2", "SAMCollector"},
    {"FL_TY_UXPROC_", "PerfProc"},      {"FL_TY_SEN_PAR", "SentinelParser"}, {"FL_TY_LIC_STS", "LicenseStatus"},
    {"FL_TY_STANDAR", "Standard"},
};
// 19 rows, so tagOf and typeNameOf accept codes 1 to 19, and code n reads row n-1.
constexpr int32_t kDataTypeCount = static_cast<int32_t>(sizeof(kDataTypes) / sizeof(kDataTypes[0]));

// A directory-name part and the data type a directory containing it gets.
struct DirectoryType {
    const char* part;
    int32_t dataType;
};

// Tested in this order after AppUsage, SAR, Idle and LicPoll.
constexpr DirectoryType kDirectoryTypes[] = {
    {"Inventory", 8},  {"FileSystem", 9},     {"FileSpace", 10},       {"FlexLogCollector", 11},
    {"FlexPoll", 12},  {"Recorder", 13},      {"Freeze", 14},          {"SAMCollector", 15},
    {"SentinelParser", 17}, {"LicenseStatus", 18},
};

// Case-sensitive substring test, so the part "FlexPoll" also matches a directory holding
// "FlexPoller".
bool holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The sender of the run, as the settings set it: its connections and, with
// "upstream-tls", its TLS context, made once a run. False (after ERROR 101)
// when the settings cannot be used: nothing is sent then.
bool makeSender(JobContext& context, const Settings::Upstream& settings, const Protocol::Upstream& upstream,
                std::unique_ptr<ParallelSender>& sender) {
    // A connections error does not stop the run: it is only logged at debug level 1, and the
    // sender is still made with settings.connections.
    if (!settings.connectionsError.empty()) {
        context.log.debug(1, "%s: %s; the default is used.",
                          JobLog::texts(context.instanceName, settings.connectionsError));
    }
    // A TLS setting that could not be read stops the run before any context is made or any
    // connection opened.
    if (!settings.tlsError.empty()) {
        context.log.error(ProtocolMessages::TLS_UNUSABLE, JobLog::text(settings.tlsError));
        return false;
    }
    // The context is created on the first TLS send and kept in context.upstreamTls for later
    // sends; a failed creation leaves it empty, so the next call tries again.
    if (settings.tls && !context.upstreamTls) {
        std::string error;
        context.upstreamTls = Platform::TlsContext::create(settings.tlsSettings, error);
        if (!context.upstreamTls) {
            context.log.error(ProtocolMessages::TLS_UNUSABLE, JobLog::text(error));
            return false;
        }
    }
    // Without TLS the sender gets no context, even when one is cached from an earlier send.
    sender = std::make_unique<ParallelSender>(upstream, settings.connections,
                                              settings.tls ? context.upstreamTls : nullptr);
    return true;
}

}  // namespace

const char* DataFileFunctions::tagOf(int32_t dataType) {
    // Example: tagOf(12) reads kDataTypes[11], "FL_TY_FLEXLOG", the same tag as code 11; codes 0
    // and 20 give nullptr.
    return dataType >= 1 && dataType <= kDataTypeCount ? kDataTypes[dataType - 1].tag : nullptr;
}

const char* DataFileFunctions::typeNameOf(int32_t dataType) {
    return dataType >= 1 && dataType <= kDataTypeCount ? kDataTypes[dataType - 1].typeName : nullptr;
}

// The first four parts are tested before the table and choose between two codes by the pattern or
// the directory, so their order settles overlaps: a directory holding both "AppUsage" and "SAR"
// gets 1 or 2. Example: "/d/SAR/" with pattern "*Idle*" gives 5, with "*.dat" gives 4;
// "/d/LicPoll_old/" gives 6, "/d/LicPoll/" gives 7.
int32_t DataFileFunctions::classify(const std::string& directory, const std::string& pattern) {
    if (holds(directory, "AppUsage")) return holds(pattern, "Process") ? 1 : 2;
    if (holds(directory, "SAR")) return holds(pattern, "Idle") ? 5 : 4;
    if (holds(directory, "Idle")) return 5;
    if (holds(directory, "LicPoll")) return holds(directory, "old") ? 6 : 7;
    for (const DirectoryType& type : kDirectoryTypes) {
        if (holds(directory, type.part)) return type.dataType;
    }
    return 0;
}

// The first tag of dataFileTags that occurs anywhere in the pattern wins, and the
// product-information tag is tried only after all of them. Example: "data-FL_TY_W2K_PRC-*.in"
// gives "FL_TY_W2K_PRC".
std::string DataFileFunctions::tagIn(const std::string& pattern) {
    for (const std::string& tag : DataReception::dataFileTags()) {
        if (pattern.find(tag) != std::string::npos) return tag;
    }
    return pattern.find(DataReception::kProductInfoTag) != std::string::npos ? DataReception::kProductInfoTag : "";
}

int32_t DataFileFunctions::chooseProtocolVersion(const std::string& transferProtocol, bool hasResource,
                                                 const std::string& installVersion) {
    // Only a present resource of exactly "v2" forces version 2; any other resource value falls
    // through to the version test.
    if (hasResource && transferProtocol == "v2") return 2;
    // atof reads the longest numeric prefix: "5.4" and "6" give 2, "5.3.9" reads as 5.3 and gives
    // 1, and an empty or non-numeric text reads as 0 and gives 1.
    return std::atof(installVersion.c_str()) >= 5.4 ? 2 : 1;
}

bool DataFileFunctions::readdir(JobContext& context) {
    context.log.debug(5, "%s: Running function readdir.", JobLog::text(context.instanceName));
    JobVariables& variables = context.variables;
    // Cleared before the argument checks, so a failed readdir leaves no file list, tag or
    // acknowledgements from an earlier run. With sendRan false, deletefiles deletes every listed
    // file.
    variables.files.clear();
    variables.foundNames.clear();
    variables.tag.clear();
    variables.acknowledgedFiles.clear();
    variables.sendRan = false;
    if (!context.hasArguments("readdir", 2)) return false;
    if (!context.readText(0, "readdir", variables.lookupText)) return false;
    if (!context.readText(1, "readdir", variables.pattern)) return false;
    // Every path is this text and one entry name: without its separator, no path would name its file.
    FileUtils::appendSeparator(variables.lookupText);
    context.log.debug(5, "%s: Searching for %s files...", JobLog::texts(context.instanceName, variables.pattern));
    for (const DirectoryEntry& entry : FileOps::listDirectory(variables.lookupText, variables.pattern)) {
        // ".", ".." and subdirectories are no data files.
        if (!entry.isFile) continue;
        // foundNames keeps the bare entry names and files the full paths, in the same order.
        variables.foundNames.push_back(entry.name);
        variables.files.push_back(variables.lookupText + entry.name);
    }
    // Classified from the directory text with its separator appended and from the pattern as
    // given.
    variables.dataType = classify(variables.lookupText, variables.pattern);
    variables.tag = tagIn(variables.pattern);
    ParamStream params;
    params.appendString(context.instanceName).appendInt(static_cast<int32_t>(variables.files.size()));
    context.log.debug(5, "%s: Got %i file(s).", params);
    return true;
}

bool DataFileFunctions::sendfiles(JobContext& context) {
    JobVariables& variables = context.variables;
    ParamStream running;
    running.appendString(context.instanceName)
        .appendInt(static_cast<int32_t>(variables.files.size()))
        .appendString(longToString(variables.dataType));
    context.log.debug(5, "%s: Running function sendfiles, %i file(s) of type %s to send", running);
    // An empty list succeeds at once and leaves sendRan as readdir set it, false.
    if (variables.files.empty()) return true;
    // A tag named in the pattern takes precedence over the data type's table tag, and the type
    // name is then that tag itself.
    const char* tag = variables.tag.empty() ? tagOf(variables.dataType) : variables.tag.c_str();
    if (tag == nullptr) {
        ParamStream params;
        params.appendString(context.definitionName()).appendInt(variables.dataType);
        context.log.error(ProtocolMessages::NO_TAG, params);
        return false;
    }
    const std::string typeName = variables.tag.empty() ? typeNameOf(variables.dataType) : variables.tag;
    const std::vector<std::string>& arguments = context.operation().getArguments();
    // With "qdelete" as the first argument, the sender is asked to delete each file itself after
    // sending it.
    const bool deleteAfter = !arguments.empty() && arguments[0] == "qdelete";
    context.log.debug(3, "%s: Sending %s data file(s)", JobLog::texts(context.instanceName, typeName));

    std::string transferProtocol;
    // A getResource result of 0 counts as the resource being present.
    const bool hasResource = getResource("TransferProtocol", transferProtocol) == 0;
    // A core given a reader alone (a test's) has no snapshot: its reader's settings then.
    const SmartPointer<ConfReader> reader = context.core->configuration();
    // Settings::orFrom yields the core's settings snapshot, or settings read from the reader when
    // the core has none.
    const std::shared_ptr<const Settings> settings = Settings::orFrom(context.core->settings(), reader.get());
    const Protocol::Upstream upstream{context.log.protocolLog(), settings->upstream.host, settings->upstream.port};
    if (!settings->upstream.portError.empty()) {
        upstream.log.debug(1, "Protocol::connect: " + settings->upstream.portError);
    }
    const int32_t version = chooseProtocolVersion(transferProtocol, hasResource,
                                                  Session::getInstallVersion(settings->directories.conf, upstream.log));
    std::unique_ptr<ParallelSender> sender;
    // When no sender can be made the run fails before sending, and sendRan stays false.
    if (!makeSender(context, settings->upstream, upstream, sender)) {
        context.log.error(ProtocolMessages::NOT_SENT);
        return false;
    }
    // The sizes before the send: a file acknowledged may be deleted at once.
    std::map<std::string, uint64_t> sizes;
    for (const std::string& path : variables.files) sizes.emplace(path, FileUtils::getFileSize(path));
    Platform::Clock& clock = Platform::currentClock();
    const int64_t started = clock.monotonicMilliseconds();
    std::vector<std::string> acknowledged;
    // acknowledged collects the paths the server confirmed; a retry appends to the same vector.
    int32_t result = sender->send(variables.files, tag, deleteAfter, version, &acknowledged);
    // A server that refuses version 2 for the batch is tried once more with version 1; any other
    // result is kept as it is.
    if (version == 2 && result == Protocol::BATCH_NO_VERSION_2) {
        result = sender->send(variables.files, tag, deleteAfter, 1, &acknowledged);
    }
    // One line a run that reached the server above, however it ended.
    if (const ParallelSender::RunFacts& facts = sender->lastRun(); facts.connections > 0) {
        uint64_t bytes = 0;
        // Bytes come from the sizes taken before the send, since an acknowledged file may already
        // be gone. The elapsed time is clamped at zero.
        for (const std::string& path : acknowledged) bytes += sizes[path];
        ParamStream params;
        params.appendString(tag)
            .appendInt(static_cast<int32_t>(acknowledged.size()))
            .appendUInt64(bytes)
            .appendUInt64(static_cast<uint64_t>(std::max<int64_t>(clock.monotonicMilliseconds() - started, 0)))
            .appendInt(facts.connections)
            .appendInt(facts.refusals);
        context.log.notice(ProtocolMessages::FORWARDED, params);
    }
    // Recorded before the result is judged, so deletefiles still removes the acknowledged files
    // after a failed or partial send.
    variables.acknowledgedFiles = acknowledged;
    variables.sendRan = true;
    context.filesSent += acknowledged.size();

    switch (result) {
        case Protocol::BATCH_SENT: {
            ParamStream params;
            params.appendString(context.instanceName)
                .appendInt(static_cast<int32_t>(acknowledged.size()))
                .appendString(typeName);
            context.log.debug(3, "%s: %i %s data file(s) sent OK", params);
            return true;
        }
        case Protocol::BATCH_NO_FILES:
            context.log.notice(ProtocolMessages::NOTHING_TO_SEND, JobLog::text(typeName));
            return true;
        case Protocol::BATCH_NO_CONNECTION:
        // No connection and a protocol error both log NOT_SENT; any other unlisted result logs
        // SEND_FAILED. Both cases fail the step.
        case Protocol::BATCH_PROTOCOL_ERROR: context.log.error(ProtocolMessages::NOT_SENT); return false;
        default: context.log.error(ProtocolMessages::SEND_FAILED); return false;
    }
}

bool DataFileFunctions::deletefiles(JobContext& context) {
    const JobVariables& variables = context.variables;
    ParamStream running;
    running.appendString(context.instanceName).appendInt(static_cast<int32_t>(variables.files.size()));
    context.log.debug(4, "%s: Running function deletefiles, %i file(s) to delete", running);
    // After a send only what the upstream server acknowledged goes; without one, everything listed.
    const std::set<std::string> acknowledged(variables.acknowledgedFiles.begin(), variables.acknowledgedFiles.end());
    std::vector<std::string> kept;
    for (const std::string& path : variables.files) {
        if (variables.sendRan && acknowledged.count(path) == 0) {
            kept.push_back(path);
            continue;
        }
        // A failed removal is logged as an error but does not fail the step: deletefiles always
        // returns true.
        if (FileUtils::removeFile(path, false)) {
            context.log.debug(5, "%s: Deleted file \"%s\".", JobLog::texts(context.instanceName, path));
        } else {
            ParamStream params;
            params.appendString(context.definitionName()).appendString("deletefiles").appendString(path);
            context.log.error(ProtocolMessages::JOB_CANNOT_DELETE, params);
        }
    }
    if (!kept.empty()) {
        ParamStream params;
        params.appendString(context.instanceName).appendInt(static_cast<int32_t>(kept.size()));
        context.log.debug(2, "%s: Kept %i file(s) the upstream server did not acknowledge.", params);
        for (const std::string& path : kept) {
            context.log.debug(5, "%s: Kept file \"%s\".", JobLog::texts(context.instanceName, path));
        }
    }
    return true;
}

}  // namespace Ulmaro
