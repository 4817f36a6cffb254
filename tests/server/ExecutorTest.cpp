/*
 * Tests the job executor in ServerFunctions. It covers running a definition's operations, refusing
 * unusable operation lists, getconf reads into typed variables, if and run nesting with its depth
 * bound, the stop flag, instance naming, the address-text check and how the cron functions depend
 * on the core's lifetime. Most tests build a JobSetUp from the config entries of testEntries,
 * define jobs from text, and run them by name or through executeJob. They then check the result, 0
 * for success and -1 for failure, and the parameters of the coded messages that were logged.
 * ContextRun calls runOperations directly so that the JobContext's variables and operation index
 * can still be read after the run.
 */
#include "server/ServerFunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cron/Cron.h"
#include "cron/JobOperation.h"
#include "logger/ProtocolMessages.h"
#include "server/Core.h"
#include "server/SiblingPrograms.h"
#include "server/InstanceNames.h"
#include "server/JobContext.h"
#include "server/JobTestSupport.h"
#include "support/SmallStack.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::JobSetUp;

namespace {

// Test keys below "test".
std::string testEntries(const std::string& directory) {
    // Every key sits in group "test", so getconf reads them as "test.flag", "test.int" and so on.
    // The text value keeps its spaces here, while the getconf test expects "Some Text" without
    // them. keyname holds a key name so that one getconf can take its key from a string variable.
    return confGroup("test", confEntry("flag", "Bool", "true") + confEntry("real", "Real", "2.5") +
                                 confEntry("int", "Integer", "42") + confEntry("text", "String", "  Some Text ") +
                                 confEntry("dir", "DirName", directory) + confEntry("keyname", "String", "test.int"));
}

// Runs a definition's operations in a context the test can read afterwards.
struct ContextRun {
    JobContext context;
    int32_t result = 0;

    // Fills the fields runOperations reads before calling it. The instance name "<name>-1" has the
    // form makeInstanceName gives to a first run.
    ContextRun(const JobSetUp& setUp, const std::string& name) {
        context.core = setUp.core();
        context.log = setUp.core()->jobLog();
        context.operations = &JobSetUp::definition(name).getOperations();
        context.instanceName = name + "-1";
        result = ServerFunctions::runOperations(context);
    }
};

// Variable names are 1-based slots, so int1 lands in integers[0]. In Five, the header is operation
// 0, so the failing missing.key read is operation 3. An empty str1 at the end shows that the
// operations after it never ran.
TEST(ExecutorTest, AHeaderAloneSucceedsAndAFailingOperationEndsTheRun) {
    JobSetUp setUp(testEntries("/data"));
    setUp.define(
        "Empty {\n}\n"
        "Five {\n getconf int1 \"test.int\"\n getconf int2 \"test.int\"\n getconf int3 \"missing.key\"\n"
        " getconf str1 \"test.text\"\n getconf str2 \"test.text\"\n}\n");
    EXPECT_EQ(setUp.run("Empty"), 0);
    ContextRun five(setUp, "Five");
    EXPECT_EQ(five.result, -1);
    // The first two ran, the third failed, the last two did not run.
    EXPECT_EQ(five.context.variables.integers[0], 42);
    EXPECT_EQ(five.context.variables.integers[1], 42);
    EXPECT_EQ(five.context.operationIndex, 3);
    EXPECT_EQ(five.context.variables.strings[0], "");
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::CONF_KEY), std::vector<std::string>{"missing.key"});
    EXPECT_EQ(setUp.run("Five"), -1);
}

// Each case is refused with -1 and one TEXT message naming the check it failed: null list, empty
// list, first operation not a header, header without a name, and a second header.
TEST(ExecutorTest, UnusableOperationListsAreRefused) {
    JobSetUp setUp;
    std::vector<JobOperation> empty;
    std::vector<JobOperation> notHeader;
    notHeader.emplace_back(JobOperation::MONOPOLIZE, std::vector<std::string>{"x"});
    std::vector<JobOperation> unnamed;
    unnamed.emplace_back(JobOperation::HEADER);
    std::vector<JobOperation> secondHeader;
    secondHeader.emplace_back(JobOperation::HEADER, std::vector<std::string>{"x"});
    secondHeader.emplace_back(JobOperation::HEADER, std::vector<std::string>{"y"});
    struct Case {
        std::vector<JobOperation>* operations;
        std::string parameter;
    };
    const Case cases[] = {
        {nullptr, "executeJob:Param1"},
        {&empty, "executeJob:Param2"},
        {&notHeader, "executeJob:Param3"},
        {&unnamed, "executeJob:Param4"},
        {&secondHeader, "ServerFunctions::executeJob func.ID=JFUNC_NAME"},
    };
    for (const Case& c : cases) {
        setUp.log().clear();
        EXPECT_EQ(ServerFunctions::executeJob(setUp.core(), c.operations), -1) << c.parameter;
        EXPECT_EQ(setUp.errorParameters(ProtocolMessages::TEXT), std::vector<std::string>{c.parameter});
    }
}

