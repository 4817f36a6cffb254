/*
 * Compares two configuration trees key by key. flatten walks each tree depth first into dotted
 * keys, each with its type and value, and keeps only the first node of each key. between indexes
 * the old list by key, walks the new list for additions and changes, then walks the old list for
 * removals. text renders the changes for a reload message and masks the values of keys that the
 * key table marks secret.
 */
#include "server/ConfigDiff.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "common/DOMNode.h"
#include "common/StringUtils.h"
#include "server/ConfigKeyTable.h"

namespace Ulmaro {

namespace {

// What a key holds: the type name as written and the value text. A node with both empty is a
// section only and gets no entry.
struct Entry {
    std::string type;
    std::string value;
};

// The entries that hold a value, the first of each key (the one read), in file order.
std::vector<std::pair<std::string, Entry>> flatten(const DOMNode* root) {
    std::vector<std::pair<std::string, Entry>> entries;
    if (root == nullptr) return entries;
    std::set<std::string> seen;
    // A stack of nodes, each with its full dotted key; its back is the next node to visit.
    std::vector<std::pair<const DOMNode*, std::string>> pending;
    for (const DOMNode* child = root->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        pending.emplace_back(child, child->getName());
    }
    // Reversed so that popping from the back visits the first child first.
    std::reverse(pending.begin(), pending.end());
    // Without recursion: the tree may be deep.
    while (!pending.empty()) {
        const auto [node, key] = pending.back();
        pending.pop_back();
        // A later node with the same dotted key is skipped, and so is everything below it. For two
        // "a" sections, only the first "a" and its subtree count.
        if (!seen.insert(key).second) continue;
        if (!node->getType().empty() || !node->getValue().empty()) {
            entries.emplace_back(key, Entry{node->getType(), node->getValue()});
        }
        std::vector<std::pair<const DOMNode*, std::string>> children;
        for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            children.emplace_back(child, key + "." + child->getName());
        }
        // Children are pushed in reverse, so the first child is popped next and the walk stays
        // depth first in file order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return entries;
}

// Looks the key up in the key table, wildcard rows included. A key the table does not know counts
// as not secret.
bool isSecret(const std::string& key) {
    const ConfigKeyTable::Row* row = ConfigKeyTable::find(key);
    return row != nullptr && row->secret;
}

}  // namespace

std::vector<ConfigDiff::Change> ConfigDiff::between(const DOMNode* before, const DOMNode* after) {
    const std::vector<std::pair<std::string, Entry>> old = flatten(before);
    const std::vector<std::pair<std::string, Entry>> now = flatten(after);
    // Pointers into old, which outlives this map.
    std::map<std::string, const Entry*> oldByKey;
    for (const auto& [key, entry] : old) oldByKey.emplace(key, &entry);
    std::set<std::string> present;
    std::vector<Change> changes;
    for (const auto& [key, entry] : now) {
        present.insert(key);
        const auto found = oldByKey.find(key);
        if (found == oldByKey.end()) {
            // A key new to the file: before is false, after is true, and there is no old value or
            // type.
            changes.push_back({key, false, true, "", entry.value, isSecret(key), "", entry.type});
        } else if (found->second->type != entry.type || found->second->value != entry.value) {
            changes.push_back({key, true, true, found->second->value, entry.value, isSecret(key), found->second->type,
                               entry.type});
        }
    }
    // Removals come last, in the old file's order. present holds every key of the new file, so a
    // key kept unchanged is never listed as removed.
    for (const auto& [key, entry] : old) {
        if (present.count(key) == 0) changes.push_back({key, true, false, entry.value, "", isSecret(key), entry.type, ""});
    }
    return changes;
}

std::string ConfigDiff::text(const std::vector<Change>& changes, size_t limit) {
    std::string out;
    // At most limit changes are written. With 25 changes and a limit of 20, the text ends in " and
    // 5 more".
    for (size_t i = 0; i < changes.size() && i < limit; ++i) {
        const Change& change = changes[i];
        const auto shown = [&change](const std::string&, const std::string& value) {
            // Secret values are masked whatever they hold, empty ones too.
            return change.secret ? std::string("***") : quoted(value);
        };
        out += out.empty() ? "" : ", ";
        if (!change.before) {
            out += change.key + " added " + shown(change.key, change.newValue);
        } else if (!change.after) {
            out += change.key + " removed (was " + shown(change.key, change.oldValue) + ")";
        } else {
            // The types show only when they differ, so a plain value change reads key "old" ->
            // "new".
            const bool retyped = change.oldType != change.newType;
            out += change.key + " " + (retyped ? "(" + change.oldType + ") " : "") + shown(change.key, change.oldValue) +
                   " -> " + (retyped ? "(" + change.newType + ") " : "") + shown(change.key, change.newValue);
        }
    }
    if (changes.size() > limit) out += " and " + std::to_string(changes.size() - limit) + " more";
    return out;
}

}  // namespace Ulmaro
