/*
 * Checks CheckSum against a byte-by-byte form of its rule, sum = sum * 37 + byte, with each byte
 * sign-extended and the arithmetic wrapping modulo 2^64. Also checks StreamCheckSum, which sums
 * the content of a plain stream, or the inflated data of a gzip stream, fed in pieces of any size.
 * Inputs come from a fixed generator, so every run sees the same bytes.
 */
#include "network/CheckSum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "network/StreamCheckSum.h"
#include "support/Gzip.h"

using namespace Ulmaro;
using UlmaroTest::gzipped;

namespace {

// The rule written out byte by byte.
uint64_t byteByByte(const std::string& bytes) {
    uint64_t sum = 0;
    // The byte is sign-extended first, so 0xFF adds -1, which wraps to UINT64_MAX when the sum is
    // 0.
    for (const char c : bytes) sum = sum * 37 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
    return sum;
}

std::string pseudoRandom(size_t count, uint32_t seed) {
    std::string bytes(count, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        // A linear congruential step; its top 8 bits give each byte, covering both signs.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Feeds the stream in pieces of the given size.
bool streamSum(const std::string& stream, size_t piece, uint64_t& sum) {
    StreamCheckSum check;
    // The last piece is shorter when the size does not divide the stream.
    for (size_t at = 0; at < stream.size(); at += piece) check.add(stream.data() + at, std::min(piece, stream.size() - at));
    return check.finish(sum);
}

TEST(CheckSumTest, KnownValues) {
    EXPECT_EQ(CheckSum::of(""), 0u);
    // For "abc": (97 * 37 + 98) * 37 + 99 = 3687 * 37 + 99 = 136518.
    EXPECT_EQ(CheckSum::of("abc"), 136518u);
    EXPECT_EQ(CheckSum::of("\xFF"), UINT64_MAX);
    EXPECT_EQ(CheckSum::of("\x80"), static_cast<uint64_t>(-128));
    EXPECT_EQ(CheckSum::of("OK"), 79u * 37 + 75);
}

TEST(CheckSumTest, GroupedWorkGivesTheByteByByteValue) {
    // Every length around the block sizes, with bytes of both signs.
    for (size_t length : {1u, 7u, 8u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 65537u}) {
        const std::string bytes = pseudoRandom(length, static_cast<uint32_t>(length));
        EXPECT_EQ(CheckSum::of(bytes), byteByByte(bytes)) << length;
    }
    const std::string extremes = std::string(64, '\x7F') + std::string(64, '\x80') + std::string(64, '\xFF');
    EXPECT_EQ(CheckSum::of(extremes), byteByByte(extremes));
}

TEST(CheckSumTest, PiecesAddUpToTheWhole) {
    const std::string bytes = pseudoRandom(5000, 7);
    CheckSum sum;
    // Pieces of 333 bytes: fifteen full ones, then 5 leftover bytes.
    for (size_t at = 0; at < bytes.size(); at += 333) sum.add(bytes.data() + at, std::min<size_t>(333, bytes.size() - at));
    EXPECT_EQ(sum.value(), byteByByte(bytes));
}

TEST(StreamCheckSumTest, ContentOfPlainAndGzipStreams) {
    const std::string content = pseudoRandom(200000, 3);
    const std::string text = "line one\nline two\n";
    struct Case {
        const char* name;
        std::string stream;
        bool computable;
        uint64_t expected;
    };
    const std::string member = gzipped(text);
    // Data after a gzip member is ignored; a cut-off or damaged member, or the magic bytes alone,
    // cannot be computed; a lone 0x1F is summed as plain data.
    const Case cases[] = {
        {"empty", "", true, 0},
        {"one byte", "\x1F", true, byteByByte("\x1F")},
        {"plain", content, true, byteByByte(content)},
        {"gzip", gzipped(content), true, byteByByte(content)},
        {"two members", member + member, true, byteByByte(text + text)},
        {"gzip of nothing", gzipped(""), true, 0},
        {"garbage after the member", member + "xyz", true, byteByByte(text)},
        {"one byte after the member", member + "\x1F", true, byteByByte(text)},
        {"cut off", member.substr(0, member.size() - 5), false, 0},
        {"damaged", member.substr(0, 10) + std::string(8, '\x55') + member.substr(18), false, 0},
        {"magic alone", "\x1F\x8B", false, 0},
    };
    for (const Case& c : cases) {
        // Pieces of 1 and 3 bytes split the gzip header across calls.
        for (size_t piece : {1u, 3u, 4096u, 65536u}) {
            // The starting value is compared only when the sum is computable.
            uint64_t sum = 12345;
            EXPECT_EQ(streamSum(c.stream, piece, sum), c.computable) << c.name << " in pieces of " << piece;
            if (c.computable) {
                EXPECT_EQ(sum, c.expected) << c.name << " in pieces of " << piece;
            }
        }
    }
}

// The inflater of a gzip stream holds no more than its share of an
// upload's memory: its state, zlib's whole window and its output block.
TEST(StreamCheckSumTest, AGzipStreamsInflaterKeepsToItsShare) {
    const std::string content = pseudoRandom(200000, 5);
    const std::string stream = gzipped(content);
    StreamCheckSum check;
    // No memory is counted before the stream's first bytes arrive.
    EXPECT_EQ(check.memory(), 0u);
    size_t most = 0;
    for (size_t at = 0; at < stream.size(); at += 16384) {
        check.add(stream.data() + at, std::min<size_t>(16384, stream.size() - at));
        most = std::max(most, check.memory());
    }
    uint64_t sum = 0;
    EXPECT_TRUE(check.finish(sum));
    EXPECT_EQ(sum, byteByByte(content));
    // The window is counted, and all of it fits the share.
    EXPECT_GT(most, 32u * 1024);
    EXPECT_LE(most, StreamCheckSum::kMostInflaterBytes);
}

}  // namespace
