#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Ulmaro {

class DOMNode;

// What changed between two configurations: each key whose type or value
// differs, was added or went, as a reload tells it. Values of secret keys
// (the key table's "secret") show as ***. Stateless; safe from any thread.
class ConfigDiff {
public:
    ConfigDiff() = delete;

    struct Change {
        std::string key;
        // Empty when the key was not there before, or is not there now.
        bool before = false;
        bool after = false;
        std::string oldValue;
        std::string newValue;
        // A secret of the key table: its values are never shown.
        bool secret = false;
        // Shown when they differ.
        std::string oldType;
        std::string newType;
    };

    // The keys with a value, in the order of the new file, then the ones that went.
    static std::vector<Change> between(const DOMNode* before, const DOMNode* after);
    // "key "old" -> "new"" ("key (Integer) "1" -> (String) "1"" when the
    // type changed), "key added "new"", "key removed (was "old")",
    // joined by ", "; at most limit of them, then how many more.
    static std::string text(const std::vector<Change>& changes, size_t limit = kTextLimit);

    static constexpr size_t kTextLimit = 20;
};

}  // namespace Ulmaro
