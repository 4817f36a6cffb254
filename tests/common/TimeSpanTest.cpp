/*
 * Tests TimeSpan, a signed second count that covers INT32_MIN to INT32_MAX, through its text form,
 * its field view and its arithmetic. TimeSpan::parse turns text into TimeSpanFields, which hold
 * days, hours, minutes and seconds as magnitudes plus a negative flag; a TimeSpan built from those
 * fields then gives the seconds, and parsedSeconds takes that path. Further tests cover the range
 * checks in set, the code and text thrown for bad input, wrapping on overflow and how division
 * treats its divisor.
 */
#include <gtest/gtest.h>

#include <climits>

#include "common/TimeException.h"
#include "common/TimeSpan.h"

using namespace Ulmaro;

namespace {

// Goes from text to fields to seconds, so both the negative flag and the clamping done by parse
// show in the returned count.
int32_t parsedSeconds(const std::string& text) { return TimeSpan(TimeSpan::parse(text)).getSeconds(); }

}  // namespace

TEST(TimeSpanTest, TextFormRoundTrips) {
    // Zero fields are left out, and the sign comes right after P for the whole span, so -90 is
    // written P-1M30S. INT32_MAX splits into 24855 days (2147472000 s) plus 11647 s, which is 3 h
    // 14 min 7 s. INT32_MIN is one second larger in magnitude, hence 8 s, so the fields hold a
    // magnitude that int32_t itself cannot.
    const struct {
        int32_t seconds;
        const char* text;
    } cases[] = {
        {0, "P0"},           {90061, "P1D1H1M1S"}, {5400, "P1H30M"}, {-90, "P-1M30S"},
        {-86400, "P-1D"},    {59, "P59S"},         {86400 * 3 + 7, "P3D7S"},
        {INT32_MAX, "P24855D3H14M7S"},             {INT32_MIN, "P-24855D3H14M8S"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimeSpan(c.seconds).toString(), c.text) << c.seconds;
        EXPECT_EQ(parsedSeconds(c.text), c.seconds) << c.text;
    }
}

TEST(TimeSpanTest, ParseReadsTheDigitsBeforeEachLetter) {
    // The cases show that parse takes, for D, H, M and S, the digit run right before the first
    // occurrence of that letter, and that ignoredText returns what it skips. P5 D gives no days
    // because the run before D is empty, P1.5H gives 5 hours and skips 1., and a run too long for
    // int32_t clamps to INT32_MAX.
    const struct {
        const char* text;
        // What the server passes over, which the configuration check refuses.
        const char* ignored;
        TimeSpanFields fields;
    } cases[] = {
        {"", "", {0, 0, 0, 0, false}},
        {"P", "", {0, 0, 0, 0, false}},
        {"P0", "", {0, 0, 0, 0, false}},
        {"P1D2H3M4S", "", {1, 2, 3, 4, false}},
        {"P4S3M", "", {0, 0, 3, 4, false}},  // the order of the groups does not matter
        {"P1Y", "1Y", {0, 0, 0, 0, false}},
        {"P5 D", "5 D", {0, 0, 0, 0, false}},  // the digit run before the letter is empty
        {"P 5D", " ", {5, 0, 0, 0, false}},
        {"P90M", "", {0, 0, 90, 0, false}},
        {"PT1H30M", "", {0, 1, 30, 0, false}},
        {"P1M", "", {0, 0, 1, 0, false}},  // a minute, never a month
        {"P1.5H", "1.", {0, 5, 0, 0, false}},
        {"P2D3D", "3D", {2, 0, 0, 0, false}},  // only the first group of a letter counts
        {"P-1D", "", {1, 0, 0, 0, true}},
        {"P-", "", {0, 0, 0, 0, true}},
        {"P1d", "1d", {0, 0, 0, 0, false}},  // letters are case-sensitive
        {"P1W", "1W", {0, 0, 0, 0, false}},  // no weeks
        {"P1DT12H", "", {1, 12, 0, 0, false}},
        {"P1DT", "T", {1, 0, 0, 0, false}},
        {"PT1HT2M", "T", {0, 1, 2, 0, false}},  // one T only
        {"P1H 30M", " ", {0, 1, 30, 0, false}},
        {"P99999999999999999999D", "", {INT32_MAX, 0, 0, 0, false}},
    };
    for (const auto& c : cases) {
        const TimeSpanFields f = TimeSpan::parse(c.text);
        EXPECT_EQ(f.days, c.fields.days) << c.text;
        EXPECT_EQ(f.hours, c.fields.hours) << c.text;
        EXPECT_EQ(f.minutes, c.fields.minutes) << c.text;
        EXPECT_EQ(f.seconds, c.fields.seconds) << c.text;
        EXPECT_EQ(f.negative, c.fields.negative) << c.text;
        EXPECT_EQ(TimeSpan::ignoredText(c.text), c.ignored) << c.text;
    }
    // The fields above keep days 1 with negative set, and the sign is applied only when a TimeSpan
    // is built from them.
    EXPECT_EQ(parsedSeconds("P-1D"), -86400);
}

