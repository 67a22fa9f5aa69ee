/*
 * Decides whether a stored text starts with a given head, give or take a number of
 * single-character edits, using an edit-distance table kept as two rows.
 */
#include <algorithm>
#include <string_view>
#include <vector>

#include "config/platform.h"

namespace talvo::config::platform {

bool HasHead(std::string_view stored, std::string_view head, size_t edits) {
  const size_t m = head.size();
  const std::string_view s = stored.substr(0, m + edits);
  // Edit distance between the head and each beginning of `s`.
  std::vector<size_t> prev(s.size() + 1), cur(s.size() + 1);
  for (size_t j = 0; j <= s.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= m; i++) {
    cur[0] = i;
    for (size_t j = 1; j <= s.size(); j++)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (head[i - 1] == s[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // After the last swap `prev` holds the whole head's distance to each beginning. Head "abcd"
  // against "abXcdzz" gives 1, at "abXcd", so one edit is enough.
  return *std::min_element(prev.begin(), prev.end()) <= edits;
}

}  // namespace talvo::config::platform
