/*
 * Keeps two counters for each thread, callback depth and checked locks held, and reports a wait
 * made while either is above zero. StackCallbackScope and Mutex move the counters, and
 * CheckMayWait reads those of the calling thread. Being thread-local, they need no lock of their
 * own.
 */
#include "base/thread_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/log.h"

namespace talvo::base {
namespace {

thread_local int tCallbackDepth = 0;
thread_local int tLocksHeld = 0;

bool fatal() {
  static const bool on = [] {
    const char* v = std::getenv("TALVO_THREAD_RULES");
    return v && std::strcmp(v, "fatal") == 0;
  }();
  return on;
}

// True the first time a call name breaks the rule.
bool firstTime(const char* call) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  return seen.insert(call).second;
}

}  // namespace

StackCallbackScope::StackCallbackScope() { ++tCallbackDepth; }
StackCallbackScope::~StackCallbackScope() { --tCallbackDepth; }

bool InStackCallback() { return tCallbackDepth > 0; }

int LocksHeld() { return tLocksHeld; }

void Mutex::lock() {
  mu_.lock();
  ++tLocksHeld;
}

bool Mutex::try_lock() {
  // A failed try is not counted, since no unlock will follow to take it back.
  if (!mu_.try_lock()) return false;
  ++tLocksHeld;
  return true;
}

void Mutex::unlock() {
  --tLocksHeld;
  mu_.unlock();
}

void CheckMayWait(const char* call) {
  const bool inCallback = InStackCallback();
  const int held = LocksHeld();
  if (!inCallback && held == 0) return;
  std::string line =
      inCallback ? Sprintf("hilos: %s espera al hilo de señalización dentro de un callback de la pila", call)
                 : Sprintf("hilos: %s espera al hilo de señalización con %d cerrojo(s) tomado(s)", call, held);
  if (fatal()) {
    // Also where a test's log sink does not look.
    std::fprintf(stderr, "%s\n", line.c_str());
    LogLine(line);
    std::abort();
  }
  // Only the name matters: a call reported once inside a callback stays silent when it later waits
  // with a lock held.
  if (firstTime(call)) LogLine(line);
}

}  // namespace talvo::base
