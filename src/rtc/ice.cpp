// ICE server lists, the DTLS fingerprint of an SDP and the feedback we add
// to the video codecs of an SDP: plain text work that needs none of the stack.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "rtc/session.h"

namespace talvo::rtc {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The payload type of an "a=rtcp-fb:<pt> <param>" line and its parameter,
// or nothing for any other line.
std::optional<std::pair<std::string_view, std::string_view>> rtcpFeedback(std::string_view line) {
  constexpr std::string_view kPrefix = "a=rtcp-fb:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  return std::pair{line.substr(0, sp), trimSpace(line.substr(sp + 1))};
}

// One media section's lines (each with its line end), with rrtr added after
// the last feedback line of every payload type that asks for nack.
void addRrtr(const std::vector<std::string_view>& lines, std::string_view eol, std::string& out) {
  std::set<std::string_view> nack, rrtr;
  std::map<std::string_view, size_t> lastFeedback;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto fb = rtcpFeedback(trimSpace(lines[i]));
    if (!fb) continue;
    lastFeedback[fb->first] = i;
    if (fb->second == "nack") nack.insert(fb->first);
    if (fb->second == "rrtr") rrtr.insert(fb->first);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    auto fb = rtcpFeedback(trimSpace(lines[i]));
    if (!fb || lastFeedback[fb->first] != i || !nack.contains(fb->first) || rrtr.contains(fb->first)) continue;
    if (!lines[i].ends_with('\n')) out += eol;
    out += "a=rtcp-fb:";
    out += fb->first;
    out += " rrtr";
    out += eol;
  }
}

}  // namespace

std::string WithRrtr(std::string_view sdp) {
  const std::string_view eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  out.reserve(sdp.size() + 256);
  std::vector<std::string_view> section;
  bool video = false;
  auto flush = [&] {
    if (video)
      addRrtr(section, eol, out);
    else
      for (auto l : section) out += l;
    section.clear();
  };
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    const std::string_view line = sdp.substr(0, nl == std::string_view::npos ? sdp.size() : nl + 1);
    sdp.remove_prefix(line.size());
    if (line.starts_with("m=")) {
      flush();
      video = line.starts_with("m=video ");
    }
    section.push_back(line);
  }
  flush();
  return out;
}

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
