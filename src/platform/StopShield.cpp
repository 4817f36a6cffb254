/*
 * Keeps a per-thread nesting count: each live shield adds one, and any count above zero means
 * active.
 */
#include "platform/StopShield.h"

namespace Ulmaro::Platform {

namespace {

thread_local int shieldDepth = 0;

}  // namespace

StopShield::StopShield() { ++shieldDepth; }

StopShield::~StopShield() { --shieldDepth; }

bool StopShield::isActive() { return shieldDepth > 0; }

}  // namespace Ulmaro::Platform
