/*
 * Collects the configuration keys that wait for a restart and builds the one-line report of an
 * apply from its parts.
 */
#include "server/ApplyReport.h"

#include <algorithm>

namespace Ulmaro {

void ApplyReport::waitsForRestart(const std::string& key) {
    // Each key is kept once, in the order it was first reported.
    if (std::find(waiting_.begin(), waiting_.end(), key) == waiting_.end()) waiting_.push_back(key);
}

std::vector<std::string> ApplyReport::tookEffect(const std::vector<ConfigDiff::Change>& changes) const {
    std::vector<std::string> keys;
    for (const ConfigDiff::Change& change : changes) {
        // A change counts as in effect only when its key is not among those waiting for a restart.
        if (std::find(waiting_.begin(), waiting_.end(), change.key) == waiting_.end()) keys.push_back(change.key);
    }
    return keys;
}

std::string ApplyReport::text() const {
    // configured and ports join with no separator; storage and metrics follow after a comma, and
    // each is skipped when empty.
    std::string text = configured + ports;
    for (const std::string* part : {&storage, &metrics}) {
        if (part->empty()) continue;
        if (!text.empty()) text += ", ";
        text += *part;
    }
    if (waiting_.empty()) return text;
    text += "; waiting for a restart: ";
    for (size_t i = 0; i < waiting_.size(); ++i) text += (i == 0 ? "" : ", ") + waiting_[i];
    return text;
}

}  // namespace Ulmaro
