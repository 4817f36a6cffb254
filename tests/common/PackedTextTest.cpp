/*
 * Checks that PackedText gives back text of any content through unpack, reports the original
 * length through size, and holds repeating text in far fewer bytes. A second test packs texts on
 * eight threads at once to show that no thread gets another's text back.
 */
#include "common/PackedText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ulmaro::PackedText;

TEST(PackedTextTest, GivesBackEveryTextWholeAndHoldsLessOfWhatRepeats) {
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    // Random bytes repeat nothing, so packing cannot shrink them; seed 7 makes every run see the
    // same bytes.
    for (char& byte : noise) byte = static_cast<char>(random());
    std::string repeated;
    while (repeated.size() < 16384) repeated += "   \"patches\" : [ \"KB5034441\", \"KB5034122\" ],\n";
    struct Case {
        const char* name;
        std::string text;
        bool shrinks;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"short", "x", false},
        {"with NUL bytes", std::string("a\0b\0c", 5), false},
        {"noise", noise, false},
        {"repeating", repeated, true},
    };
    for (const Case& c : cases) {
        const PackedText packed(c.text);
        // Filling the target first checks that unpack replaces its contents rather than appending
        // to them.
        std::string back = "left over";
        EXPECT_TRUE(packed.unpack(back)) << c.name;
        EXPECT_EQ(back, c.text) << c.name;
        EXPECT_EQ(packed.size(), c.text.size()) << c.name;
        if (c.shrinks) {
            // Repeating text must be held in under a quarter of its size, so at least 16384 bytes
            // must fit in under 4096.
            EXPECT_LT(packed.heldBytes(), c.text.size() / 4) << c.name;
        } else {
            // Text that cannot shrink may grow by at most 15 bytes, so even the empty text may
            // hold up to 15.
            EXPECT_LE(packed.heldBytes(), c.text.size() + 15) << c.name;
        }
    }
}

// Streams are kept and shared between threads: each text still comes back
// as its own, whoever packed before.
TEST(PackedTextTest, TextsPackedOnManyThreadsAtOnceComeBackTheirOwn) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int n = 0; n < 200; ++n) {
                std::string text;
                while (text.size() < static_cast<size_t>(100 + 37 * n)) text += "host" + std::to_string(t) + "-" + std::to_string(n) + ",";
                const PackedText packed(text);
                std::string back;
                if (!packed.unpack(back) || back != text) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