// Code 19 is unknown to the executor, so the run fails, but no coded message is written for it.
TEST(ExecutorTest, UnknownCodesFailWithoutAMessage) {
    JobSetUp setUp;
    std::vector<JobOperation> operations;
    operations.emplace_back(JobOperation::HEADER, std::vector<std::string>{"Agent"});
    operations.emplace_back(19);
    EXPECT_EQ(ServerFunctions::executeJob(setUp.core(), &operations), -1);
    EXPECT_TRUE(setUp.log().coded().empty());
}

// Each prefix picks a store and the digit picks a 1-based slot: bool1 gives flags[0], float2 gives
// reals[1], int3 gives integers[2] and str2 gives strings[1]. datadir lands in strings[3], and
// "/data//in" comes back as "/data/in/" with the double slash collapsed and a trailing slash
// added.
TEST(ExecutorTest, GetconfReadsEachKindOfVariable) {
    JobSetUp setUp(testEntries(std::string("/data//in")));
    setUp.define(
        "Read {\n getconf bool1 \"test.flag\"\n getconf float2 \"test.real\"\n getconf int3 \"test.int\"\n"
        " getconf str2 \"test.text\"\n getconf datadir \"test.dir\"\n getconf str1 \"test.keyname\"\n"
        " getconf sumlevel str1\n}\n");
    ContextRun read(setUp, "Read");
    ASSERT_EQ(read.result, 0);
    const JobVariables& variables = read.context.variables;
    EXPECT_TRUE(variables.flags[0]);
    EXPECT_DOUBLE_EQ(variables.reals[1], 2.5);
    EXPECT_EQ(variables.integers[2], 42);
    EXPECT_EQ(variables.strings[1], "Some Text");
    EXPECT_EQ(variables.strings[3], "/data/in/");
    // A key read from a string variable.
    EXPECT_EQ(variables.integers[3], 42);
    // The last getconf took its key from str1, which held "test.int", and stored 42 in
    // integers[3]. lookupText and targetIndex keep that last lookup.
    EXPECT_EQ(variables.lookupText, "test.int");
    EXPECT_EQ(variables.targetIndex, 3);
}

TEST(ExecutorTest, GetconfRefusesWrongArguments) {
    JobSetUp setUp(testEntries("/data"));
    setUp.define(
        "Missing {\n getconf int1 \"no.such.key\"\n}\n"
        "WrongType {\n getconf bool1 \"test.int\"\n}\n"
        "Literal {\n getconf \"x\" \"test.int\"\n}\n"
        "OneArgument {\n getconf int1\n}\n"
        "KeyKind {\n getconf int1 int2\n}\n");
    struct Case {
        std::string definition;
        int32_t number;
        std::vector<std::string> parameters;
    };
    // Both unreadable keys, a missing one and one of the wrong type, give message 14 with the key.
    // The argument errors name the definition, the operation and the argument number. A count
    // error also gives the count found and the count wanted, here 1 and 2. A kind error gives the
    // kind wanted.
    const Case cases[] = {
        {"Missing", 14, {"no.such.key"}},
        {"WrongType", 14, {"test.int"}},
        {"Literal", 65, {"Literal", "getconf", "1"}},
        {"OneArgument", 63, {"OneArgument", "getconf", "1", "2"}},
        {"KeyKind", 64, {"KeyKind", "getconf", "2", "string"}},
    };
    for (const Case& c : cases) {
        setUp.log().clear();
        EXPECT_EQ(setUp.run(c.definition), -1) << c.definition;
        EXPECT_EQ(setUp.errorParameters(c.number), c.parameters) << c.definition;
    }
}

TEST(ExecutorTest, VariablesOutsideTheStoreAreOfTheWrongKind) {
    JobSetUp setUp(testEntries("/data"));
    // Hand-built operations the parser never makes.
    for (const char* target : {"s7", "f3", "x1", "s"}) {
        std::vector<JobOperation> operations;
        operations.emplace_back(JobOperation::HEADER, std::vector<std::string>{"Hand"});
        operations.emplace_back(JobOperation::GETCONF, std::vector<std::string>{target, "qtest.int"});
        setUp.log().clear();
        EXPECT_EQ(ServerFunctions::executeJob(setUp.core(), &operations), -1) << target;
        EXPECT_EQ(setUp.errorParameters(ProtocolMessages::ARGUMENT_KIND),
                  (std::vector<std::string>{"Hand", "getconf", "1", "variable"}))
            << target;
    }
    std::vector<JobOperation> operations;
    operations.emplace_back(JobOperation::HEADER, std::vector<std::string>{"Hand"});
    // run wants a string literal, so a variable argument is refused with the kind "string".
    operations.emplace_back(JobOperation::RUN, std::vector<std::string>{"s9"});
    setUp.log().clear();
    EXPECT_EQ(ServerFunctions::executeJob(setUp.core(), &operations), -1);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::ARGUMENT_KIND),
              (std::vector<std::string>{"Hand", "run", "1", "string"}));
}

