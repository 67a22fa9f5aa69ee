// How many CPUs this process may use: the count that worker-thread numbers
// derive from.
#pragma once

namespace talvo::base {

// The CPUs the calling process may run on (its affinity mask, which pinning
// with taskset or start /affinity narrows), at least 1. Unlike
// std::thread::hardware_concurrency, which counts the whole machine.
int UsableCPUs();

}  // namespace talvo::base
