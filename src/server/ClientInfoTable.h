#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib/ThreadLock.h"
#include "network/ProtocolLog.h"
#include "server/ClientInfo.h"
#include "server/ClientInfoRecord.h"
#include "server/NewHostAllowance.h"

namespace Ulmaro {

// The client-info store's table: the records by key (the host's short name
// in lower case), an index of them by the address their hello came from,
// what they cost and how often the table changed. Safe from any thread:
// every access holds the table's lock, only ever through a TimedLockGuard
// whose timing goes to the log given to the call. Nothing is rendered or
// written under the lock.
class ClientInfoTable {
public:
    using Record = std::shared_ptr<const ClientInfoRecord>;
    // A copy of the table: pointers to records, which never change.
    using Snapshot = std::map<std::string, Record>;

    enum class Refusal { None, Clients, Bytes, FromAddress };
    struct Size {
        size_t records = 0;
        uint64_t bytes = 0;
    };
    struct Bounds {
        size_t maxClients = 0;
        uint64_t maxBytes = 0;
        // New hosts a minute from one address; 0: no limit.
        uint32_t newHostsPerAddress = 0;
    };

    ClientInfoTable() = default;
    ClientInfoTable(const ClientInfoTable&) = delete;
    ClientInfoTable& operator=(const ClientInfoTable&) = delete;

    // Stores the record of a hello under key, replacing the one of key and
    // the one of formerKey (an earlier version's key of the same host),
    // unless the bounds refuse it: a new host beyond maxClients or the
    // source's allowance, any record that grows the table past maxBytes.
    Refusal admit(const ProtocolLog& log, const std::string& key, const std::string& formerKey, Record record,
                  const Bounds& bounds, int64_t nowMilliseconds, Size& size);
    // Records of a file added where their key is free, in the order given,
    // while the bounds leave room; the number left out.
    size_t addLoaded(const ProtocolLog& log, std::vector<std::pair<std::string, Record>>& loaded,
                     const Bounds& bounds, Size& size);
    // Drops the records last greeted at the second (seconds since 1970) or
    // before; records without a readable time stay. The number dropped.
    size_t dropGreetedBefore(const ProtocolLog& log, int64_t second, Size& size);

    // The record of a host by key, else the first whose peer address is
    // address, else the first whose reported ip is; a copy of its facts.
    // nullopt also when the table is empty (empty set then).
    std::optional<ClientInfo> find(const ProtocolLog& log, const std::string& key, const std::string& address,
                                   bool& byKey, bool& empty);
    // The record of the host whose last hello came from the address with a
    // text of this digest; null when none did (among the first few hosts of
    // the address: behind one NAT address many may greet).
    Record sameHello(const ProtocolLog& log, const std::string& address, const ClientInfoRecord::Digest& digest);
    Snapshot snapshot(const ProtocolLog& log, const std::string& user, uint64_t* generation = nullptr);
    // The "hostname" text of the one host whose last hello came from the
    // address; none when none or several did.
    std::optional<std::string> hostAt(const ProtocolLog& log, const std::string& address);
    uint64_t heldBytes(const ProtocolLog& log);

private:
    // (source address, key) of every record: the hosts of one address lie
    // side by side, so that a look-up reads at most two entries.
    using AddressIndex = std::set<std::pair<std::string, std::string>>;

    // The entry of the key set to the record, or erased (null), with the
    // address index and bytes_ kept in step; under lock_.
    void replace(const std::string& key, Record record);

    // Guards records_, addresses_, bytes_ (the records' costs), generation_
    // (which counts the changes of the table) and newHosts_.
    UlmaroCorelib::ThreadLock lock_;
    std::map<std::string, Record> records_;
    AddressIndex addresses_;
    uint64_t bytes_ = 0;
    uint64_t generation_ = 0;
    NewHostAllowance newHosts_;
};

}  // namespace Ulmaro