TEST(ExecutorTest, IfRunsItsDefinitionOnlyWhenTheFlagIsSet) {
    JobSetUp setUp(testEntries("/data"));
    setUp.define(
        "Unset {\n if bool1 then \"Missing\"\n}\n"
        "Set {\n getconf bool2 \"test.flag\"\n if bool2 then \"Missing\"\n}\n"
        "SetGood {\n getconf bool2 \"test.flag\"\n if bool2 then \"Good\"\n}\n"
        "NotBool {\n if int1 then \"Good\"\n}\n"
        "Good {\n getconf int1 \"test.int\"\n}\n");
    // bool1 was never set, so the test fails and "Missing" is never looked up. The run still
    // returns 0, and no error 68 is logged.
    EXPECT_EQ(setUp.run("Unset"), 0);
    EXPECT_TRUE(setUp.log().hasDebug("If-test failed"));
    EXPECT_FALSE(setUp.hasError(68));
    EXPECT_EQ(setUp.run("SetGood"), 0);
    // Once the flag is true, the target must exist, so Set fails with NO_DEFINITION and the name
    // it wanted.
    EXPECT_EQ(setUp.run("Set"), -1);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::NO_DEFINITION),
              (std::vector<std::string>{"Set", "if", "Missing"}));
    EXPECT_EQ(setUp.run("NotBool"), -1);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::ARGUMENT_KIND),
              (std::vector<std::string>{"NotBool", "if", "1", "bool"}));
}

TEST(ExecutorTest, RunFailsWithItsDefinitionAndForAMissingOne) {
    JobSetUp setUp(testEntries("/data"));
    setUp.define(
        "Good {\n getconf int1 \"test.int\"\n}\n"
        "Bad {\n getconf int1 \"no.such.key\"\n}\n"
        "RunsGood {\n run \"Good\"\n}\n"
        "RunsBad {\n run \"Bad\"\n}\n"
        "RunsNothing {\n run \"Nothing\"\n}\n"
        "TwoNames {\n run \"Good\" \"Bad\"\n}\n");
    EXPECT_EQ(setUp.run("RunsGood"), 0);
    // A nested run that fails makes the outer run fail too.
    EXPECT_EQ(setUp.run("RunsBad"), -1);
    EXPECT_EQ(setUp.run("RunsNothing"), -1);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::NO_DEFINITION),
              (std::vector<std::string>{"RunsNothing", "run", "Nothing"}));
    EXPECT_EQ(setUp.run("TwoNames"), -1);
    // Two names are given where run takes one, so the count message reports 2 found and 1 wanted.
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::ARGUMENT_COUNT),
              (std::vector<std::string>{"TwoNames", "run", "2", "1"}));
}

// Definitions that run each other nest without end: on a stack of a
// connection thread's size the runs stop at their bound.
TEST(ExecutorTest, SelfRecursionEndsAtTheDepthLimit) {
    JobSetUp setUp;
    setUp.define("Self {\n run \"Self\"\n}\n");
    // runOnConnectionStack reports whether the call finished on a stack of a connection thread's
    // size. Finishing there shows that the depth bound stops the nesting before the stack runs
    // out.
    EXPECT_TRUE(UlmaroTest::runOnConnectionStack([&] { EXPECT_EQ(setUp.run("Self"), -1); }));
    // Every level fails, yet only one Depth message is logged.
    EXPECT_EQ(setUp.countErrors(ProtocolMessages::TEXT), 1);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::TEXT), std::vector<std::string>{"executeJob:Depth"});
    int32_t started = 0;
    for (const std::string& line : setUp.log().debugLines()) {
        if (line.find("ServerFunctions::executeJob: Started Self-") == 0) ++started;
    }
    // The outermost run and 16 nested ones.
    EXPECT_EQ(started, ServerFunctions::kMaxNesting + 1);
}

TEST(ExecutorTest, WithTheStopFlagSetARunDoesNothingAndLogsNothing) {
    JobSetUp setUp(testEntries("/data"));
    setUp.define("Bad {\n getconf int1 \"no.such.key\"\n}\n");
    // With the stop flag set, a failing definition and even a null list both return 0 and write no
    // records. initialize clears the flag, and Bad fails again.
    ServerFunctions::signalStop(setUp.coreRef());
    EXPECT_TRUE(setUp.log().hasDebug("Got signal to stop."));
    setUp.log().clear();
    EXPECT_EQ(setUp.run("Bad"), 0);
    EXPECT_EQ(ServerFunctions::executeJob(setUp.core(), nullptr), 0);
    EXPECT_TRUE(setUp.log().records().empty());
    ServerFunctions::initialize(setUp.coreRef());
    EXPECT_EQ(setUp.run("Bad"), -1);
}

