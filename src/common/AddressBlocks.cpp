/*
 * Parses a comma-separated list of dotted IPv4 addresses and prefix blocks into network and mask
 * pairs, checks an address against that list, and writes the list back out. parse checks every
 * item before it replaces blocks_, so allows and toString only ever see a list that parsed whole.
 * Addresses travel as host-order integers from parseAddress, and maskOf turns a prefix length into
 * the mask that both parse and allows apply.
 */
#include "common/AddressBlocks.h"

#include "common/StringUtils.h"
#include "platform/Network.h"

namespace Ulmaro {

namespace {

// A decimal number of at most three digits (an address part or a prefix length).
bool parseSmallNumber(const std::string& text, uint32_t& value) {
    // At most three digits keep value under 1000, so the arithmetic cannot overflow and the
    // callers' limits of 255 and 32 see the real number.
    if (text.empty() || text.size() > 3) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

// Shifting a 32-bit value by 32 is undefined, so prefix 0 is its own case; prefix 24 gives
// 0xFFFFFF00.
uint32_t maskOf(uint32_t prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

bool AddressBlocks::parseAddress(const std::string& text, uint32_t& address) {
    uint32_t value = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The first three parts end at a dot and the last at the end of text, so "1.2.3.4.5"
        // leaves "4.5" as the last part, which fails as not a number.
        const size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos) return false;
        const std::string digits = text.substr(start, end - start);
        uint32_t byte = 0;
        // "010" would read as octal to some tools and as decimal to others.
        if (!parseSmallNumber(digits, byte) || byte > 255 || (digits.size() > 1 && digits[0] == '0')) return false;
        value = value << 8 | byte;
        start = end + 1;
    }
    address = value;
    return true;
}

bool AddressBlocks::parse(const std::string& text, AddressBlocks& blocks, std::string& error) {
    std::string whole = text;
    trim(whole);
    std::vector<Block> parsed;
    // A blank text gives the empty list, which allows every address.
    if (!whole.empty()) {
        // Every item counts, the empty one after a trailing comma too.
        for (size_t start = 0; start <= whole.size();) {
            size_t end = whole.find(',', start);
            if (end == std::string::npos) end = whole.size();
            std::string item = whole.substr(start, end - start);
            start = end + 1;
            trim(item);
            if (item.empty()) {
                error = "an empty item in " + quoted(text);
                return false;
            }
            std::string addressText = item;
            uint32_t prefix = 32;
            const size_t slash = item.find('/');
            if (slash != std::string::npos) {
                addressText = item.substr(0, slash);
                if (!parseSmallNumber(item.substr(slash + 1), prefix) || prefix > 32) {
                    error = quoted(item) + " has no prefix length of 0 to 32 after the \"/\"";
                    return false;
                }
            }
            uint32_t address = 0;
            if (!parseAddress(addressText, address)) {
                error = quoted(addressText) + " is not an IPv4 address (four numbers of 0 to 255)";
                return false;
            }
            const uint32_t mask = maskOf(prefix);
            // Most likely a typo in the prefix: which block was meant is not ours to guess.
            if ((address & ~mask) != 0) {
                error = quoted(item) + " has bits set beyond its prefix; the block is " +
                        Platform::dottedAddress(address & mask) + "/" + std::to_string(prefix);
                return false;
            }
            parsed.push_back(Block{address, mask});
        }
    }
    // Only reached when every item parsed, so any failure above leaves blocks as it was.
    blocks.blocks_ = std::move(parsed);
    return true;
}

bool AddressBlocks::allows(uint32_t address) const {
    if (blocks_.empty()) return true;
    for (const Block& block : blocks_) {
        if ((address & block.mask) == block.network) return true;
    }
    return false;
}

std::string AddressBlocks::toString() const {
    std::string text;
    for (const Block& block : blocks_) {
        if (!text.empty()) text += ", ";
        text += Platform::dottedAddress(block.network);
        uint32_t prefix = 0;
        // Masks from maskOf are ones from the top, so counting shifts until the mask is zero gives
        // the prefix: 0xFFFFFF00 takes 24.
        for (uint32_t mask = block.mask; mask != 0; mask <<= 1) ++prefix;
        if (prefix != 32) text += "/" + std::to_string(prefix);
    }
    return text;
}

}  // namespace Ulmaro