TEST(TimeSpanTest, ParseRejectsTextNotStartingWithP) {
    // Only an uppercase P as the very first character is accepted; a leading sign, a digit, a
    // space or a lowercase p all throw TM_INPUT.
    for (const char* text : {"-P1D", "1D", " P1D", "p1d"}) {
        try {
            TimeSpan::parse(text);
            ADD_FAILURE() << text;
        } catch (const TimeException& e) {
            EXPECT_EQ(e.getCode(), TimeException::TM_INPUT);
            EXPECT_EQ(e.getExtraText(), "Expected 'P' in beginning of time span.");
            EXPECT_FALSE(e.getTrace().empty());
        }
    }
}

TEST(TimeSpanTest, SetChecksEachFieldAndKeepsTheOldValueOnFailure) {
    // set accepts days within ±24855 (24855 × 86400 still fits int32_t, but 24856 days does not),
    // hours 0 to 23, and minutes and seconds 0 to 59. It checks the fields in that order and
    // throws the failing field's code with empty extra text.
    const struct {
        int32_t d, h, m, s;
        int32_t code;  // TM_NONE: accepted
    } cases[] = {
        {24856, 0, 0, 0, TimeException::TM_DAYS},   {-24856, 0, 0, 0, TimeException::TM_DAYS},
        {-24855, 0, 0, 0, TimeException::TM_NONE},  {24855, 0, 0, 0, TimeException::TM_NONE},
        {0, 24, 0, 0, TimeException::TM_HOURS},     {0, -1, 0, 0, TimeException::TM_HOURS},
        {0, 0, 60, 0, TimeException::TM_MINUTES},   {0, 0, -1, 0, TimeException::TM_MINUTES},
        {0, 0, 0, 60, TimeException::TM_SECONDS},   {0, 0, 0, -1, TimeException::TM_SECONDS},
        {99999, 99, 99, 99, TimeException::TM_DAYS},  // the first failing check wins
        {1, 23, 59, 59, TimeException::TM_NONE},
    };
    for (const auto& c : cases) {
        // Starting from 77 lets the test see that a rejected set leaves the value untouched.
        TimeSpan span(77);
        if (c.code == TimeException::TM_NONE) {
            span.set(c.d, c.h, c.m, c.s);
            EXPECT_EQ(span.getSeconds(), c.d * 86400 + c.h * 3600 + c.m * 60 + c.s);
            continue;
        }
        try {
            span.set(c.d, c.h, c.m, c.s);
            ADD_FAILURE() << c.d << " " << c.h << " " << c.m << " " << c.s;
        } catch (const TimeException& e) {
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_EQ(e.getExtraText(), "");
        }
        EXPECT_EQ(span.getSeconds(), 77);
    }
}

