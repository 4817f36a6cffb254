/*
 * Holds one job's schedule settings behind a mutex, plus an atomic next-run second that can be
 * read and shifted without the lock. While the spec is locked, setters throw JS_LOCKED.
 * computeNextRunLocked places the run on a grid of periods from periodBase_, adding the offset and
 * a random delay below the spread; with a period it always leaves at least 30 seconds of lead.
 * loadRunTime may push that run later from a stored last run time. jumpStart sets it to now once
 * until rearmed. compare orders specs by next run for runsLater and runsEarlier.
 */
#include "cron/JobSpec.h"

#include <algorithm>
#include <limits>

#include "common/JobSpecException.h"
#include "common/Resources.h"
#include "cron/JobRandom.h"
#include "platform/MutexLock.h"
#include "platform/MutexPairLock.h"

namespace Ulmaro {

namespace {

// The largest second a 32-bit value holds; every planned time is kept at or below it.
constexpr int64_t kLatest = std::numeric_limits<int32_t>::max();
// A run is never planned less than this many seconds ahead.
constexpr int64_t kLeadSeconds = 30;

// Negative sums become 0 and sums past kLatest become kLatest, so offsetting or shifting a run
// never wraps.
int32_t clampToDateTime(int64_t seconds) { return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, kLatest)); }

}  // namespace

// The first plan keeps periodBase_, so the run lands on the first grid point from it that leaves
// the 30-second lead.
JobSpec::JobSpec() : nextRun_(periodBase_.getSeconds()) {
    Platform::MutexLock hold(mutex_);
    computeNextRunLocked(true);
}

JobSpec::~JobSpec() = default;

// The caller must already hold mutex_; line is the caller's own line and goes into the exception.
void JobSpec::throwIfLocked(int32_t line) const {
    if (locked_) throw JobSpecException(JobSpecException::JS_LOCKED, "", __FILE__, line);
}

std::string JobSpec::getDescription() const {
    Platform::MutexLock hold(mutex_);
    return description_;
}

TimeSpan JobSpec::getPeriod() const {
    Platform::MutexLock hold(mutex_);
    return period_;
}

TimeSpan JobSpec::getOffset() const {
    Platform::MutexLock hold(mutex_);
    return offset_;
}

TimeSpan JobSpec::getSpread() const {
    Platform::MutexLock hold(mutex_);
    return spread_;
}

TimeSpan JobSpec::getTimeout() const {
    Platform::MutexLock hold(mutex_);
    return timeout_;
}

TimeSpan JobSpec::getRetryDelay() const {
    Platform::MutexLock hold(mutex_);
    return retryDelay_;
}

DateTime JobSpec::getPeriodBase() const {
    Platform::MutexLock hold(mutex_);
    return periodBase_;
}

bool JobSpec::isRepetitive() const {
    Platform::MutexLock hold(mutex_);
    return repetitive_;
}

bool JobSpec::hasStarted() const {
    Platform::MutexLock hold(mutex_);
    return started_;
}

bool JobSpec::getRepeatWhileBusy() const {
    Platform::MutexLock hold(mutex_);
    return repeatWhileBusy_;
}

bool JobSpec::getDieWithParent() const {
    Platform::MutexLock hold(mutex_);
    return dieWithParent_;
}

uint32_t JobSpec::getMaxConcurrent() const {
    Platform::MutexLock hold(mutex_);
    return maxConcurrent_;
}

int32_t JobSpec::getRetriesLeft() const {
    Platform::MutexLock hold(mutex_);
    return retriesLeft_;
}

int32_t JobSpec::getJumpStartState() const {
    Platform::MutexLock hold(mutex_);
    return jumpStartState_;
}

bool JobSpec::isLocked() const {
    Platform::MutexLock hold(mutex_);
    return locked_;
}

void JobSpec::unlock() {
    Platform::MutexLock hold(mutex_);
    locked_ = false;
}

void JobSpec::lock() {
    Platform::MutexLock hold(mutex_);
    locked_ = true;
}

void JobSpec::setName(const std::string& name) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    name_ = name;
}

void JobSpec::setDescription(const std::string& description) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    description_ = description;
}

void JobSpec::setPeriod(const TimeSpan& period) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    period_ = period;
    periodText_.clear();
}

