#pragma once

// The administrator's stop: the resource "signal" set to "shutdown". Safe from
// several threads; nothing here throws.
namespace Ulmaro::ShutdownSignal {

// True when the resource "signal" is "shutdown" exactly. The resource is read
// at the first call and then at most once every 2 seconds of steady time;
// between reads the last answer stands.
bool isShutdownSignalled();

// Tests only: the next isShutdownSignalled reads the resource.
void resetForTesting();

}  // namespace Ulmaro::ShutdownSignal
