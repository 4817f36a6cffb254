/*
 * Checks ParamStream, a list of tagged values that carries log and exception parameters, and the
 * shared string pool behind StringHandle. Each write appends a Primitive with a tag and a text
 * form. Reads consume values in order, and a copy starts reading from the first value. The pool
 * gives equal texts one index with a reference count. Exception tests check source tags and
 * wrapped causes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "corelib/Exception.h"
#include "corelib/ParamStream.h"
#include "corelib/StringHandle.h"
#include "corelib/StringPool.h"

using namespace UlmaroCorelib;

namespace {

// Builds a raw value so put can be fed tags and texts that the typed writers never produce.
Primitive primitive(int32_t tag, const std::string& text) {
    Primitive p;
    p.tag = tag;
    p.text = text;
    return p;
}

}  // namespace

TEST(CoreParamStream, TextWithNewlineAndBackslashesIsStoredEscapedAndComesBack) {
    ParamStream stream;
    const std::string text = "a\nb\\c";
    stream.writeString(text);
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream.values()[0].tag, Primitive::kText);
    // A newline is stored as backslash n and each backslash is doubled, so the stored text holds
    // no line break; readString undoes both.
    EXPECT_EQ(stream.values()[0].text, "a\\nb\\\\c");
    std::string back;
    stream.readString(back);
    EXPECT_EQ(back, text);

    ParamStream wide;
    const std::u16string wideText = u"\u20ac\n\\";
    wide.writeWString(wideText);
    // Code units low byte first: U+20AC is AC 20.
    EXPECT_EQ(wide.values()[0].text.substr(0, 2), std::string("\xAC\x20", 2));
    std::u16string wideBack;
    wide.readWString(wideBack);
    EXPECT_EQ(wideBack, wideText);
}

TEST(CoreParamStream, PutRefusesBadTagsAndEmptyNonTexts) {
    ParamStream stream;
    // Tags −1 and 14 are refused, as is an empty text under tag 3, while tags 9 and 10 accept
    // empty text. Only the three accepted values are stored, and writeString appends even an empty
    // string.
    EXPECT_FALSE(stream.put(primitive(3, "")));
    EXPECT_FALSE(stream.put(primitive(-1, "1")));
    EXPECT_FALSE(stream.put(primitive(14, "1")));
    EXPECT_TRUE(stream.put(primitive(9, "")));
    EXPECT_TRUE(stream.put(primitive(10, "")));
    EXPECT_TRUE(stream.put(primitive(11, "x")));
    EXPECT_EQ(stream.size(), 3u);
    stream.writeString("");
    EXPECT_EQ(stream.size(), 4u);
}

TEST(CoreParamStream, NumbersRoundTripThroughTheirTags) {
    ParamStream stream;
    stream.writeChar(static_cast<char>(0xFF)).writeUShort(65535).writeBool(true).writeInt(-7).writeUInt(4000000000u);
    stream.writeInt64(-5000000000LL).writeUInt64(18446744073709551615ULL).writeDouble(0.5);
    // The char 0xFF is stored signed, as "-1", yet reads back as the same byte.
    EXPECT_EQ(stream.values()[0].text, "-1");
    EXPECT_EQ(stream.values()[1].text, "65535");

    char c = 0;
    uint16_t s = 0;
    bool b = false;
    int32_t i = 0;
    uint32_t u = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    stream.readChar(c).readShort(s).readBool(b).readInt(i).readUInt(u).readInt64(i64).readUInt64(u64).readDouble(d);
    EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
    EXPECT_EQ(s, 0xFFFF);
    EXPECT_TRUE(b);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_EQ(i64, -5000000000LL);
    EXPECT_EQ(u64, 18446744073709551615ULL);
    EXPECT_EQ(d, 0.5);
}

TEST(CoreParamStream, WrongKindReadKeepsTheTargetAndConsumes) {
    ParamStream stream;
    stream.writeString("text").writeInt(5);
    int32_t value = 42;
    // A read of the wrong kind still consumes the value without touching the target, so the next
    // readInt finds the 5.
    stream.readInt(value);
    EXPECT_EQ(value, 42);
    stream.readInt(value);
    EXPECT_EQ(value, 5);
    // Nothing left: the target stays.
    stream.readInt(value);
    EXPECT_EQ(value, 5);
}

TEST(CoreParamStream, PutAfterTheEndIsNotReadButACopyStartsAgain) {
    ParamStream stream;
    stream.writeInt(1);
    int32_t value = 0;
    stream.readInt(value);
    stream.writeInt(2);
    int32_t next = 0;
    stream.readInt(next);
    // Once reading has passed the last value, a later write is not read from this object, while
    // copy construction and assignment read from the first value again.
    EXPECT_EQ(next, 0);

    ParamStream copy(stream);
    copy.readInt(value).readInt(next);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(next, 2);

    ParamStream assigned;
    assigned = stream;
    int32_t first = 0;
    assigned.readInt(first);
    EXPECT_EQ(first, 1);
    // Self-assignment only rewinds.
    assigned = *&assigned;
    first = 0;
    assigned.readInt(first);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(assigned.size(), 2u);
}

TEST(CoreStringPool, SharesEntriesAndReusesFreedIndexes) {
    StringPool<std::string>& pool = StringPool<std::string>::instance();
    StringHandle first("core-pool-shared");
    StringHandle second("core-pool-shared");
    EXPECT_EQ(first.getIndex(), second.getIndex());
    EXPECT_EQ(pool.referenceCount(first.getIndex()), 2u);
    const uint32_t index = first.getIndex();
    first.release();
    EXPECT_EQ(pool.referenceCount(index), 1u);
    EXPECT_EQ(second.getText(), "core-pool-shared");
    second.release();
    EXPECT_EQ(pool.referenceCount(index), 0u);
    const size_t entries = pool.entryCount();
    StringHandle reused("core-pool-another");
    // The entry freed at count 0 is reused, so a new text leaves the entry count unchanged; 17 is
    // the byte length of "core-pool-another".
    EXPECT_EQ(pool.entryCount(), entries);
    EXPECT_EQ(reused.getLength(), 17u);
    const uint32_t reusedIndex = reused.getIndex();

    // A copy takes a reference of its own, a move takes the other's over.
    StringHandle copy(reused);
    EXPECT_EQ(pool.referenceCount(reusedIndex), 2u);
    StringHandle moved(std::move(copy));
    EXPECT_EQ(pool.referenceCount(reusedIndex), 2u);
    // The move leaves kNoText in the source and the count at 2. A narrow handle has empty wide
    // text.
    EXPECT_EQ(copy.getIndex(), StringHandle::kNoText);
    EXPECT_EQ(moved.getText(), "core-pool-another");
    EXPECT_EQ(moved.getWideText(), u"");
}

TEST(CoreStringPool, HandlesFromSeveralThreadsKeepTheCountsRight) {
    StringPool<std::string>& pool = StringPool<std::string>::instance();
    StringHandle keeper("core-pool-threads");
    std::vector<std::thread> threads;
    // Four threads each run 500 rounds of a shared handle, a copy of it and one of seven texts of
    // their own. Afterwards only keeper's reference remains.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                StringHandle shared("core-pool-threads");
                StringHandle own("core-pool-thread-" + std::to_string(t) + "-" + std::to_string(i % 7));
                StringHandle copy(shared);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(pool.referenceCount(keeper.getIndex()), 1u);
    EXPECT_EQ(keeper.getText(), "core-pool-threads");
}

TEST(CoreParamStream, StringHandlesTravelWithTheirWidth) {
    ParamStream stream;
    stream.writeStringHandle(StringHandle(u"wide\ntext")).writeStringHandle(StringHandle(std::string("narrow")));
    StringHandle wide;
    StringHandle narrow;
    stream.readStringHandle(wide).readStringHandle(narrow);
    EXPECT_TRUE(wide.isWide());
    EXPECT_EQ(wide.getWideText(), u"wide\ntext");
    EXPECT_EQ(narrow.getText(), "narrow");
}

TEST(CoreException, SourceTagsAndCauses) {
    // Only the file name after the last "/" or "\" is kept, with the line.
    EXPECT_EQ(makeSourceTag("src/corelib/Ims.cpp", 12), " @logsrc{file=\"Ims.cpp\" line=12};");
    EXPECT_EQ(makeSourceTag("C:\\src\\Ims.cpp", 7), " @logsrc{file=\"Ims.cpp\" line=7};");
    EXPECT_EQ(makeSourceTag("Ims.cpp", 1), " @logsrc{file=\"Ims.cpp\" line=1};");

    ParamStream params;
    params.writeInt(3);
    const Exception cause("@x{X};", makeSourceTag("a.cpp", 1), params);
    // The cause keeps its message and parameter; the wrapper is named Exception and lists only its
    // own source tag.
    const Exception passed(makeSourceTag("b.cpp", 2), cause);
    EXPECT_EQ(passed.getName(), "Exception");
    ASSERT_EQ(passed.getCauses().size(), 1u);
    EXPECT_EQ(passed.getCauses()[0].getMessage(), "@x{X};");
    EXPECT_EQ(passed.getCauses()[0].getParameters().size(), 1u);
    EXPECT_EQ(passed.getSourceTags(), std::vector<std::string>{" @logsrc{file=\"b.cpp\" line=2};"});
}
