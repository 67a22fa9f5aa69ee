/*
 * Queries the panel for a release and streams its installer to disk. Both requests go through
 * internal::HttpGet in the same shape: a prepare step that adds the device headers when the URL
 * has the panel's origin, and a body whose start callback sees the status and whose data callback
 * takes a chunk or refuses it. The callbacks write to the caller's locals by reference, so the
 * outcome is judged after HttpGet returns. A download is written under a ".part" name and renamed
 * once complete and closed; checking its digest and signature is a separate call, Verificar, made
 * with the returned path.
 */
#include "update/checker.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include "base/format.h"
#include "base/path.h"
#include "update/http.h"
#include "update/internal.h"

namespace talvo::update {
namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

base::Error errnoError(int err) { return base::Error(std::strerror(err)); }

void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Creates `dir` and its missing parents with mode 0755 (less the umask).
base::Status makeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // Climbs until it meets an existing folder and creates the levels on the way back, so that each
  // mkdir finds its parent in place: with only a present, a/b/c makes a/b and then a/b/c.
  if (std::filesystem::is_directory(dir, ec)) return {};
  // A root is its own parent; this comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = makeDirs(dir.parent_path()); !up) return up;
  }
#ifdef _WIN32
  // EEXIST passes because another process may have made the folder since the test above. A plain
  // file of that name gives EEXIST too, which the is_directory test below turns into ENOTDIR.
  if (::_wmkdir(dir.c_str()) != 0 && errno != EEXIST)
#else
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
#endif
    return base::Fail(base::Errorf("mkdir %s: %w", base::PathToUTF8(dir), errnoError(errno)));
  if (!std::filesystem::is_directory(dir, ec)) return base::Fail(errnoError(ENOTDIR));
  return {};
}

}  // namespace

namespace internal {

// Works on bytes, not characters: "ñ" in UTF-8 is C3 B1 and becomes %C3%B1. The loop variable is
// unsigned because a negative char would index before the start of kHex.
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Lets libcurl parse both URLs, so a name placed before "@" is not taken for the host. A URL that
// does not parse has no origin and matches nothing, not even itself; callers then withhold the
// device headers.
bool SameOrigin(const std::string& a, const std::string& b) {
  struct Origin {
    std::string scheme, host, port;
    bool ok = false;
  };
  auto origin = [](const std::string& url) {
    Origin o;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return o;
    auto part = [&](CURLUPart what, unsigned flags, std::string& out) {
      char* p = nullptr;
      if (curl_url_get(u.get(), what, &p, flags) != CURLUE_OK || !p) return false;
      out = p;
      curl_free(p);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return true;
    };
    o.ok = part(CURLUPART_SCHEME, 0, o.scheme) && part(CURLUPART_HOST, 0, o.host) &&
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port);
    return o;
  };
  Origin x = origin(a), y = origin(b);
  return x.ok && y.ok && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

}  // namespace internal

Checker NewChecker(std::string panelURL, std::string deviceID, std::string token, std::string actual, bool insecure) {
  return Checker{.PanelURL = trimSlashes(std::move(panelURL)),
                 .DeviceID = std::move(deviceID),
                 .Token = std::move(token),
                 .Actual = std::move(actual),
                 .Platform = "windows",
                 .HTTP = HttpClient{.insecure = insecure}};
}

void Checker::setAuthHeaders(HttpRequest& req) const {
  req.headers.emplace_back("X-Device-Id", DeviceID);
  req.headers.emplace_back("X-Device-Token", Token);
}

base::Result<std::optional<Release>> Checker::Check(std::stop_token ctx) const {
  if (PanelURL.empty() || DeviceID.empty() || Token.empty())
    return base::Fail("update: falta configuración de panel/dispositivo");
  std::string url = PanelURL + "/api/version?platform=" + internal::QueryEscape(Platform);
  int status = 0;
  std::string text;
  internal::HttpBody body{
      .start = [&](int s, int64_t) { return (status = s) == 200; },
      .data = [&](std::string_view chunk) -> base::Status {
        // Tested before the append, so that text never grows past the limit, however large the
        // chunk.
        if (text.size() + chunk.size() > kMaxVersionReply)
          return base::Fail(base::Errorf("respuesta de más de %d bytes", kMaxVersionReply));
        text.append(chunk);
        return {};
      }};
  // The device headers go to the panel's origin only, also after a redirect.
  auto prepare = [this](HttpRequest& req) {
    if (internal::SameOrigin(req.url, PanelURL)) setAuthHeaders(req);
  };
  auto got = internal::HttpGet(HTTP, url, prepare, HTTP.query_timeout, ctx, body);
  if (!got) return base::Fail(got.error());
  // A failure once a 200 answer has begun is a body that cannot be read.
  if (got->error && got->started && status == 200)
    return base::Fail(base::Errorf("update: respuesta ilegible: %w", *got->error));
  if (got->error) return base::Fail(base::Errorf("update: panel no disponible: %w", *got->error));
  switch (got->status) {
    case 200: {
      auto rel = DecodeRelease(text);
      if (!rel) return base::Fail(base::Errorf("update: respuesta ilegible: %w", rel.error()));
      if (EsMayor(Actual, rel->version)) return std::optional<Release>(std::move(*rel));
      return std::optional<Release>();
    }
    case 401:
      return base::Fail("update: credenciales de dispositivo rechazadas por el panel");
    case 404:
      return std::optional<Release>();
    default:
      return base::Fail(base::Errorf("update: el panel respondió %d", got->status));
  }
}

