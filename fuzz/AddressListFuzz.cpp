// Feeds arbitrary bytes, as the text of an address list ("protocol.network.allow"),
// to its parser: a list that parses reads back the same from the form it is
// written in again, and allows the same addresses; a list that does not
// parse says why and leaves the list it would have replaced as it was. An
// address alone parses only in its one written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/AddressBlocks.h"
#include "platform/Network.h"

namespace {

// Addresses worth asking about: a few fixed ones, and every four bytes of the input.
std::vector<uint32_t> probes(const uint8_t* data, size_t size) {
    std::vector<uint32_t> addresses{0, 0xFFFFFFFFu, 0x7F000001u, 0x0A000001u, 0xC0A80107u};
    for (size_t at = 0; at + 4 <= size && addresses.size() < 64; at += 4) {
        addresses.push_back(uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
                            data[at + 3]);
    }
    // Each neighbour too, where a block's edge would show.
    const size_t taken = addresses.size();
    for (size_t n = 0; n < taken; ++n) {
        addresses.push_back(addresses[n] + 1);
        addresses.push_back(addresses[n] - 1);
    }
    return addresses;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    uint32_t address = 0;
    if (Ulmaro::AddressBlocks::parseAddress(text, address) && Ulmaro::Platform::dottedAddress(address) != text) {
        std::abort();
    }

    // A list in place before: a refused text must not change it.
    Ulmaro::AddressBlocks blocks;
    std::string error;
    if (!Ulmaro::AddressBlocks::parse("10.0.0.0/8, 192.168.1.7", blocks, error)) std::abort();
    const std::string before = blocks.toString();
    if (!Ulmaro::AddressBlocks::parse(text, blocks, error)) {
        if (error.empty() || blocks.toString() != before) std::abort();
        return 0;
    }
    const std::string written = blocks.toString();
    Ulmaro::AddressBlocks again;
    if (!Ulmaro::AddressBlocks::parse(written, again, error) || again.toString() != written) std::abort();
    for (const uint32_t probe : probes(data, size)) {
        if (blocks.allows(probe) != again.allows(probe)) std::abort();
    }
    return 0;
}
