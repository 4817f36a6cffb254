#pragma once

#include <cstddef>
#include <functional>

namespace UlmaroTest {

// Far below what a thousand levels of recursion take under the sanitizers,
// and enough for the work and a sanitizer's report.
inline constexpr size_t kSmallStackBytes = 256 * 1024;

// Runs the work on a thread of its own with a small stack and waits for it:
// code that recursed per level of a deep structure overflows it after a few
// thousand levels (the test program then dies), where on the main thread's
// stack it would take hundreds of thousands, and the time they cost.
// Returns false when the thread could not be made.
bool runOnSmallStack(const std::function<void()>& work, size_t stackBytes = kSmallStackBytes);
// The same on a stack of a connection thread's size, where the server parses
// what peers send.
bool runOnConnectionStack(const std::function<void()>& work);

}  // namespace UlmaroTest
