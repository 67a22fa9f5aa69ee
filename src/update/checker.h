// The release client: asks the administration panel for a newer release,
// downloads its installer and verifies it before it may be started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "update/install.h"
#include "update/release.h"
#include "update/version.h"

namespace talvo::update {

// How a Checker talks HTTPS: TLS 1.2 or newer, never through a proxy.
struct HttpClient {
  // Certificate verification off (the settings' `insecure` flag).
  bool insecure = false;
  // The limit of the whole version query: connection, request and answer.
  std::chrono::milliseconds query_timeout{10'000};
  // Trust anchors in PEM; empty: the system's certificate store.
  std::string ca_pem;
};

// A GET request before it is sent.
struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The largest answer to the version query that is read: a real one, with its
// changelog, is a few kilobytes.
inline constexpr size_t kMaxVersionReply = size_t{1} << 20;
// The most an installer download writes, whatever the release's size or the
// answer's length says: neither is covered by the release's signature.
inline constexpr int64_t kMaxInstallerSize = int64_t{1} << 30;

// Called on the downloading task after every chunk written: bytes written so
// far and the expected total (-1 when unknown).
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// One update check; used by one task at a time.
struct Checker {
  std::string PanelURL;  // without trailing "/"
  std::string DeviceID;
  std::string Token;
  std::string Actual;    // the running version; "dev" never updates
  std::string Platform;  // "windows"
  HttpClient HTTP;
  // The most that Descargar writes.
  int64_t max_installer = kMaxInstallerSize;

  // The release the panel names when it is newer than Actual; nullopt when
  // the panel has none (404) or it is not newer. Ends early when `ctx` stops.
  base::Result<std::optional<Release>> Check(std::stop_token ctx) const;

  // Downloads the installer of `rel` into `destDir` as
  // "Talvo-Setup-<version>.exe" (written as "<name>.part" first) and returns
  // its path. Bounded in time only by `ctx`, in size by the release's `size`
  // (else the answer's length) and never beyond `max_installer`: a longer
  // body is an error. A failure leaves neither file behind.
  base::Result<std::string> Descargar(std::stop_token ctx, const Release& rel, const std::string& destDir,
                                      const ProgressFunc& progreso = nullptr) const;

  // Adds the device headers X-Device-Id and X-Device-Token.
  void setAuthHeaders(HttpRequest& req) const;
};

Checker NewChecker(std::string panelURL, std::string deviceID, std::string token, std::string actual, bool insecure);

// Checks the file at `ruta` against the release's SHA-256 digest and its
// Ed25519 signature by the release-signing key built into the program. A file
// that does not verify is deleted.
base::Status Verificar(const std::string& ruta, const Release& rel);

}  // namespace talvo::update
