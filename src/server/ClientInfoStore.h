#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <json/json.h>

#include "common/PackedText.h"
#include "common/ReportThrottle.h"
#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/ProtocolLog.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "server/ClientInfo.h"
#include "server/ClientInfoFileLoader.h"
#include "server/ClientInfoFileWriter.h"
#include "server/ClientInfoTable.h"
#include "server/DistInfo.h"

namespace Ulmaro {

// The facts of every client host that greeted the server, keyed by the
// host's short name in lower case, and their file "ulmaro_client_info.json"
// in the configuration directory: loaded at start-up, written again by the
// writer thread once a minute when a record changed. A host is held once:
// the few facts a dist request filters by, and its entry of the file, packed.
// Bounded by the keys "Ulmaro.clientinfo.max-record-size", "max-clients",
// "max-bytes", "new-hosts-per-address" and "expire-days", read from the
// configuration of the core it serves at each use; it logs to that core's
// protocol log. A store may serve one core after the other, so that its
// records outlive a core that is rebuilt. The table, the file's writer and
// its loader are classes of their own; the table's lock guards the table
// alone, and nothing is rendered or written under it. Safe from any thread.
// Nothing JSON-shaped throws out of it.
class ClientInfoStore {
public:
    static constexpr const char* kFileName = ClientInfoFileWriter::kFileName;
    static constexpr const char* kTempFileName = ClientInfoFileWriter::kTempFileName;
    static constexpr const char* kInvalidSuffix = ClientInfoFileLoader::kInvalidSuffix;
    // The writer waits 120 steps of 500 ms between two files, so that a stop
    // is seen within half a second.
    static constexpr int32_t kWaitSteps = 120;
    static constexpr uint32_t kWaitStepMilliseconds = 500;
    static constexpr int64_t kDefaultWriteIntervalMilliseconds = kWaitSteps * int64_t{kWaitStepMilliseconds};
    // The defaults of the bounds; expiry 0 keeps records for ever.
    static constexpr int32_t kDefaultMaxRecordSize = 64 * 1024;
    static constexpr int32_t kDefaultMaxClients = 100000;
    static constexpr int32_t kDefaultExpireDays = 0;
    static constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;
    static constexpr int32_t kDefaultNewHostsPerAddress = 1000;
    static constexpr uint64_t kRecordOverhead = ClientInfoRecord::kOverhead;

    struct Limits {
        size_t maxRecordSize = kDefaultMaxRecordSize;
        size_t maxClients = kDefaultMaxClients;
        int32_t expireDays = kDefaultExpireDays;
        uint64_t maxBytes = kDefaultMaxBytes;
        // 0: no limit.
        uint32_t newHostsPerAddress = kDefaultNewHostsPerAddress;
        // Between two files ("write-interval").
        int64_t writeIntervalMilliseconds = kDefaultWriteIntervalMilliseconds;
    };
    // The bounds in force: the server's settings give them (a key that is
    // missing or below its least value gives its default).
    Limits configuredLimits() const;
    // Puts the bounds of new settings in force, as a reload does.
    void useLimits(const Limits& limits);

    // Its size shows in the metrics given (the server's), else in metrics of
    // its own. The file is read and written, and hellos are timed, through
    // the services given; a store made on its own (a test's, a tool's) uses
    // the process's.
    explicit ClientInfoStore(std::shared_ptr<ServerMetrics> metrics = nullptr,
                             Platform::PlatformServices services = Platform::PlatformServices::process());
    ~ClientInfoStore();
    ClientInfoStore(const ClientInfoStore&) = delete;
    ClientInfoStore& operator=(const ClientInfoStore&) = delete;

    // Serves the core with this log and these bounds from now on; told
    // of a directory whose file system cannot make the file durable.
    void attach(ProtocolLog log, const Limits& limits, std::function<void(const std::string&)> cannotSync = {});

    // Stores (or replaces) the record of a hello that came from the source
    // address (the connection's own; empty: the peer address). False, after
    // ERROR CLIENT_INFO_REFUSED with the reason, for a text longer than the
    // record size allows, nested too deep or not a JSON object with a usable
    // "hostname". False after a WARNING at most once a minute each, when a new
    // host finds the store full (CLIENTS_AT_LIMIT: "max-clients";
    // CLIENT_BYTES_AT_LIMIT: "max-bytes", which a grown record of a known host
    // may not pass either) or its source has brought its allowance of new
    // hosts this minute (NEW_HOSTS_AT_LIMIT). False without a message for an
    // empty text. helloHost, when given, receives the "hostname" text of a
    // hello that parsed, whether or not it is stored.
    bool addClientInfo(const std::string& peerHost, const std::string& peerAddress, const std::string& text,
                       const std::string& source = std::string(), std::string* helloHost = nullptr);

