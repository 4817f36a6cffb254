/*
 * Tests ProtocolHandler's process-wide slots for the logger, the conf reader and the cron, and how
 * ProtocolLog writes through the logger. A slot that is set is seen by its find, has and get
 * accessors, and a get on a slot set to null waits until a real object arrives. After a release
 * every get throws PR_MISSING_LOGGER instead of waiting, and so does a coded ProtocolLog message.
 * The slots are shared across tests, so each test releases what it set.
 */
#include "network/ProtocolHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ProtocolTestSupport.h"
#include "common/ProtocolException.h"
#include "common/ThreadInstance.h"
#include "cron/Cron.h"
#include "network/ProtocolLog.h"
#include "support/FakeClock.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::LogCapture;
using UlmaroTest::thrownCode;

namespace {

// With no logger a debug text is dropped and wants reports false, without blocking.
TEST(ProtocolHandlerTest, WithoutALoggerDebugTextsAreDroppedAtOnce) {
    ProtocolHandler::releaseLogger();
    EXPECT_FALSE(ProtocolHandler::hasLogger());
    EXPECT_TRUE(ProtocolHandler::findLogger().isNull());
    // Nothing to write to, and nothing waits.
    ProtocolLog::debug(0, "dropped");
    EXPECT_FALSE(ProtocolLog::wants(0));
}

TEST(ProtocolHandlerTest, TheLoggerIsFoundOnceSetAndLogsAsModuleThree) {
    LogCapture capture;
    // The unit logs as module 3, so the coded error 37 is found under that module with its one
    // parameter.
    ProtocolHandler::setLogger(capture.makeUnit(3));
    EXPECT_TRUE(ProtocolHandler::hasLogger());
    EXPECT_EQ(ProtocolHandler::findLogger().get(), ProtocolHandler::getLoggerHandle().get());
    ProtocolLog::debug(2, "a line");
    ProtocolLog::error(37, ProtocolLog::text("/x"));
    EXPECT_TRUE(capture.hasDebug("a line"));
    EXPECT_EQ(capture.parametersOf(LogCommons::ERROR, 3, 37), std::vector<std::string>{"/x"});
    ProtocolHandler::releaseLogger();
}

TEST(ProtocolHandlerTest, AWaitingReaderGetsTheLoggerWhenItIsSet) {
    UlmaroTest::FakeClock clock;
    LogCapture capture;
    ProtocolHandler::releaseLogger();
    // A null logger, unlike a release, leaves getLoggerHandle waiting, so the reader thread blocks
    // until the unit below is set.
    ProtocolHandler::setLogger(SmartPointer<LoggerUnit>());
    std::atomic<LoggerUnit*> seen{nullptr};
    std::thread reader([&] { seen = ProtocolHandler::getLoggerHandle().get(); });
    const SmartPointer<LoggerUnit> unit = capture.makeUnit(3);
    ProtocolHandler::setLogger(unit);
    reader.join();
    EXPECT_EQ(seen.load(), unit.get());
    ProtocolHandler::releaseLogger();
}

TEST(ProtocolHandlerTest, ALoggerDestroyedEarlyCountsAsMissing) {
    LogCapture capture;
    SmartPointer<LoggerUnit> unit = capture.makeUnit(3);
    ProtocolHandler::setLogger(unit);
    // Destroying the object behind the handle empties the slot as far as hasLogger is concerned.
    unit.destroyObject();
    EXPECT_FALSE(ProtocolHandler::hasLogger());
    ProtocolHandler::releaseLogger();
}

TEST(ProtocolHandlerTest, AfterTheReleaseNoAccessorWaits) {
    UlmaroTest::ProtocolSetUp setUp;
    ProtocolHandler::releaseCron();
    ProtocolHandler::releaseConfReader();
    ProtocolHandler::releaseLogger();
    // Every accessor throws the same code, including those for the cron and the conf reader.
    EXPECT_EQ(thrownCode<ProtocolException>([] { ProtocolHandler::getCronHandle(); }),
              ProtocolException::PR_MISSING_LOGGER);
    EXPECT_EQ(thrownCode<ProtocolException>([] { ProtocolHandler::getConfReaderHandle(); }),
              ProtocolException::PR_MISSING_LOGGER);
    EXPECT_EQ(thrownCode<ProtocolException>([] { ProtocolHandler::getLoggerHandle(); }),
              ProtocolException::PR_MISSING_LOGGER);
    // A coded message after the end of a core fails instead of hanging its thread.
    EXPECT_EQ(thrownCode<ProtocolException>([] { ProtocolLog::error(81); }), ProtocolException::PR_MISSING_LOGGER);
}

TEST(ProtocolHandlerTest, TheConstructorStoresTheCronForEveryAccessor) {
    struct Handler : ProtocolHandler {
        using ProtocolHandler::ProtocolHandler;
        // start does nothing, so building the handler exercises only the constructor.
        void start() override {}
    };
    UlmaroTest::ProtocolSetUp setUp;
    ProtocolHandler::releaseCron();
    EXPECT_TRUE(ProtocolHandler::findCron().isNull());
    const SmartPointer<Cron> cron(new Cron(setUp.log().centre(), setUp.reader()));
    { const Handler handler(cron, setUp.reader(), setUp.log().makeUnit(3)); }
    EXPECT_EQ(ProtocolHandler::findCron().get(), cron.get());
    EXPECT_EQ(ProtocolHandler::getCronHandle().get(), cron.get());
    // The handler without a cron leaves the stored one in place.
    { const Handler handler(setUp.reader(), setUp.log().makeUnit(3)); }
    EXPECT_EQ(ProtocolHandler::findCron().get(), cron.get());
    ProtocolHandler::releaseCron();
    EXPECT_TRUE(ProtocolHandler::findCron().isNull());
    EXPECT_EQ(thrownCode<ProtocolException>([] { ProtocolHandler::getCronHandle(); }),
              ProtocolException::PR_MISSING_LOGGER);
}

TEST(ProtocolHandlerTest, AWorkerAskedToStopGivesUpWaitingForTheReader) {
    LogCapture capture;
    // Set to null so the worker's get waits instead of throwing at once.
    ProtocolHandler::setConfReader(SmartPointer<ConfReader>());
    std::atomic<int32_t> code{0};
    std::atomic<bool> waiting{false};
    ThreadInstance worker([&]() -> int32_t {
        waiting = true;
        code = thrownCode<ProtocolException>([] { ProtocolHandler::getConfReaderHandle(); });
        return 0;
    });
    worker.execute();
    while (!waiting) std::this_thread::yield();
    // The stop must end the wait; the worker then records PR_MISSING_LOGGER.
    EXPECT_EQ(worker.stop(false, -1, 5000), 1);
    EXPECT_EQ(code.load(), ProtocolException::PR_MISSING_LOGGER);
    // A reader set later is for the next core, not for the worker that gave up.
    const SmartPointer<ConfReader> reader(new ConfReader(capture.centre()));
    ProtocolHandler::setConfReader(reader);
    EXPECT_EQ(ProtocolHandler::getConfReaderHandle().get(), reader.get());
    ProtocolHandler::releaseConfReader();
}

}  // namespace
