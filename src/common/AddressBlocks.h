#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

// A list of IPv4 address blocks as the access settings write it:
// "10.0.0.0/8, 192.168.1.7". An address alone is a block of one. The empty
// list stands for every address. Unchanged after parsing, so one list may be
// read by any number of threads.
class AddressBlocks {
public:
    struct Block {
        uint32_t network;
        uint32_t mask;
    };

    // Items are separated by commas, blanks around them ignored. False, with
    // the reason in error and the list unchanged, when an item is no address
    // or block: a typo never widens or empties the list.
    static bool parse(const std::string& text, AddressBlocks& blocks, std::string& error);
    // Exactly four decimal parts of 0 to 255 ("127.0.0.1"); host byte order.
    static bool parseAddress(const std::string& text, uint32_t& address);

    // True for every address when the list is empty.
    bool allows(uint32_t address) const;
    // The list as it was parsed, written again in its canonical form.
    std::string toString() const;

private:
    std::vector<Block> blocks_;
};

}  // namespace Ulmaro
