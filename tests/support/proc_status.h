// The process's own thread count and virtual memory, from /proc/self/status
// (Linux); -1 where that file does not exist.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fstream>
#include <string>

namespace talvo::testsupport {

// The number after `key` ("Threads:", "VmSize:") in /proc/self/status; -1
// when the file or the key is missing.
inline long procStatus(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

inline long threadCount() { return procStatus("Threads:"); }
inline long virtualMemoryKB() { return procStatus("VmSize:"); }

// Keeps the allocator from reserving an arena of 64 MB for each new thread,
// which would hide in VmSize what threads left behind add.
inline void fewMallocArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace talvo::testsupport