// Call after setPeriod, which clears the text, because the text is compared with the period held
// at that moment. With a one-hour period PT1H is kept, while 1H is dropped for lacking the leading
// P, and getPeriodText then falls back to the period's own text.
void JobSpec::setPeriodText(const std::string& text) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    // Kept only when it says exactly the period held, with nothing ignored.
    const bool exact = !text.empty() && text[0] == 'P' && TimeSpan::ignoredText(text).empty() &&
                       TimeSpan(TimeSpan::parse(text)) == period_;
    periodText_ = exact ? text : std::string();
}

std::string JobSpec::getPeriodText() const {
    Platform::MutexLock hold(mutex_);
    return periodText_.empty() ? period_.toString() : periodText_;
}

void JobSpec::setOffset(const TimeSpan& offset) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    offset_ = offset;
}

void JobSpec::setSpread(const TimeSpan& spread) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    spread_ = spread;
}

void JobSpec::setTimeout(const TimeSpan& timeout) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    timeout_ = timeout;
}

void JobSpec::setRetryDelay(const TimeSpan& retryDelay) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    retryDelay_ = retryDelay;
}

void JobSpec::setMaxRetry(int32_t retries) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    retriesLeft_ = retries;
}

void JobSpec::setMaxConcurrent(int32_t maximum) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    maxConcurrent_ = static_cast<uint32_t>(maximum);
}

void JobSpec::setRepetitive(bool repetitive) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    repetitive_ = repetitive;
}

void JobSpec::setDieWithParent(bool dieWithParent) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    dieWithParent_ = dieWithParent;
}

void JobSpec::setRepeatWhileBusy(bool repeat) {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    repeatWhileBusy_ = repeat;
}

// Copies settings only: locked_, jumpStartState_, periodBase_ and nextRun_ keep their values, so
// planning for a new period needs reset or computeNextRun afterwards. The pair lock holds both
// mutexes, so neither side changes mid-copy.
void JobSpec::assign(const JobSpec& other) {
    // Copying onto itself changes nothing, but a locked spec still throws as it would for any
    // other source.
    if (&other == this) {
        Platform::MutexLock hold(mutex_);
        throwIfLocked(__LINE__);
        return;
    }
    Platform::MutexPairLock hold(mutex_, other.mutex_);
    throwIfLocked(__LINE__);
    name_ = other.name_;
    description_ = other.description_;
    period_ = other.period_;
    periodText_ = other.periodText_;
    offset_ = other.offset_;
    spread_ = other.spread_;
    timeout_ = other.timeout_;
    retryDelay_ = other.retryDelay_;
    retriesLeft_ = other.retriesLeft_;
    maxConcurrent_ = other.maxConcurrent_;
    repetitive_ = other.repetitive_;
    started_ = other.started_;
    dieWithParent_ = other.dieWithParent_;
    repeatWhileBusy_ = other.repeatWhileBusy_;
    operationName_ = other.operationName_;
}

// Jump start moves through three states. jumpStart goes from none to pending and sets the run to
// now; markJumpStarted sets done; rearmJumpStart goes from done back to none. A call while pending
// or done does nothing.
void JobSpec::jumpStart() {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    if (jumpStartState_ != JUMP_START_NONE) return;
    nextRun_.store(DateTime().getSeconds());
    jumpStartState_ = JUMP_START_PENDING;
}

void JobSpec::markJumpStarted() {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    jumpStartState_ = JUMP_START_DONE;
}

void JobSpec::rearmJumpStart() {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    if (jumpStartState_ == JUMP_START_DONE) jumpStartState_ = JUMP_START_NONE;
}

// While a jump start is pending, the base still moves to the current period, but the run set to
// now is left in place.
void JobSpec::reset() {
    Platform::MutexLock hold(mutex_);
    throwIfLocked(__LINE__);
    periodBase_.setToNow();
    periodBase_.roundDown(period_);
    if (jumpStartState_ != JUMP_START_PENDING) computeNextRunLocked(true);
}

void JobSpec::computeNextRun(bool keepBase) {
    Platform::MutexLock hold(mutex_);
    computeNextRunLocked(keepBase);
}