base::Result<std::string> Checker::Descargar(std::stop_token ctx, const Release& rel, const std::string& destDir,
                                             const ProgressFunc& progreso) const {
  namespace fs = std::filesystem;
  // The file name comes from a checked version, so it stays inside destDir.
  auto name = InstallerFileName(rel.version);
  if (!name) return base::Fail(name.error());
  const fs::path dir(std::u8string(destDir.begin(), destDir.end()));
  std::error_code ec;
  if (auto made = makeDirs(dir); !made)
    return base::Fail(base::Errorf("update: creando %s: %w", destDir, made.error()));

  std::string url = rel.download_url.empty()
                        ? PanelURL + "/api/version/download?platform=" + internal::QueryEscape(rel.platform)
                        : rel.download_url;
  const fs::path final_path = dir / fs::path(std::u8string(name->begin(), name->end()));
  const fs::path part_path = fs::path(final_path).concat(".part");
  auto u8 = [](const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
  };

  int status = 0;
  base::File file;
  std::optional<base::Error> create_error;
  internal::progressWriter pw{.progreso = progreso};
  // The announced total bounds the body, but never past the cap: the size and
  // the length are not covered by the signature.
  int64_t limit = max_installer;
  bool announced = false;
  internal::HttpBody body{
      .start =
          [&](int s, int64_t length) {
            status = s;
            if (s != 200) return false;
            // The release's size wins over the answer's length; with neither, the total is -1 and
            // only the cap bounds the body. A total above the cap still reaches the progress
            // callback, but the limit falls back to max_installer and the error names the cap.
            pw.total = rel.size > 0 ? rel.size : length;
            announced = pw.total >= 0 && pw.total <= max_installer;
            limit = announced ? pw.total : max_installer;
            // Opened only once a 200 has arrived, so an error answer creates no file. The mode
            // empties a partial file left by an earlier run.
            file = base::OpenFile(part_path, "w+b");
            if (!file) {
              create_error = base::Errorf("update: creando %s: %w", u8(part_path), errnoError(errno));
              return false;
            }
            return true;
          },
      .data = [&](std::string_view chunk) -> base::Status {
        // Never more than announced: the progress stays within its total.
        if (static_cast<int64_t>(chunk.size()) > limit - pw.hecho) {
          if (announced) return base::Fail(base::Errorf("el instalador supera los %d bytes anunciados", limit));
          return base::Fail(base::Errorf("el instalador supera el máximo de %d bytes", limit));
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
          return base::Fail(base::Errorf("write %s: %w", u8(part_path), errnoError(errno)));
        pw.Write(static_cast<int64_t>(chunk.size()));
        return {};
      }};
  auto prepare = [this](HttpRequest& req) {
    if (internal::SameOrigin(req.url, PanelURL)) setAuthHeaders(req);
  };
  auto got = internal::HttpGet(HTTP, url, prepare, std::nullopt, ctx, body);
  if (!got) return base::Fail(got.error());
  // Tested before got->error, so that the reason the file could not be opened is what the caller
  // sees.
  if (create_error) return base::Fail(*create_error);
  if (!file) {
    // Nothing was written: the request failed or was answered with an error.
    if (got->error) return base::Fail(base::Errorf("update: descarga fallida: %w", *got->error));
    return base::Fail(base::Errorf("update: el panel respondió %d al descargar", status));
  }

  // fclose writes out what stdio still buffers, so a full disk may show only here. release() gives
  // up ownership first, which keeps File from closing the stream again.
  bool close_failed = std::fclose(file.release()) != 0;
  // Saved at once, because removing the partial file may change errno.
  int close_errno = errno;
  if (got->error) {
    removeQuietly(part_path);
    return base::Fail(base::Errorf("update: descarga interrumpida: %w", *got->error));
  }
  if (close_failed) {
    removeQuietly(part_path);
    return base::Fail(base::Errorf("update: guardando descarga: %w", errnoError(close_errno)));
  }
  // Both names are in the same folder, so the rename replaces an earlier installer of this version
  // in one step, and the final name never holds a half-written download.
  fs::rename(part_path, final_path, ec);
  if (ec) {
    removeQuietly(part_path);
    return base::Fail(base::Errorf("update: renombrando descarga: %w", base::Error(ec.message())));
  }
  return u8(final_path);
}

}  // namespace talvo::update