    // Adds the record's entry to root under the client's own "hostname"
    // text. 0 added, -1 (after ERROR CLIENT_INFO_REFUSED) when its client text is unusable.
    int32_t clientInfoToJson(const ClientInfo& record, Json::Value& root) const;

    // Writes root to the file in the directory (with its separator): a
    // complete, synced temporary file renamed over it. 0 written; -1 for an
    // empty directory or any failure, which leaves the old file in place.
    int32_t createJsonFile(const std::string& confDirectory, const Json::Value& root);

    // Loads the file on top of the table (a key already present is kept),
    // the most recently greeted first while the store has room. A file that
    // is not JSON, or not an object, is set aside under its name with
    // ".invalid" (ERROR CLIENT_INFO_SET_ASIDE) and nothing is loaded: false. Members of the
    // wrong shape are skipped.
    bool parseClientInfoJson(const std::string& path);

    // The record of one member of the file, as a load reads it: the client's
    // facts from its "client" object, the server's from "server", parts of
    // the wrong shape left out (a debug line on log each); client receives
    // the client object rebuilt from the record. False when the member is no
    // object.
    static bool recordFromMember(const ProtocolLog& log, const std::string& name, const Json::Value& member,
                                 ClientInfo& record, Json::Value& client);

    // The record of the request's client, by host, else by the peer address,
    // else by the reported ip; only when filtering is enabled.
    void parseClientInfo(DistInfo& d);

    // One writer cycle: records not greeted for the expiry's days dropped,
    // then the records copied under the lock, converted and written outside
    // it. The file is left alone while no record changed and it is still
    // the one this store wrote. The result of createJsonFile (0 when left).
    int32_t writeFile(const std::string& confDirectory);
    // The writer's pause between two files, in steps of kWaitStepMilliseconds;
    // true when it ended by a stop.
    static bool waitForNextCycle(const std::function<bool()>& stopRequested,
                                 int64_t intervalMilliseconds = kDefaultWriteIntervalMilliseconds);
    // The writer thread's body: a file at once, then one after every pause,
    // until a stop is requested. The directory is asked for at every cycle.
    // Never throws; the result is 0.
    int32_t runWriter(const std::function<std::string()>& confDirectory,
                      const std::function<bool()>& stopRequested);

    // Makes the writer thread over runWriter of the store (stopping when its
    // thread is asked to; the thread shares the store) and starts it. The
    // handle is returned in every case: empty after ERROR NO_MEMORY when the thread
    // cannot be made, not running after ERROR THREAD_NOT_STARTED when it cannot be started.
    static SmartPointer<ThreadInstance> startWriter(const std::shared_ptr<ClientInfoStore>& store,
                                                    std::function<std::string()> confDirectory);

    // A copy of the table. The client texts only when asked for: each
    // record's client object as the file holds it, on one line, rebuilt from
    // its packed entry.
    // sentNames, when given, receives the host name each record's last hello
    // sent ("PC01.corp" of the key "pc01"), from the same snapshot.
    std::map<std::string, ClientInfo> records(bool withClientTexts = false,
                                              std::map<std::string, std::string>* sentNames = nullptr);
    // What the records count against "Ulmaro.clientinfo.max-bytes".
    uint64_t heldBytes();

    // The host whose last hello came from the peer address (the connection's
    // own): the "hostname" text it sent. None when no host said hello from
    // there, or more than one did (hosts behind one NAT or balancer address).
    std::optional<std::string> hostAt(const std::string& address);

    // The writer's figures of its last file.
    ClientInfoFileWriter::Stats lastWrite() { return writer_.lastWrite(); }

private:
    ProtocolLog currentLog() const;
    std::function<void(const std::string&)> cannotSyncTeller() const;
    ClientInfoTable::Bounds bounds(const Limits& limits) const;
    // The store's size as the metrics show it.
    void publishSize(const ClientInfoTable::Size& size) const;

    const std::shared_ptr<ServerMetrics> metrics_;
    const Platform::PlatformServices services_;

    // Guards log_, limits_ and cannotSync_.
    mutable Platform::Mutex attachMutex_;
    ProtocolLog log_ GUARDED_BY(attachMutex_);
    Limits limits_ GUARDED_BY(attachMutex_);
    std::function<void(const std::string&)> cannotSync_ GUARDED_BY(attachMutex_);
    ClientInfoTable table_;
    ClientInfoFileWriter writer_{services_};
    // New hosts refused for want of room: hosts, bytes; and from one address.
    ReportThrottle refusedHosts_;
    ReportThrottle refusedBytes_;
    ReportThrottle refusedFromAddress_;
};

}  // namespace Ulmaro
