/*
 * Checks the text ParamStream builds: each entry is a type letter, "s" for strings and "n" for
 * numbers, then the value, then the 0x1A separator. A null C string is stored as an empty string,
 * and a value that already ends in the separator still yields a single separator.
 */
#include <gtest/gtest.h>

#include "logger/ParamStream.h"

using namespace Ulmaro;

TEST(ParamStreamTest, EntriesAndSeparators) {
    const std::string sep(1, '\x1A');
    EXPECT_EQ(ParamStream().getText(), "");
    EXPECT_EQ(ParamStream().appendString("").getText(), "s" + sep);
    EXPECT_EQ(ParamStream().appendString("a" + sep).getText(), "sa" + sep);
    EXPECT_EQ(ParamStream().appendCString(nullptr).getText(), "s" + sep);
    EXPECT_EQ(ParamStream().appendInt(0).getText(), "n0" + sep);
    EXPECT_EQ(ParamStream().appendLong(-5).getText(), "n-5" + sep);
    EXPECT_EQ(ParamStream().appendUnsigned(4294967295u).getText(), "n4294967295" + sep);
    EXPECT_EQ(ParamStream().appendUnsignedLong(7).getText(), "n7" + sep);
    // The product 12884901888 needs more than 32 bits, so it shows that 64-bit values are kept
    // whole.
    EXPECT_EQ(ParamStream().appendUInt64(4294967296ull * 3).getText(), "n12884901888" + sep);
    EXPECT_EQ(ParamStream().appendInt(1234567).getText(), "n1234567" + sep);
}

TEST(ParamStreamTest, ChainingAndAppendingStreams) {
    ParamStream first;
    first.appendString("host").appendInt(2);
    ParamStream second;
    // appendStream appends the other stream's entries unchanged, after the entries already there.
    second.appendCString("x").appendStream(first);
    EXPECT_EQ(second.getText(), "sx\x1Ashost\x1An2\x1A");
    // A copy is independent: appending to it leaves the source's text as it was.
    ParamStream copy(second);
    copy.appendInt(1);
    EXPECT_EQ(second.getText(), "sx\x1Ashost\x1An2\x1A");
}
