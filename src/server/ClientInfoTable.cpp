/*
 * Keeps the client records in a map keyed by string, with a side index of (source, key) pairs, a
 * running byte total and a change counter, all touched only inside underLock. admit and addLoaded
 * change the table through replace, which keeps map, index and byte total in step;
 * dropGreetedBefore does the same bookkeeping itself while erasing. Readers copy out shared
 * pointers under the lock and read the records' contents after it. generation_ grows once per
 * change, or once per sweep of drops, and snapshot hands it out with the copy.
 */
#include "server/ClientInfoTable.h"

#include <iterator>
#include <utility>

#include "corelib/LockTiming.h"
#include "corelib/TimedLockGuard.h"

namespace Ulmaro {

namespace {

// The body under the table's lock, then the timing report under the user's name.
template <class Body>
void underLock(UlmaroCorelib::ThreadLock& lock, const std::string& user, const ProtocolLog& log, Body body) {
    UlmaroCorelib::LockTiming timing;
    {
        UlmaroCorelib::TimedLockGuard guard(lock, timing);
        body();
    }
    // Reported after the guard's block has closed, so the lock is already released when anything
    // is logged.
    UlmaroCorelib::reportLockTiming(timing, user, log.unit());
}

}  // namespace

ClientInfoTable::Refusal ClientInfoTable::admit(const ProtocolLog& log, const std::string& key,
                                                const std::string& formerKey, Record record, const Bounds& bounds,
                                                int64_t nowMilliseconds, Size& size) {
    Refusal refusal = Refusal::None;
    underLock(lock_, "ServerFunctions::addClientInfo", log, [&] {
        const auto found = records_.find(key);
        // When formerKey equals key it is not looked up a second time, so the same record's cost
        // cannot enter replaced twice.
        const auto former = formerKey != key ? records_.find(formerKey) : records_.end();
        const bool isNew = found == records_.end() && former == records_.end();
        uint64_t replaced = 0;
        if (found != records_.end()) replaced += found->second->cost;
        if (former != records_.end()) replaced += former->second->cost;
        // Only a host with neither key present counts against maxClients; a replacement leaves the
        // count unchanged.
        if (isNew && records_.size() >= bounds.maxClients) {
            refusal = Refusal::Clients;
        } else if (record->cost > replaced && bytes_ - replaced + record->cost > bounds.maxBytes) {
            refusal = Refusal::Bytes;
        } else if (isNew && !newHosts_.admit(record->source, bounds.newHostsPerAddress, nowMilliseconds)) {
            refusal = Refusal::FromAddress;
        } else {
            // The former entry leaves first, so its cost and index entry are gone before the new
            // record's are added.
            if (former != records_.end()) replace(formerKey, nullptr);
            replace(key, std::move(record));
            ++generation_;
        }
        // The size is filled on refusal as well, then describing the unchanged table.
        size.records = records_.size();
        size.bytes = bytes_;
    });
    return refusal;
}

size_t ClientInfoTable::addLoaded(const ProtocolLog& log, std::vector<std::pair<std::string, Record>>& loaded,
                                  const Bounds& bounds, Size& size) {
    size_t left = 0;
    underLock(lock_, "ServerFunctions::parseClientInfoJson", log, [&] {
        // The first of two members with the same key wins, and a key
        // already present stays.
        for (auto& [key, record] : loaded) {
            // A key already present is skipped without counting it in left; only refusals by the
            // bounds are counted.
            if (records_.count(key) != 0) continue;
            // Each record is held to the bounds as the table stands at that point: with maxBytes
            // 100 and bytes_ 90, costs 20 then 5 leave the first out and add the second.
            if (records_.size() >= bounds.maxClients || bytes_ + record->cost > bounds.maxBytes) {
                ++left;
                continue;
            }
            // Added records are moved out of loaded; those left out keep their pointer there.
            replace(key, std::move(record));
            ++generation_;
        }
        size.records = records_.size();
        size.bytes = bytes_;
    });
    return left;
}

size_t ClientInfoTable::dropGreetedBefore(const ProtocolLog& log, int64_t second, Size& size) {
    // Released outside the lock.
    std::vector<Record> dropped;
    underLock(lock_, "ServerProtocolHandler::handleClientInfoUpdate", log, [&] {
        for (auto entry = records_.begin(); entry != records_.end();) {
            int64_t greeted = 0;
            // A record whose greetedAt fails stays, whatever its age.
            if (entry->second->greetedAt(greeted) && greeted <= second) {
                bytes_ -= entry->second->cost;
                // The index entry and byte total are kept in step here by hand, as this erase does
                // not go through replace.
                addresses_.erase({entry->second->source, entry->first});
                dropped.push_back(std::move(entry->second));
                entry = records_.erase(entry);
            } else {
                ++entry;
            }
        }
        // One generation step for the whole sweep, none when nothing was dropped.
        if (!dropped.empty()) ++generation_;
        size.records = records_.size();
        size.bytes = bytes_;
    });
    return dropped.size();
}

std::optional<ClientInfo> ClientInfoTable::find(const ProtocolLog& log, const std::string& key,
                                                 const std::string& address, bool& byKey, bool& empty) {
    std::optional<ClientInfo> facts;
    Record found;
    byKey = false;
    empty = false;
    underLock(lock_, "ServerFunctions::parseClientInfo", log, [&] {
        if (records_.empty()) {
            empty = true;
            return;
        }
        // An empty key never matches by key, even if the map held an entry under it.
        if (const auto entry = records_.find(key); !key.empty() && entry != records_.end()) {
            found = entry->second;
            byKey = true;
        } else if (!address.empty()) {
            // What the server saw beats what a client claims. An ip held only
            // in the member is longer than any address.
            for (const auto& [name, record] : records_) {
                if (record->peerAddress == address) {
                    found = record;
                    break;
                }
            }
            // Runs only when the peer-address pass found nothing; the first match in the map's key
            // order wins.
            for (auto entry2 = records_.begin(); !found && entry2 != records_.end(); ++entry2) {
                if (entry2->second->ip == address) found = entry2->second;
            }
        }
    });
    // Read back outside the lock.
    if (found) facts = found->facts();
    return facts;
}

ClientInfoTable::Record ClientInfoTable::sameHello(const ProtocolLog& log, const std::string& address,
                                                   const ClientInfoRecord::Digest& digest) {
    // At most kLooked index entries of the address are examined, so a match lying beyond them is
    // not found.
    constexpr size_t kLooked = 8;
    Record found;
    underLock(lock_, "ServerFunctions::addClientInfo", log, [&] {
        size_t looked = 0;
        // An empty key sorts before every other, so lower_bound lands on the address's first
        // entry.
        for (auto entry = addresses_.lower_bound({address, std::string()});
             entry != addresses_.end() && entry->first == address && looked < kLooked; ++entry, ++looked) {
            const auto record = records_.find(entry->second);
            if (record != records_.end() && record->second->fromHello && record->second->helloDigest == digest) {
                found = record->second;
                // Leaves the lambda only; nothing else remains to run under the lock.
                return;
            }
        }
    });
    return found;
}

ClientInfoTable::Snapshot ClientInfoTable::snapshot(const ProtocolLog& log, const std::string& user,
                                                    uint64_t* generation) {
    Snapshot copy;
    underLock(lock_, user, log, [&] {
        // Copies the map of shared pointers, not the records, so the copy stays as it was while
        // the table changes.
        copy = records_;
        if (generation != nullptr) *generation = generation_;
    });
    return copy;
}

std::optional<std::string> ClientInfoTable::hostAt(const ProtocolLog& log, const std::string& address) {
    std::optional<std::string> host;
    underLock(lock_, "ClientInfoStore::hostAt", log, [&] {
        const auto first = addresses_.lower_bound({address, std::string()});
        if (first == addresses_.end() || first->first != address) return;
        // A second entry with the same address means several hosts greeted from it, and then no
        // host is given.
        if (const auto second = std::next(first); second != addresses_.end() && second->first == address) return;
        const auto record = records_.find(first->second);
        if (record == records_.end()) return;
        // The record's name is preferred; hostname stands in when name is empty.
        host = record->second->name.empty() ? record->second->hostname : record->second->name;
    });
    return host;
}

uint64_t ClientInfoTable::heldBytes(const ProtocolLog& log) {
    uint64_t bytes = 0;
    underLock(lock_, "ClientInfoStore::heldBytes", log, [&] { bytes = bytes_; });
    return bytes;
}

// Four cases: present and null erases; absent and null does nothing; present and a record swaps in
// place; absent and a record inserts.
void ClientInfoTable::replace(const std::string& key, Record record) {
    const auto found = records_.find(key);
    if (found != records_.end()) {
        bytes_ -= found->second->cost;
        // The old index entry is removed under the old record's source, as the new record may come
        // from another address.
        addresses_.erase({found->second->source, key});
        if (record == nullptr) {
            records_.erase(found);
            return;
        }
    } else if (record == nullptr) {
        return;
    }
    bytes_ += record->cost;
    addresses_.emplace(record->source, key);
    if (found != records_.end()) {
        found->second = std::move(record);
    } else {
        records_.emplace(key, std::move(record));
    }
}

}  // namespace Ulmaro
