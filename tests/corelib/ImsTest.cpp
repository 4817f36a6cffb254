/*
 * Exercises the message system. TestAgent hooks broadcasts by general, group and type, answers
 * with a fixed code or a test-supplied function, and counts its calls. broadcast() dispatches one
 * message through the Ims instance. Hook tables 0 to 2 are visited in order. The tests cover hook
 * ids and duplicates, early stops, once-hooks, the debug level and trace messages, hook changes
 * during a dispatch, and deleting an agent while another thread is inside its call. Glob matching
 * is checked last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corelib/GlobMatch.h"
#include "corelib/Ims.h"
#include "corelib/ImsAgent.h"
#include "corelib/Logger.h"

using namespace UlmaroCorelib;

namespace {

// A participant whose hooked answers come from the test; it counts its calls.
class TestAgent : public ImsAgent {
public:
    explicit TestAgent(int32_t answer = Ims::kHandled) : ImsAgent("coretest"), answer_(answer) {}
    // detach runs here while calls and onCall still exist; the last test shows that deleting an
    // agent blocks until a call running on another thread returns.
    ~TestAgent() override { detach(); }

    int32_t handleHookedMessage(uint64_t hookId, const ImsMessage& message) override {
        ++calls;
        if (onCall) return onCall(hookId, message);
        return answer_;
    }
    int32_t handleMessage(const ImsMessage&) override { return answer_; }

    // Atomic because hooked calls may run on a sender thread, as in the destruction test.
    std::atomic<int32_t> calls{0};
    std::function<int32_t(uint64_t, const ImsMessage&)> onCall;

private:
    const int32_t answer_;
};

bool broadcast(const std::string& general, const std::string& group = "g", const std::string& type = "t") {
    // dispatch returns true only when some hook handled the message.
    return Ims::getInstance().dispatch(ImsMessage(general, group, type));
}

}  // namespace

TEST(CoreIms, DuplicateHooksThrowForTheSameAgentOnly) {
    TestAgent first;
    TestAgent second;
    first.setMessageHook(false, "coretest-dup", "g", "t", 2);
    // Same general, group and type count as a duplicate for one agent even in another table. The
    // exception wraps a single cause of the same name holding the message key. Another agent may
    // still hook that key.
    try {
        first.setMessageHook(false, "coretest-dup", "g", "t", 1);
        FAIL() << "no exception";
    } catch (const ImsAgent::Hook_Duplicate& e) {
        EXPECT_EQ(e.getName(), "Hook_Duplicate");
        ASSERT_EQ(e.getCauses().size(), 1u);
        EXPECT_EQ(e.getCauses()[0].getName(), "Hook_Duplicate");
        EXPECT_EQ(e.getCauses()[0].getMessage(),
                  "@ims.hook.duplicate{Trying to set a hook identical to a hook already set};");
    }
    EXPECT_NE(second.setMessageHook(false, "coretest-dup", "g", "t", 0), 0u);
}

TEST(CoreIms, IdsGrowByOneAndTheLargestIsReused) {
    TestAgent agent;
    const uint64_t a = agent.setMessageHook(false, "coretest-ids", "a", "", 1);
    const uint64_t b = agent.setMessageHook(false, "coretest-ids", "b", "", 1);
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
    EXPECT_TRUE(agent.removeMessageHook(b));
    EXPECT_FALSE(agent.removeMessageHook(b));
    // Ids rise by one. After the highest id b is removed, the next hook gets b again, and a second
    // removal of b fails.
    EXPECT_EQ(agent.setMessageHook(false, "coretest-ids", "c", "", 1), b);
}

TEST(CoreIms, RemovingAHookTakesItFromItsOwnTable) {
    TestAgent early;
    TestAgent late;
    // The same key in tables 0 and 2.
    const uint64_t inTable2 = late.setMessageHook(false, "coretest-table", "g", "t", 2);
    early.setMessageHook(false, "coretest-table", "g", "t", 0);
    EXPECT_TRUE(late.removeMessageHook(inTable2));
    // A new hook of the late agent must be called, not a stale id.
    late.setMessageHook(false, "coretest-table", "g", "t", 2);
    // Both hooks run once, so the removal took only the table-2 entry and the new table-2 hook is
    // found.
    EXPECT_TRUE(broadcast("coretest-table"));
    EXPECT_EQ(early.calls, 1);
    EXPECT_EQ(late.calls, 1);
}

TEST(CoreIms, AnAnswerOfThreeStopsTheLaterTables) {
    TestAgent stopper(Ims::kHandledStop);
    TestAgent second;
    TestAgent third;
    // Empty group and type match any, so stopper in table 0 answers the "g"/"t" broadcast first,
    // and its stop answer keeps tables 1 and 2 from running.
    stopper.setMessageHook(false, "coretest-stop", "", "", 0);
    second.setMessageHook(false, "coretest-stop", "g", "", 1);
    third.setMessageHook(false, "coretest-stop", "g", "t", 2);
    EXPECT_TRUE(broadcast("coretest-stop"));
    EXPECT_EQ(stopper.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(third.calls, 0);
    EXPECT_FALSE(broadcast("coretest-nobody"));
}

TEST(CoreIms, OnceHooksGoAfterAHandledBroadcast) {
    TestAgent handler(Ims::kHandled);
    TestAgent ignoring(Ims::kNotHandled);
    // Answers 2: removed.
    handler.setMessageHook(true, "coretest-once", "a", "", 1);
    // Answers 1 after an earlier hook answered 2: removed as well.
    ignoring.setMessageHook(true, "coretest-once", "a", "", 2);
    // Answers 1 in an unhandled broadcast: stays.
    ignoring.setMessageHook(true, "coretest-once", "b", "", 1);
    // Trace: the "a" broadcast calls handler (answer 2), then ignoring's table-2 hook (answer 1),
    // and both once-hooks go. The "b" broadcast is unhandled, so its hook stays. Later broadcasts
    // reach only that hook, bringing ignoring to 3 calls.
    EXPECT_TRUE(broadcast("coretest-once", "a"));
    EXPECT_FALSE(broadcast("coretest-once", "b"));
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(ignoring.calls, 2);
    EXPECT_FALSE(broadcast("coretest-once", "a"));
    EXPECT_FALSE(broadcast("coretest-once", "b"));
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(ignoring.calls, 3);
}

TEST(CoreIms, LevelMessagesSetBothLoggersWithinTheRange) {
    Logger& locks = lockLogger();
    Logger& agents = agentLogger();
    TestAgent sender;
    EXPECT_TRUE(sender.sendMessage(ImsMessage("debug", "level", "3")));
    // Levels 3 and 7 are taken by both loggers, while 8 and −1 are still answered true but change
    // nothing. isTraced is false just above the level.
    EXPECT_EQ(locks.getLevel(), 3);
    EXPECT_EQ(agents.getLevel(), 3);
    EXPECT_TRUE(sender.sendMessage(ImsMessage("debug", "level", "8")));
    EXPECT_TRUE(sender.sendMessage(ImsMessage("debug", "level", "-1")));
    EXPECT_EQ(locks.getLevel(), 3);
    EXPECT_EQ(agents.getLevel(), 3);
    EXPECT_FALSE(locks.isTraced(4));
    EXPECT_TRUE(sender.sendMessage(ImsMessage("debug", "level", "7")));
    EXPECT_EQ(locks.getLevel(), 7);
    EXPECT_FALSE(locks.isTraced(8));
    // Sent straight to one participant, past the hooks.
    EXPECT_TRUE(sender.sendMessage(locks, ImsMessage("debug", "level", "7")));
    EXPECT_FALSE(sender.sendMessage(locks, ImsMessage("debug", "other", "7")));
    EXPECT_EQ(agents.getLoggerName(), "imsagent");
}

TEST(CoreIms, TracesReachHooksWithTheirRecord) {
    TestAgent listener;
    const Logger::LogMessageParameter* seen = nullptr;
    std::string text;
    int32_t parameters = 0;
    listener.onCall = [&](uint64_t, const ImsMessage& message) {
        seen = dynamic_cast<const Logger::LogMessageParameter*>(message.getParameter());
        if (seen != nullptr) {
            text = seen->text;
            parameters = static_cast<int32_t>(seen->parameters.size());
        }
        return Ims::kHandled;
    };
    // Table 2 for "debug"/"debug"/"5" catches trace5. Its parameter is a LogMessageParameter with
    // the format text and the one written value, and the trace8 call does not reach the hook.
    const uint64_t hook = listener.setMessageHook(false, "debug", "debug", "5", 2);
    ParamStream params;
    params.writeInt(1);
    agentLogger().trace5("core test %", params);
    agentLogger().trace8("never");
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(text, "core test %");
    EXPECT_EQ(parameters, 1);
    listener.removeMessageHook(hook);
}

TEST(CoreIms, HandlersMaySetAndRemoveHooksDuringADispatch) {
    TestAgent changer;
    TestAgent victim;
    const uint64_t victimHook = victim.setMessageHook(false, "coretest-change", "g", "z", 1);
    changer.onCall = [&](uint64_t, const ImsMessage&) {
        changer.setMessageHook(false, "coretest-change", "added", "", 0);
        victim.removeMessageHook(victimHook);
        return Ims::kHandled;
    };
    changer.setMessageHook(false, "coretest-change", "g", "", 0);
    // The changer's table-0 call removes victim's table-1 hook before table 1 is reached, so the
    // removed hook is skipped within the same dispatch.
    EXPECT_TRUE(broadcast("coretest-change", "g", "z"));
    EXPECT_EQ(changer.calls, 1);
    EXPECT_EQ(victim.calls, 0);
}

TEST(CoreIms, DestroyingAnAgentWaitsForCallsOfOtherThreads) {
    auto* agent = new TestAgent;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int32_t> afterRelease{0};
    agent->onCall = [&](uint64_t, const ImsMessage&) {
        entered.set_value();
        released.wait();
        ++afterRelease;  // touches the agent's state after the wait
        return Ims::kHandled;
    };
    agent->setMessageHook(false, "coretest-gone", "g", "t", 1);
    std::thread sender([] { EXPECT_TRUE(broadcast("coretest-gone")); });
    entered.get_future().wait();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete agent;
        destroyed = true;
    });
    // 50 ms lets the destroyer finish if it did not wait; it must still be blocked until release
    // lets the hooked call return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed);
    release.set_value();
    sender.join();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(afterRelease, 1);
    // Its hook went with it.
    EXPECT_FALSE(broadcast("coretest-gone"));
}

TEST(CoreGlobMatch, WildcardsMatchTheWholeText) {
    const struct {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"abc", "a*c", true},   {"abc", "a?c", true},   {"abc", "a**c", true}, {"abc", "*", true},
        {"abc", "ab", false},   {"abc", "", false},     {"", "*", true},       {"", "", true},
        {"", "?", false},       {"abc", "*c", true},    {"abc", "*b", false},  {"aXbXc", "a*b*c", true},
        {"abcbc", "*bc", true}, {"abc", "abc?", false}, {"ab", "a*?", true},
    };
    // "*" matches any run, including an empty one, and "?" matches exactly one byte. The pattern
    // must cover the whole text, so "" matches only "", and "*bc" on "abcbc" needs "*" to take
    // "abc".
    for (const auto& c : cases) {
        EXPECT_EQ(globMatch(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
    }
}
