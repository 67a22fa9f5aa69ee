// ICE server lists and the DTLS fingerprint of an SDP: plain text work that
// needs none of the stack.
#include <algorithm>
#include <cctype>

#include "rtc/session.h"

namespace talvo::rtc {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<ICEServer> ICEServers(const std::string& stunURL, const std::string& turnURL,
                                  const std::string& turnUser, const std::string& turnCred) {
  std::vector<ICEServer> out;
  if (!stunURL.empty()) out.push_back(ICEServer{{stunURL}, "", ""});
  if (!turnURL.empty()) out.push_back(ICEServer{{turnURL}, turnUser, turnCred});
  return out;
}

std::vector<ICEServer> ICEServersFromProtocol(const std::vector<protocol::ICEServer>& list) {
  std::vector<ICEServer> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(ICEServer{s.urls, s.username, s.credential});
  return out;
}

base::Result<std::string> FingerprintFromSDP(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  while (true) {
    size_t nl = sdp.find('\n');
    std::string_view line = trimSpace(sdp.substr(0, nl));
    if (line.starts_with(kPrefix)) {
      std::string fp(trimSpace(line.substr(kPrefix.size())));
      std::transform(fp.begin(), fp.end(), fp.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return fp;
    }
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return base::Fail("SDP sin fingerprint DTLS");
}

}  // namespace talvo::rtc
