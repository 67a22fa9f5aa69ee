// Device enrolment with the administration panel: the panel's base address,
// the request body, the path escaping of the activation code and the POST
// itself, with the answer sorted into what the first-steps screen shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::app::screens {

// The panel's base address from the configured panel and server addresses:
// the panel address when set (in canonical form), else the signalling
// server's host with "http" for "ws"/"http" and "https" otherwise; the
// default panel for a missing, unparsable or local server address.
std::string PanelBase(std::string_view panelURL, std::string_view serverURL);

// `s` escaped as one URL path segment ("/" and blanks included).
std::string EscapePathSegment(std::string_view s);

// The JSON body of the request, keys in alphabetical order; empty values
// other than the device ID are left out.
std::string EnrollBody(const std::string& deviceID, const std::string& hostname, const std::string& name,
                       const std::string& token);

// The largest answer body read; a real one is a few hundred bytes.
inline constexpr size_t kMaxEnrollReply = size_t{64} << 10;

struct EnrollRequest {
  std::string base;  // the panel's base address
  std::string code;  // the activation code, trimmed
  std::string deviceID, hostname, name, token;
  // The whole exchange ends after this long.
  std::chrono::milliseconds timeout{10000};
  // Certificates trusted in place of the system's (PEM); empty: the system's.
  std::string caPEM;
};

struct EnrollResult {
  enum Kind {
    Ok,           // 200 or 201 with a readable body
    BadURL,       // the request could not be built
    Unreachable,  // no answer: refused, timed out, TLS failure
    Conflict,     // 409
    BadStatus,    // any other status
    Unreadable,   // success status, body that does not decode
  };
  Kind kind = Unreachable;
  int status = 0;
  std::string url;  // the address posted to
  // From the answer; empty when missing.
  std::string token, serverURL, stun, turn;
};

// The address posted to: base, "/api/enroll/", the escaped code.
std::string EnrollURL(const std::string& base, const std::string& code);

// Posts the request (blocking; certificates are always verified, proxies come
// from the environment, redirects are not followed).
EnrollResult PostEnroll(const EnrollRequest& req);

// The answer body decoded into `r`; false when it cannot be read or its token
// holds a NUL, CR or LF.
bool DecodeEnrollReply(std::string_view body, EnrollResult& r);

}  // namespace talvo::app::screens