TEST(ExecutorTest, InstanceNamesCountOnAndSkipMinusOne) {
    std::atomic<uint32_t> counter{0};
    EXPECT_EQ(makeInstanceName("SendData", counter), "SendData-1");
    EXPECT_EQ(makeInstanceName("SendData", counter), "SendData-2");
    // From 0xFFFFFFFE the counter steps past 0xFFFFFFFF, which reads as -1, and the next name uses
    // 1, so neither -1 nor 0 is ever given out.
    counter.store(0xFFFFFFFEu);
    EXPECT_EQ(makeInstanceName("SendData", counter), "SendData-1");
    EXPECT_EQ(counter.load(), 1u);
    // The next value, 0x80000000, is printed as a signed 32-bit number, which gives
    // "X--2147483648".
    counter.store(0x7FFFFFFFu);
    EXPECT_EQ(makeInstanceName("X", counter), "X--2147483648");
}

TEST(ExecutorTest, AddressTextsAreHexDigitsAndPunctuation) {
    // Hex digits, '.', ':', '[' and ']' pass, and so does the empty string. Letters past 'f', a
    // trailing space and non-ASCII bytes fail.
    const std::pair<std::string, bool> cases[] = {
        {"10.0.0.1", true}, {"fe80::1", true}, {"", true}, {"[::1]:80", true},
        {"server1", false}, {"host.example", false}, {"10.0.0.1 ", false}, {"caf\xc3\xa9", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isAddressText(text), expected) << text;
}

}  // namespace

namespace {

TEST(ExecutorTest, RunJobByNameRunsADefinitionAndNeverWaitsForAMissingCron) {
    JobSetUp setUp(testEntries("/data"));
    setUp.define("Good {\n getconf int1 \"test.int\"\n}\n");
    // A missing name gives -1 with an UNDEFINED message naming it.
    EXPECT_EQ(ServerFunctions::runJobByName(setUp.core(), "Good"), 0);
    EXPECT_EQ(ServerFunctions::runJobByName(setUp.core(), "Nothing"), -1);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::UNDEFINED), std::vector<std::string>{"Nothing"});
    setUp.core()->stopCron(false);
    setUp.log().clear();
    // Once the cron is stopped, runJobByName returns -1 at once. It writes only a debug line and
    // no coded message.
    EXPECT_EQ(ServerFunctions::runJobByName(setUp.core(), "Good"), -1);
    EXPECT_TRUE(setUp.log().hasDebug("ServerFunctions::runJobByName: No cron; \"Good\" is not run."));
    EXPECT_TRUE(setUp.log().coded().empty());
}

TEST(ExecutorTest, ARunWhoseCoreLostItsCronFindsNoDefinitionAndNeverWaits) {
    JobSetUp setUp;
    setUp.define("Outer {\n run \"Inner\"\n}\nInner {\n}\n");
    EXPECT_EQ(setUp.run("Outer"), 0);
    // The core's shutdown stops its cron while a run may still go on.
    setUp.core()->stopCron(false);
    // The nested lookup for Inner needs the cron, so after stopCron it reports NO_DEFINITION for
    // Inner instead of waiting for a cron.
    EXPECT_EQ(setUp.run("Outer"), -1);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::NO_DEFINITION),
              (std::vector<std::string>{"Outer", "run", "Inner"}));
}

TEST(ExecutorTest, TheCronsFunctionsRunForTheCoreWhileItIsThere) {
    JobSetUp setUp;
    setUp.define("Empty {\n}\n");
    std::weak_ptr<Core> weak;
    Cron::JobFunctions functions;
    {
        auto core = UlmaroTest::makeTestCore(setUp.log(), SmartPointer<ConfReader>());
        weak = core;
        // The functions are built from a core that exists only in this block, with an empty
        // ConfReader. Every built-in name in kBuiltinNames must be present.
        functions = ServerFunctions::jobFunctions(core);
        for (const char* name : Cron::kBuiltinNames) EXPECT_TRUE(functions.builtins.count(name) == 1) << name;
        EXPECT_EQ(functions.executor(JobSetUp::definition("Empty").getJobData()), 0);
    }
    // The functions did not keep the core: once it is gone they do nothing.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(functions.executor(JobSetUp::definition("Empty").getJobData()), -1);
    EXPECT_EQ(functions.builtins["DataLoader"](nullptr), -1);
}

}  // namespace
