#include "logger/LoggerAgentFactory.h"

#include <gtest/gtest.h>

#include "common/SmartPointer.h"
#include "logger/LoggerAgent.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::TempDir;

namespace {

TEST(LoggerAgentFactoryTest, AgentsFromTargets) {
    SmartPointer<LoggerAgent> agent;
    // An empty pointer has the empty target.
    EXPECT_EQ(LoggerAgentFactory::agentTarget(agent), "");
    ASSERT_TRUE(LoggerAgentFactory::createAgent("system:", agent));
    EXPECT_EQ(agent->getKind(), LoggerAgent::KIND_EVENT);
    EXPECT_EQ(agent->getEventForm(), 1);
    EXPECT_EQ(LoggerAgentFactory::agentTarget(agent), "system:");

    TempDir dir;
    ASSERT_TRUE(LoggerAgentFactory::createAgent("file:///" + dir.file("server.log"), agent));
    EXPECT_EQ(agent->getKind(), LoggerAgent::KIND_FILE);
    EXPECT_EQ(agent->getEventForm(), 0);
    EXPECT_EQ(agent->getTarget(), "file:///" + dir.file("server.log"));
    EXPECT_EQ(LoggerAgentFactory::agentTarget(agent), "file:///");

    // A file agent without a file writes nothing and says so.
    ASSERT_TRUE(LoggerAgentFactory::createAgent("file:///", agent));
    EXPECT_EQ(agent->getTarget(), "file:///");
    EXPECT_FALSE(agent->write("lost"));

    SmartPointer<LoggerAgent> kept;
    ASSERT_TRUE(LoggerAgentFactory::createAgent("system:", kept));
    LoggerAgent* before = kept.get();
    EXPECT_FALSE(LoggerAgentFactory::createAgent("System:", kept));
    EXPECT_FALSE(LoggerAgentFactory::createAgent("file://x", kept));
    EXPECT_FALSE(LoggerAgentFactory::createAgent("", kept));
    EXPECT_EQ(kept.get(), before);

    kept.destroyObject();
    EXPECT_EQ(LoggerAgentFactory::agentTarget(kept), "");
}

}  // namespace
