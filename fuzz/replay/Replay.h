#pragma once

#include <cstddef>
#include <cstdint>

// The test build's stand-in for libFuzzer: one program holds every target,
// each enrolled under its name, and feeds the files it is given to one of
// them. Enrolment happens before main; nothing else runs concurrently.
namespace UlmaroFuzz::Replay {

using Entry = int (*)(const uint8_t* data, size_t size);
// The most stack any input has used so far, in bytes, and the stack's size.
using Deepest = size_t (*)();

// Registers the target's entry; returns true so that it can start a static.
bool enrol(const char* name, Entry entry, Deepest deepest, size_t stackBytes);

}  // namespace UlmaroFuzz::Replay
