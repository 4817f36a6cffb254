/*
 * Checks Status, a result the size of one pointer that is ok when default-built and otherwise
 * holds a kind, a message and an error number. Each failure kind has a factory and a matching
 * predicate, and toString puts the kind's name before the message. The error-number form of
 * ioError appends the system's description and the number's symbolic name. withContext puts text
 * in front while keeping kind and number. Copies are independent of each other, and a moved-from
 * status reads ok.
 */
#include "common/Status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using Ulmaro::Status;

namespace {

// Being ok must stay as cheap as a pointer: the good path returns one everywhere.
static_assert(sizeof(Status) == sizeof(void*));

// A default status prints OK, with an empty message and error number 0.
TEST(StatusTest, OkHasNoKindNoTextAndNoErrorNumber) {
    const Status status;
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(status.code(), Status::Code::Ok);
    EXPECT_EQ(status.toString(), "OK");
    EXPECT_EQ(status.message(), "");
    EXPECT_EQ(status.errorNumber(), 0);
    EXPECT_FALSE(status.isIoError());
}

// Each factory joins its two texts with ": " after the kind's name. std::function takes the
// member-function pointers and calls each with the status as its object.
TEST(StatusTest, EachKindSaysWhatFailedAfterItsName) {
    const struct {
        Status status;
        Status::Code code;
        std::function<bool(const Status&)> is;
        const char* text;
    } cases[] = {
        {Status::invalidArgument("bad port", "\"70000\""), Status::Code::InvalidArgument, &Status::isInvalidArgument,
         "Invalid argument: bad port: \"70000\""},
        {Status::notFound("no such file"), Status::Code::NotFound, &Status::isNotFound, "Not found: no such file"},
        {Status::corruption("checksum", "differs"), Status::Code::Corruption, &Status::isCorruption,
         "Corruption: checksum: differs"},
        {Status::notSupported("protocol 9"), Status::Code::NotSupported, &Status::isNotSupported,
         "Not supported: protocol 9"},
        {Status::ioError("cannot read", "short read"), Status::Code::IoError, &Status::isIoError,
         "IO error: cannot read: short read"},
        {Status::timedOut("receive", "30 s"), Status::Code::TimedOut, &Status::isTimedOut,
         "Timed out: receive: 30 s"},
        {Status::stopped("upload"), Status::Code::Stopped, &Status::isStopped, "Stopped: upload"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.status.ok()) << c.text;
        EXPECT_EQ(c.status.code(), c.code) << c.text;
        EXPECT_TRUE(c.is(c.status)) << c.text;
        EXPECT_EQ(c.status.toString(), c.text);
        EXPECT_EQ(c.status.errorNumber(), 0) << c.text;
        // Exactly one predicate holds.
        int holding = 0;
        // Summing every case's predicate over one status shows that the kinds don't overlap:
        // exactly one holds.
        for (const auto& other : cases) holding += other.is(c.status) ? 1 : 0;
        EXPECT_EQ(holding, 1) << c.text;
    }
}

// The errno overload keeps the number and appends the system's description and its symbolic name,
// e.g. ENOSPC adds ": No space left on device (ENOSPC)".
TEST(StatusTest, AFailedSystemCallKeepsItsErrorNumberAndDescribesIt) {
    const Status full = Status::ioError("cannot write a.dat", ENOSPC);
    EXPECT_TRUE(full.isIoError());
    EXPECT_EQ(full.errorNumber(), ENOSPC);
    EXPECT_EQ(full.message(), "cannot write a.dat: No space left on device (ENOSPC)");
    // No error number: nothing is added, and none is claimed.
    const Status none = Status::ioError("cannot write a.dat", 0);
    EXPECT_EQ(none.errorNumber(), 0);
    EXPECT_EQ(none.message(), "cannot write a.dat");
}

// withContext returns a new status and leaves inner unchanged; on an ok status it adds nothing,
// and the result stays ok.
TEST(StatusTest, ContextGoesBeforeTheMessageAndKeepsKindAndErrorNumber) {
    const Status inner = Status::ioError("cannot sync", EIO);
    const Status outer = inner.withContext("storing a.dat");
    EXPECT_EQ(outer.code(), Status::Code::IoError);
    EXPECT_EQ(outer.errorNumber(), EIO);
    EXPECT_EQ(outer.message(), "storing a.dat: cannot sync: Input/output error (EIO)");
    EXPECT_EQ(inner.message(), "cannot sync: Input/output error (EIO)");
    EXPECT_TRUE(Status().withContext("storing a.dat").ok());
}

// Assignment copies the failure, so overwriting original leaves copy as it was.
TEST(StatusTest, CopiesAreIndependentAndAMovedFromStatusIsOk) {
    Status original = Status::notFound("a.dat");
    Status copy = original;
    original = Status::corruption("b.dat");
    EXPECT_EQ(copy.toString(), "Not found: a.dat");
    EXPECT_EQ(original.toString(), "Corruption: b.dat");

    const Status& same = copy;
    copy = same;  // assigning a status to itself keeps the failure
    EXPECT_EQ(copy.toString(), "Not found: a.dat");
    copy = Status();
    EXPECT_TRUE(copy.ok());

    Status moved = std::move(original);
    EXPECT_EQ(moved.toString(), "Corruption: b.dat");
    EXPECT_TRUE(original.ok());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
