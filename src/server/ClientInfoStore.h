#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <json/json.h>

#include "common/PackedText.h"
#include "common/ReportThrottle.h"
#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "corelib/ThreadLock.h"
#include "network/ProtocolLog.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "server/ClientInfo.h"
#include "server/DistInfo.h"
#include "server/NewHostAllowance.h"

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
// records outlive a core that is rebuilt. Safe from any thread:
// every access to the table holds the store's lock, only ever through a
// TimedLockGuard whose timing is reported afterwards. Nothing JSON-shaped
// throws out of it.
class ConfReader;

class ClientInfoStore {
public:
    static constexpr const char* kFileName = "ulmaro_client_info.json";
    static constexpr const char* kTempFileName = "ulmaro_client_info_temp.json";
    static constexpr const char* kInvalidSuffix = ".invalid";
    // The writer waits 120 steps of 500 ms between two files, so that a stop
    // is seen within half a second.
    static constexpr int32_t kWaitSteps = 120;
    static constexpr uint32_t kWaitStepMilliseconds = 500;
    // The defaults of the bounds; expiry 0 keeps records for ever.
    static constexpr int32_t kDefaultMaxRecordSize = 64 * 1024;
    static constexpr int32_t kDefaultMaxClients = 100000;
    static constexpr int32_t kDefaultExpireDays = 0;
    static constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;
    static constexpr int32_t kDefaultNewHostsPerAddress = 1000;
    // What a record counts beside its entry of the file: its facts, the
    // table's node and the allocator's share.
    static constexpr uint64_t kRecordOverhead = 1024;

    struct Limits {
        size_t maxRecordSize = kDefaultMaxRecordSize;
        size_t maxClients = kDefaultMaxClients;
        int32_t expireDays = kDefaultExpireDays;
        uint64_t maxBytes = kDefaultMaxBytes;
        // 0: no limit.
        uint32_t newHostsPerAddress = kDefaultNewHostsPerAddress;
    };
    // The bounds as configured now; a key that is missing or below its
    // least value gives its default.
    Limits configuredLimits() const;

    // Its size shows in the metrics given (the server's), else in metrics of its own.
    explicit ClientInfoStore(std::shared_ptr<ServerMetrics> metrics = nullptr);
    ~ClientInfoStore();
    ClientInfoStore(const ClientInfoStore&) = delete;
    ClientInfoStore& operator=(const ClientInfoStore&) = delete;

    // Serves the core with this log and configuration from now on; told
    // of a directory whose file system cannot make the file durable.
    void attach(ProtocolLog log, SmartPointer<ConfReader> configuration,
                std::function<void(const std::string&)> cannotSync = {});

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
    int32_t createJsonFile(const std::string& confDirectory, const Json::Value& root) const;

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
    // The writer's pause between two files; true when it ended by a stop.
    static bool waitForNextCycle(const std::function<bool()>& stopRequested);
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
    std::map<std::string, ClientInfo> records(bool withClientTexts = false);
    // What the records count against "Ulmaro.clientinfo.max-bytes".
    uint64_t heldBytes();

    // The host whose last hello came from the peer address (the connection's
    // own): the "hostname" text it sent. None when no host said hello from
    // there, or more than one did (hosts behind one NAT or balancer address).
    std::optional<std::string> hostAt(const std::string& address);

private:
    // A record with its entry of the file made once, at the hello or the
    // load: records never change, so neither does their entry. Its facts
    // (the client text stays empty), the member name (the client's
    // "hostname" text) and the member as the file's StyledWriter text holds
    // it ("   \"name\" : {...}"), packed. usable is false for a client text
    // that cannot be converted, which is then kept as text for the writer to
    // report at every cycle. cost is what it counts against the budget: the
    // member's length and the facts' with kRecordOverhead.
    struct Stored : ClientInfo {
        bool usable = false;
        // The address the hello came from, as the index holds it: the
        // connection's own, else the peer address.
        std::string source;
        std::string name;
        PackedText member;
        uint64_t cost = 0;
    };
    // Records are never changed once stored, only replaced: a copy of the
    // table under the lock copies pointers, not texts.
    using Table = std::map<std::string, std::shared_ptr<const Stored>>;
    // (source address, key) of every record: the hosts of one address lie
    // side by side, so that a look-up reads at most two entries.
    using AddressIndex = std::set<std::pair<std::string, std::string>>;

    // Throws std::bad_alloc.
    static std::shared_ptr<const Stored> makeStored(ClientInfo&& record, Json::Value&& client, std::string source);
    // The entry of a usable record's member, parsed; null when it cannot be.
    static Json::Value memberEntry(const Stored& record);
    Table copyRecords(const std::string& user, uint64_t* generation = nullptr);
    // Drops the records last greeted at the second (seconds since 1970) or
    // before; records without a readable time stay.
    void dropRecordsBefore(int64_t second);
    // The table's entry of the key set to the record, or erased (null), with
    // the address index and bytes_ kept in step; under lock_.
    void replaceRecord(const std::string& key, std::shared_ptr<const Stored> record);
    // Whether the file at path is the one this store wrote last, unchanged.
    bool isOwnFile(const std::string& confDirectory, const std::string& path);
    // createJsonFile with the document's text; checkOld false skips reading
    // the file present, and a written file's status goes to written.
    int32_t writeJsonFile(const std::string& confDirectory, const std::string& text, bool checkOld,
                          Platform::FileStatus* written) const;
    ProtocolLog currentLog() const;
    std::function<void(const std::string&)> cannotSyncTeller() const;
    // The store's size as the metrics show it.
    void publishSize(size_t records, uint64_t bytes) const;

    const std::shared_ptr<ServerMetrics> metrics_;

    // Guards log_, configuration_ and cannotSync_.
    mutable Platform::Mutex attachMutex_;
    ProtocolLog log_ GUARDED_BY(attachMutex_);
    SmartPointer<ConfReader> configuration_ GUARDED_BY(attachMutex_);
    std::function<void(const std::string&)> cannotSync_ GUARDED_BY(attachMutex_);
    // Guards records_, addresses_, bytes_ (the records' costs), generation_
    // (which counts the changes of the table) and newHosts_.
    UlmaroCorelib::ThreadLock lock_;
    Table records_;
    AddressIndex addresses_;
    uint64_t bytes_ = 0;
    uint64_t generation_ = 0;
    NewHostAllowance newHosts_;
    // New hosts refused for want of room: hosts, bytes; and from one address.
    ReportThrottle refusedHosts_;
    ReportThrottle refusedBytes_;
    ReportThrottle refusedFromAddress_;
    // Guards the members below: the file this store wrote last, by path and
    // status, which the next cycle need not read back while it is unchanged.
    Platform::Mutex writtenMutex_;
    std::string writtenPath_ GUARDED_BY(writtenMutex_);
    Platform::FileStatus written_ GUARDED_BY(writtenMutex_);
    // The table's generation the file holds; valid with writtenPath_.
    uint64_t writtenGeneration_ GUARDED_BY(writtenMutex_) = 0;
};

}  // namespace Ulmaro
