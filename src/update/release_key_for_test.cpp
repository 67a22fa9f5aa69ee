/*
 * Keeps the key text in a global behind a mutex, so that one thread may set it while another reads
 * it.
 */
#include "update/release_key_for_test.h"

#include <mutex>

#include "update/internal.h"

namespace talvo::update {
namespace {

std::mutex g_mu;
std::string g_key;

}  // namespace

void testing::SetReleaseKeyText(std::string b64) {
  std::lock_guard lock(g_mu);
  g_key = std::move(b64);
}

std::string internal::ReleaseKeyText() {
  std::lock_guard lock(g_mu);
  return g_key;
}

}  // namespace talvo::update