// The caller holds mutex_. The delay is below the spread, e.g. 41 % 600 is 41; since next never
// exceeds 32,767, neither does the delay, whatever the spread.
int32_t JobSpec::drawDelay() const {
    const int32_t spread = spread_.getSeconds();
    return spread > 0 ? JobRandom::next() % spread : 0;
}

// keepBase false moves one period past the base first, so a plan made after a run does not land on
// the same grid point again.
void JobSpec::computeNextRunLocked(bool keepBase) {
    const int64_t r = drawDelay();
    const int64_t now = DateTime().getSeconds();
    const int64_t offset = offset_.getSeconds();
    const int64_t period = period_.getSeconds();
    // Without a period there is no grid: the base becomes now and the run is now plus offset and
    // delay, with no 30-second lead.
    if (period <= 0) {
        periodBase_.setSeconds(static_cast<int32_t>(now));
        nextRun_.store(clampToDateTime(now + offset + r));
        return;
    }
    // The grid point k periods on is the first one that is not more than
    // (offset + r - 30) seconds before now. Found by division rather than one
    // step per period, so a grid far behind costs no more than one near.
    const int64_t w = offset + r - kLeadSeconds;
    int64_t base = periodBase_.getSeconds();
    if (!keepBase) base = std::min(base + period, kLatest);
    // A date-time holds no instant before the epoch.
    if (std::max<int64_t>(base + w, 0) < now) {
        // Example: period 3600, base 0, offset 0 and delay 0 give w = -30. With now at 10000,
        // (10000 + 30 + 3599) / 3600 is 3 and the base becomes 10800. With now at 10790 the
        // quotient is 4 and the base 14400, since 10800 would leave only 10 seconds.
        base += (now - w - base + period - 1) / period * period;
    }
    if (base >= kLatest) {
        // The grid ends at the latest second: past it, "now" stands still and
        // could never be left 30 seconds behind.
        periodBase_.setSeconds(static_cast<int32_t>(kLatest));
        // Even the last grid point leaves less than the lead, so the run is set to the latest
        // second and nothing further is searched.
        if (kLatest + w < now) {
            nextRun_.store(static_cast<int32_t>(kLatest));
            return;
        }
        base = kLatest;
    }
    periodBase_.setSeconds(static_cast<int32_t>(base));
    nextRun_.store(clampToDateTime(base + offset + r));
}

// Lock-free: on failure compare_exchange_weak reloads current, so each retry applies the shift to
// the newest value. A run at 100 shifted by -300 becomes 0.
void JobSpec::moveNextRun(int64_t seconds) {
    int32_t current = nextRun_.load();
    while (!nextRun_.compare_exchange_weak(current, clampToDateTime(current + seconds))) {
    }
}

// Plans from the stored last run: one period on, rounded down to the period, plus a fresh delay
// and the offset. The result only ever moves the run later, never earlier.
void JobSpec::loadRunTime() {
    int32_t lastRun = 0;
    // A missing value, one that is not a number, or a name the store refuses.
    if (getResourceNumber(name_ + "RunTime", lastRun) != 0) return;
    Platform::MutexLock hold(mutex_);
    // A pending jump start keeps its run at now.
    if (jumpStartState_ == JUMP_START_PENDING) return;
    DateTime next(lastRun);
    next += period_;
    next.roundDown(period_);
    next += TimeSpan(drawDelay());
    next += offset_;
    if (next.getSeconds() > nextRun_.load()) nextRun_.store(next.getSeconds());
}

// Reads both atomic run times without the mutexes, so it works while a spec is being set; the two
// loads are separate and may see different moments.
int JobSpec::compare(const JobSpec& other) const {
    const int32_t mine = nextRun_.load();
    const int32_t theirs = other.nextRun_.load();
    if (mine < theirs) return -1;
    return mine == theirs ? 0 : 1;
}

// True only when a runs strictly later; used as the less-than of a standard heap, it puts the
// earliest run on top.
bool runsLater(const SmartPointer<JobSpec>& a, const SmartPointer<JobSpec>& b) { return a->compare(*b) == 1; }

bool runsEarlier(const SmartPointer<JobSpec>& a, const SmartPointer<JobSpec>& b) { return a->compare(*b) == -1; }

}  // namespace Ulmaro
