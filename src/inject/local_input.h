// The time of the last local input, shared by the monitors of every platform.
#pragma once

#include <cstdint>

namespace talvo::inject::internal {

// Notes local input now (wall clock). Safe from any thread, lock-free.
void NoteLocalInput();
// The stored time in nanoseconds since the Unix epoch; 0 while there was none.
int64_t LastLocalInputNano();

}  // namespace talvo::inject::internal
