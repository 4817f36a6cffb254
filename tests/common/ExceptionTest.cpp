/*
 * Tests that each Exception class describes itself as its category, the message for its code and a
 * code text of module id and code. Codes without a message fall back to "Unknown error".
 * getFullText adds a line with the extra text and a line of trace labels, each after a CRLF.
 * addTrace grows the trace, ULMARO_PASS_ON rethrows with the class kept, and a copy owns its own
 * trace.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/ConfigException.h"
#include "common/CoreException.h"
#include "common/CronException.h"
#include "common/FileException.h"
#include "common/JobException.h"
#include "common/JobSpecException.h"
#include "common/ProtocolException.h"
#include "common/TimeException.h"

using namespace Ulmaro;

namespace {

struct DescribeCase {
    std::shared_ptr<Exception> exception;
    const char* expected;
};

}  // namespace

TEST(ExceptionTest, DescribesEveryClassWithItsTableCategoryAndModule) {
    const DescribeCase cases[] = {
        {std::make_shared<FileException>(5), "File: File cannot be opened. (Code: 60.5)"},
        {std::make_shared<FileException>(27), "File: Unknown error (Code: 60.27)"},
        {std::make_shared<FileException>(28), "File: An error occurred. (No changes made.) (Code: 60.28)"},
        {std::make_shared<ProtocolException>(9), "Protocol/Network: Wrong type received. (Code: 3.9)"},
        {std::make_shared<ProtocolException>(14), "Protocol/Network: Unknown error (Code: 3.14)"},
        {std::make_shared<ProtocolException>(16), "Protocol/Network: Job not defined. (Code: 3.16)"},
        {std::make_shared<ConfigException>(1), "Configuration: Error in conf file. (Code: 1.1)"},
        {std::make_shared<CoreException>(0), "Core: No exception! (Code: 0.0)"},
        {std::make_shared<CoreException>(16), "Core: Unknown error (Code: 0.16)"},
        {std::make_shared<TimeException>(1), "Time: Days out of range: (0 - 24,855). (Code: 4.1)"},
        {std::make_shared<TimeException>(9),
         "Time: Illegal date/time. Cannot have date before 01.01.1970 0:00:00! (Code: 4.9)"},
        {std::make_shared<CronException>(4), "Cron: Cannot find message file for Cron. (Code: 5.4)"},
        {std::make_shared<JobSpecException>(5), "JobSpec: Wrong type used. (Code: 62.5)"},
        {std::make_shared<JobException>(1),
         "Job: The job was never started. execute() missing or failed (Code: 61.1)"},
        {std::make_shared<JobException>(-1), "Job: Unknown error (Code: 61.-1)"},
        {std::make_shared<Exception>(5), "Exception: Unknown error (Code: 63.5)"},
    };
    // Codes past a class's table, and negative ones, give "Unknown error" while the code text
    // still shows the code given, e.g. 61.-1.
    for (const auto& c : cases) {
        EXPECT_EQ(c.exception->describe(), c.expected);
        // Built from a code alone: no extra line, no trace line.
        EXPECT_EQ(c.exception->getFullText(), c.expected);
    }
}

TEST(ExceptionTest, FullTextHasExtraTextAndTraceLines) {
    FileException e(FileException::FL_CANNOT_OPEN, "C:\\data\\x.in", "src/common/FilePlain.cpp", 120);
    e.addTrace("/build/src/network/Protocol.cpp", 82);
    // Each further line starts with "  >  ": first the extra text in parentheses, then the trace
    // entries joined by " - ", each a label followed by its line number in parentheses.
    EXPECT_EQ(e.getFullText(),
              "File: File cannot be opened. (Code: 60.5)\r\n"
              "  >  (C:\\data\\x.in)\r\n"
              "  >  FilePlain.(120) - Protocol.(82)");
    EXPECT_EQ(e.getCodeText(), "60.5");
    EXPECT_EQ(e.getExtraText(), "C:\\data\\x.in");
}

TEST(ExceptionTest, ExtraTextWithoutTraceAndTraceWithoutExtraText) {
    CronException withText(CronException::CR_IS_RUNNING, "main", nullptr, 0);
    EXPECT_EQ(withText.getFullText(), "Cron: The main loop is already running. (Code: 5.2)\r\n  >  (main)");
    CronException withTrace(CronException::CR_IS_RUNNING, "", "Cron.cpp", 7);
    EXPECT_EQ(withTrace.getFullText(), "Cron: The main loop is already running. (Code: 5.2)\r\n  >  Cron.(7)");
}

TEST(ExceptionTest, TraceLabels) {
    struct Case {
        const char* path;
        const char* label;
    };
    const Case cases[] = {
        {"a\\b\\Protocol.cpp", "Protocol."},
        {"a/b/Two.dots.cpp", "Two.dots."},
        {"NoDot", "NoDot"},
        {"dir/", ""},
        {"Mixed\\dir/File.h", "File."},
    };
    // A label is the name after the last slash or backslash, kept up to and including its last
    // dot. A name without a dot is kept whole, and a path ending in a separator gives an empty
    // label but still adds an entry.
    for (const auto& c : cases) {
        Exception e(1);
        e.addTrace(c.path, 3);
        ASSERT_EQ(e.getTrace().size(), 1u) << c.path;
        EXPECT_EQ(e.getTrace()[0].label, c.label) << c.path;
    }
    Exception e(1);
    // An empty path adds nothing to the trace.
    e.addTrace("", 3);
    EXPECT_TRUE(e.getTrace().empty());
    e.addTrace("a.c", 1);
    e.addTrace("b.c", 2);
    e.addTrace("c.c", 3);
    EXPECT_EQ(e.getFullText(), "Exception: Unknown error (Code: 63.1)\r\n  >  a.(1) - b.(2) - c.(3)");
}

TEST(ExceptionTest, PassingOnKeepsTheClassAndGrowsTheTrace) {
    auto thrower = [] { ULMARO_THROW(TimeException, TimeException::TM_INPUT, "12:xx"); };
    auto passer = [&] {
        try {
            thrower();
        } catch (Exception& e) {
            // The handler below still catches a TimeException although this handler names only
            // Exception, and the pass-on adds a second trace entry.
            ULMARO_PASS_ON(e);
        }
    };
    try {
        passer();
        FAIL() << "nothing thrown";
    } catch (TimeException& e) {
        EXPECT_EQ(e.getCode(), TimeException::TM_INPUT);
        ASSERT_EQ(e.getTrace().size(), 2u);
        // The first entry is the throw site in this file; module id 4 belongs to TimeException, as
        // its code texts 4.x show.
        EXPECT_EQ(e.getTrace()[0].label, "ExceptionTest.");
        EXPECT_EQ(e.getModuleId(), 4);
    }
}

TEST(ExceptionTest, CopiesCarryCodeTraceAndText) {
    JobException original(JobException::JB_PROCESS, "pid 7", "Process.cpp", 10);
    // The copy's trace is its own: adding to it leaves the original with one entry.
    JobException copy(original);
    copy.addTrace("Caller.cpp", 20);
    EXPECT_EQ(original.getTrace().size(), 1u);
    EXPECT_EQ(copy.getTrace().size(), 2u);
    EXPECT_EQ(copy.getExtraText(), "pid 7");
    EXPECT_EQ(copy.describe(), original.describe());
}
