/*
 * Exchanges an activation code for the panel's token and server addresses. PostEnroll builds the
 * address and JSON body, sends them with libcurl and sorts the outcome into one kind; only a 200
 * or 201 goes on to DecodeEnrollReply. PanelBase stands apart and yields an address fit for the
 * request's base. Calls share nothing here but libcurl's one-time global set-up.
 */
#include "app/screens/enroll.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace talvo::app::screens {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative char, hence the cast for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A letter first, then letters, digits, "+", "-" or "."; "1ws" is refused.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The host name of an authority "host[:port]" or "[v6][:port]".
std::string hostOnly(std::string_view hostport) {
  // An IPv6 address has colons of its own: "[2001:db8::1]:443" must give "2001:db8::1", where a
  // cut at the first colon would give "[2001".
  if (!hostport.empty() && hostport[0] == '[') {
    const auto e = hostport.find(']');
    return std::string(e == std::string_view::npos ? hostport.substr(1) : hostport.substr(1, e - 1));
  }
  return std::string(hostport.substr(0, hostport.find(':')));
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The answer's body, up to kMaxEnrollReply bytes; a longer one ends the
// transfer.
struct Answer {
  std::string body;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  // Checked before appending, so the body never passes 65536 bytes. Returning less than was
  // offered makes libcurl stop with CURLE_WRITE_ERROR, and tooLarge lets PostEnroll tell this stop
  // from other failures.
  if (a->body.size() + size * n > kMaxEnrollReply) {
    a->tooLarge = true;
    return 0;
  }
  a->body.append(data, size * n);
  return size * n;
}

}  // namespace

std::string PanelBase(std::string_view panelURL, std::string_view serverURL) {
  const std::string panel = trim(panelURL);
  if (!panel.empty()) return config::normalizePanelURL(panel);
  const auto sep = serverURL.find("://");
  // "signal.example.com:8443" has no "://", so it counts as unparsable and not as a bare host.
  if (sep == std::string_view::npos || !validScheme(serverURL.substr(0, sep))) return config::kDefaultPanelURL;
  const std::string scheme = lower(serverURL.substr(0, sep));
  std::string_view rest = serverURL.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops "user:pw@" so that the server's credentials do not end up in the panel's address. The
  // last "@" is the separator, as a password may hold one itself.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  const std::string host = hostOnly(authority);
  if (host.empty()) return config::kDefaultPanelURL;
  const std::string lh = lower(host);
  if (lh == "localhost" || lh == "127.0.0.1") return config::kDefaultPanelURL;
  std::string out = (scheme == "ws" || scheme == "http") ? "http" : "https";
  out += "://";
  out += authority;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, unsigned so that c >> 4 stays within 0 to 15: "/" is 0x2F and becomes "%2F",
  // and the two UTF-8 bytes of "ñ" become "%C3%B1".
  for (unsigned char c : s) {
    const bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string EnrollBody(const std::string& deviceID, const std::string& hostname, const std::string& name,
                       const std::string& token) {
  nlohmann::json j = nlohmann::json::object();  // keys sorted
  j["device_id"] = deviceID;
  if (!hostname.empty()) j["hostname"] = hostname;
  if (!name.empty()) j["name"] = name;
  if (!token.empty()) j["token"] = token;
  // With the replace handler, invalid UTF-8 in a host or device name becomes U+FFFD; the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EnrollURL(const std::string& base, const std::string& code) {
  return base + "/api/enroll/" + EscapePathSegment(code);
}

bool DecodeEnrollReply(std::string_view body, EnrollResult& r) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // A missing or null key is accepted and leaves `out` as it was; only a value of another type
  // fails.
  auto text = [](const nlohmann::json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Filled as a copy and assigned back at the end, so a reply refused halfway leaves `r`
  // untouched.
  EnrollResult got = r;
  if (!text(j, "token", got.token)) return false;
  // The token travels in request headers later: a line break or NUL there
  // would break every update check.
  if (got.token.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
  // Read only to check its type; the value is not passed on.
  std::string id;
  if (!text(j, "device_id", id)) return false;
  if (auto it = j.find("server"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    if (!text(*it, "url", got.serverURL) || !text(*it, "stun", got.stun) || !text(*it, "turn", got.turn))
      return false;
  }
  r = got;
  return true;
}

EnrollResult PostEnroll(const EnrollRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  EnrollResult r;
  r.url = EnrollURL(req.base, req.code);

  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  // Without handles the result keeps its default kind, Unreachable.
  if (!parsed || !easy) return r;
  if (curl_url_set(parsed.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) {
    r.kind = EnrollResult::BadURL;
    return r;
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    r.kind = EnrollResult::BadURL;
    return r;
  }
  // Copied first, because libcurl allocated the string and curl_free releases it.
  const std::string sch = lower(scheme);
  curl_free(scheme);
  if (sch != "http" && sch != "https") {
    r.kind = EnrollResult::BadURL;
    return r;
  }

  // CURLOPT_POSTFIELDS keeps the pointer without copying, so the body has to live until the
  // transfer is over. The same goes for the header list.
  const std::string body =
      EnrollBody(req.deviceID, req.hostname, req.name, req.token);
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  Answer answer;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{.data = const_cast<char*>(req.caPEM.data()), .len = req.caPEM.size(), .flags = CURL_BLOB_COPY};
  // On Windows the `else` below belongs to this `if`, so no statement may come between them.
  if (!req.caPEM.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
#ifdef _WIN32
  else curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));  // the system's roots
#endif
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  // Proxies: libcurl takes http_proxy, https_proxy and no_proxy from the environment.

  const CURLcode done = curl_easy_perform(e);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // A body cut at its limit still has its status; a success with it is
  // unreadable.
  if (done != CURLE_OK && !(done == CURLE_WRITE_ERROR && answer.tooLarge)) {
    r.kind = EnrollResult::Unreachable;
    return r;
  }
  r.status = static_cast<int>(code);
  // The status is judged before the body, so a 409 with an oversized answer is still a Conflict.
  if (code == 409) {
    r.kind = EnrollResult::Conflict;
  } else if (code != 200 && code != 201) {
    r.kind = EnrollResult::BadStatus;
  } else {
    // An oversized body is never parsed. When decoding fails, `r` holds no token or server
    // addresses, only the address and status set above.
    r.kind = !answer.tooLarge && DecodeEnrollReply(answer.body, r) ? EnrollResult::Ok : EnrollResult::Unreadable;
  }
  return r;
}

}  // namespace talvo::app::screens
