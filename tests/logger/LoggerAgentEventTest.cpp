/*
 * Checks the agent for the target "system:", which turns each log line into a platform event. The
 * first character chooses the event type and the rest of the line becomes the event text. Debug
 * and empty lines are refused without an event.
 */
#include <gtest/gtest.h>

#include "logger/LoggerAgentEvent.h"
#include "support/RecordingEventSink.h"

using namespace Ulmaro;
using Ulmaro::Platform::EventType;

TEST(LoggerAgentEventTest, FirstCharacterChoosesTheEventType) {
    UlmaroTest::RecordingEventSink sink;
    LoggerAgentEvent agent;
    EXPECT_EQ(agent.getTarget(), "system:");
    struct Case {
        const char* line;
        EventType type;
        const char* text;
    };
    // '0' gives Information, '1' gives Warning, and '2', '3' and '4' give Error. The first
    // character is always dropped, so "4" leaves an empty text.
    const Case cases[] = {
        {"0(27.31.08) 12: Started.", EventType::Information, "(27.31.08) 12: Started."},
        {"1(27.07.04) 12: Careful.", EventType::Warning, "(27.07.04) 12: Careful."},
        {"2(27.31.02) 12: Failed.", EventType::Error, "(27.31.02) 12: Failed."},
        {"3x", EventType::Error, "x"},
        {"4", EventType::Error, ""},
        // The text is never a format.
        {"2%s%n%x", EventType::Error, "%s%n%x"},
    };
    for (const Case& c : cases) EXPECT_TRUE(agent.write(c.line)) << c.line;
    const auto events = sink.events();
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, cases[i].type) << cases[i].line;
        EXPECT_EQ(events[i].text, cases[i].text);
    }
}

TEST(LoggerAgentEventTest, DebugLinesAreNotReported) {
    UlmaroTest::RecordingEventSink sink;
    LoggerAgentEvent agent;
    // A refused line returns false and leaves the agent ready, as the next write shows.
    EXPECT_FALSE(agent.write("9(27.31)    12: debug text"));
    EXPECT_FALSE(agent.write(""));
    EXPECT_TRUE(sink.events().empty());
    // Nothing stays taken: the next report goes out.
    EXPECT_TRUE(agent.write("0(27.31.08) 12: next"));
    EXPECT_EQ(sink.events().size(), 1u);
}