TEST(TimeSpanTest, FieldsAndDays) {
    // getFields splits the magnitude and sets the flag: -3661 is 1 h 1 min 1 s, negated.
    const TimeSpanFields f = TimeSpan(-3661).getFields();
    EXPECT_EQ(f.days, 0);
    EXPECT_EQ(f.hours, 1);
    EXPECT_EQ(f.minutes, 1);
    EXPECT_EQ(f.seconds, 1);
    EXPECT_TRUE(f.negative);
    const TimeSpanFields min = TimeSpan(INT32_MIN).getFields();
    EXPECT_EQ(min.days, 24855);
    EXPECT_EQ(min.seconds, 8);
    EXPECT_EQ(TimeSpan(-86401).getDays(), -1);  // truncated toward zero
    EXPECT_EQ(TimeSpan(172799).getDays(), 1);
    EXPECT_EQ(TimeSpan(1, 2, 3, 4).getSeconds(), 93784);
    EXPECT_EQ(TimeSpan(0, -1, 0, 0).getSeconds(), -3600);  // no range check
    // The flag negates the whole sum: -(86400 + 3600) = -90000.
    EXPECT_EQ(TimeSpan(TimeSpanFields{1, 1, 0, 0, true}).getSeconds(), -90000);
}

TEST(TimeSpanTest, ArithmeticWrapsInsteadOfOverflowing) {
    EXPECT_EQ((TimeSpan(100) + TimeSpan(-30)).getSeconds(), 70);
    EXPECT_EQ((5 + TimeSpan(10)).getSeconds(), 15);
    // Addition wraps modulo 2^32, so INT32_MAX + 1 gives INT32_MIN.
    EXPECT_EQ((TimeSpan(INT32_MAX) + TimeSpan(1)).getSeconds(), INT32_MIN);
    EXPECT_EQ(TimeSpan(TimeSpanFields{INT32_MAX, 0, 0, 0, false}).getSeconds(),
              static_cast<int32_t>(static_cast<int64_t>(INT32_MAX) * 86400));
}

// The divisor is truncated toward zero first: 2.9 becomes 2, so 7 / 2 = 3, and -1.5 becomes -1,
// giving -7. A divisor that truncates to zero, such as 0.5 or 0.0, leaves the span unchanged, and
// INT32_MIN / -1 stays INT32_MIN.
TEST(TimeSpanTest, DivisionTruncatesTheDivisorAndNeverDividesByZero) {
    EXPECT_EQ((TimeSpan(3600) / 2).getSeconds(), 1800);
    EXPECT_EQ((TimeSpan(7) / 2.9).getSeconds(), 3);
    EXPECT_EQ((TimeSpan(-7) / 2).getSeconds(), -3);
    EXPECT_EQ((TimeSpan(7) / -1.5).getSeconds(), -7);
    EXPECT_EQ((TimeSpan(7) / 0.5).getSeconds(), 7);
    EXPECT_EQ((TimeSpan(7) / 0.0).getSeconds(), 7);
    EXPECT_EQ((TimeSpan(INT32_MIN) / -1).getSeconds(), INT32_MIN);
    EXPECT_EQ((TimeSpan(INT32_MAX) / 1e30).getSeconds(), 0);
}

TEST(TimeSpanTest, TimeBaseComparesAndNeverStoresNegativeSeconds) {
    TimeSpan a(5);
    // setSeconds clamps a negative value to zero, while the constructor keeps negatives, as minus
    // below shows.
    a.setSeconds(-5);
    EXPECT_EQ(a.getSeconds(), 0);
    EXPECT_TRUE(a.isZero());
    const TimeSpan minus(-1);
    const TimeSpan plus(1);
    EXPECT_TRUE(minus < plus);
    EXPECT_TRUE(minus <= plus);
    EXPECT_TRUE(plus > minus);
    EXPECT_TRUE(plus != minus);
    EXPECT_TRUE(TimeSpan(1) == plus);
    EXPECT_FALSE(plus < plus);
}
