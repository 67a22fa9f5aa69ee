// Windows: known folders, Win32 files, and secrets protected with the user's
// data protection (CryptProtectData).
#include <windows.h>
#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "config/folders.h"
#include "config/platform.h"

namespace talvo::config {
namespace {

std::wstring widen(const std::string& s) { return base::Wide(s); }

std::string narrow(const wchar_t* w, size_t len) { return base::Narrow(std::wstring_view(w, len)); }

// Turns a Win32 code or an HRESULT into one line of text. FormatMessageW allocates the buffer
// itself, which is why the address of buf is passed and LocalFree releases it; IGNORE_INSERTS
// keeps it from looking for arguments to placeholders such as %1.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buf, &LocalFree);
  // A code without a system text still gives a message, such as "error 5". The loop below strips
  // the full stop and line break that system texts end with, so the message fits inside a longer
  // line.
  std::string msg = n ? narrow(buf, n) : base::Sprintf("error %d", code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  return msg;
}

base::Error sysError(const char* op, const std::string& path, DWORD code) {
  return base::Errorf("%s %s: %s", op, path, systemMessage(code));
}

// `what` is the subject of the error message. The shell's string is owned before the result is
// checked, so it is freed on failure too.
base::Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  wchar_t* p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owner(p, &CoTaskMemFree);
  if (FAILED(hr) || !p) return base::Fail(base::Errorf("%s desconocida: %s", what, systemMessage(static_cast<DWORD>(hr))));
  return narrow(p, wcslen(p));
}

// unique_ptr runs this for any non-null handle, and INVALID_HANDLE_VALUE is not null. Code that
// gets that value must therefore call release() before the Handle goes out of scope.
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A protection blob starts with its version, 1, and a provider GUID
// (df9d8cd0-1501-11d1-8c7a-00c04fc297eb on Windows; Wine writes a marker of
// its own there), and is far longer than the header.
constexpr unsigned char kBlobVersion[4] = {0x01, 0x00, 0x00, 0x00};
constexpr size_t kMinBlobSize = 64;

// The Base64 text of the version and the provider mark that every protection
// blob begins with: the provider GUID on Windows, a text of its own on Wine.
constexpr std::string_view kProtectedHeads[] = {"AQAAANCMnd8BFdERjHoAwE/Cl+", "AQAAAFdpbmUgQ3J5cHQzMiBvaw"};
// Characters of that head that may be changed, lost or added by damage while
// the value still counts as protected.
constexpr size_t kHeadEdits = 2;

// Whether `stored` is the Base64 text of a protection blob, intact or damaged:
// it begins as one does, with the version, or within a few characters of one
// of the heads. Told by the stored text alone, so that a value protected once
// is never read as plain while its head can still be told.
bool looksProtected(const std::string& stored) {
  // For example "AQAAANCM" decodes to 01 00 00 00 D0 8C, whose first four bytes match the version.
  // Decoding just this piece still works when a later character is no Base64 and the whole text
  // can't be decoded.
  constexpr size_t kHeadChars = 8;  // six bytes, the version among them
  if (stored.size() >= kHeadChars) {
    auto head = base::Base64Decode(std::string_view(stored).substr(0, kHeadChars));
    if (head && std::memcmp(head->data(), kBlobVersion, sizeof kBlobVersion) == 0) return true;
  }
  // Reached when the damage lies in the version itself: a value whose first two characters became
  // "xy" fails the test above but is still two edits away from its head.
  for (std::string_view h : kProtectedHeads)
    if (platform::HasHead(stored, h, kHeadEdits)) return true;
  return false;
}

// A FILETIME (100 ns since 1601) on the system clock.
std::chrono::system_clock::time_point fromFileTime(const FILETIME& ft) {
  constexpr int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in FILETIME units
  // The low half is unsigned, so widening it can't spread a sign bit over the high half. A
  // FILETIME of 116444736010000000 leaves 10000000 units here, one second after the epoch.
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kUnixEpoch;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(duration<int64_t, std::ratio<1, 10000000>>(t)));
}

// Search handles have to be closed with FindClose, not CloseHandle, hence a deleter apart from
// HandleCloser.
struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};

// Owns a buffer that the data protection calls allocate with LocalAlloc. It is wiped before it is
// freed because after CryptUnprotectData it holds the plain secret; copying is deleted since two
// owners would free it twice.
struct LocalBlob {
  DATA_BLOB b{0, nullptr};
  LocalBlob() = default;
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob() {
    if (b.pbData) {
      SecureZeroMemory(b.pbData, b.cbData);
      LocalFree(b.pbData);
    }
  }
};

}  // namespace

// The environment comes before the shell's answer, so setting APPDATA redirects the settings, as a
// test does with a temporary folder.
base::Result<std::string> AppDataDir() {
  if (auto v = base::GetEnv("APPDATA")) return *v;
  return knownFolder(FOLDERID_RoamingAppData, "carpeta de datos de aplicación");
}

base::Result<std::string> ProfileDir() {
  if (auto v = base::GetEnv("USERPROFILE")) return *v;
  return knownFolder(FOLDERID_Profile, "carpeta de perfil");
}

// Has no way to report an error: without a profile folder it falls back to the relative
// ".\Downloads\Talvo". The folder is not created here.
std::string DownloadsDir() {
  auto home = ProfileDir();
  return platform::JoinPath(platform::JoinPath(home ? *home : ".", "Downloads"), "Talvo");
}

namespace platform {

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty folder gives the bare name; adding a separator would turn it into a path from the
  // drive's root.
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

// "C:\a\b" gives "C:\a", "C:\a" gives "C:\" and "f.json" gives ".". A root gives itself, which
// MakeDirs relies on to end its recursion.
std::string DirName(const std::string& path) {
  size_t i = path.find_last_of("\\/");
  if (i == std::string::npos) return ".";
  // Keep the root of "C:\" and of "\".
  if (i == 0 || (i == 2 && path[1] == ':')) return path.substr(0, i + 1);
  return path.substr(0, i);
}

// Creates missing parents first, by recursion, and succeeds if the folder is already there. A file
// in its place is an error.
base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::wstring w = widen(dir);
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(sysError("mkdir", dir, ERROR_DIRECTORY));
    return {};
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != ".") {
    if (auto st = MakeDirs(parent); !st) return st;
  }
  // Another process may create the folder between the attribute check and this call, so
  // ERROR_ALREADY_EXISTS counts as success.
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return base::Fail(sysError("mkdir", dir, GetLastError()));
  return {};
}

// A missing file or folder is an empty optional, not an error, so callers can tell "no settings
// yet" from a failed read. The share flags let others write, replace or delete the file while it
// is open here.
base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return base::Fail(sysError("open", path, err));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // The :: is needed: inside this namespace the plain name finds the function being defined.
    // Success with zero bytes means end of file.
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return base::Fail(sysError("read", path, GetLastError()));
    if (n == 0) break;
    data.append(buf, n);
  }
  return std::optional<std::string>(std::move(data));
}

// Writes a temporary file beside the target and then renames it over, so a failed write leaves the
// old content in place. Being in the same folder keeps the rename on one volume.
base::Status WriteFilePrivate(const std::string& path, const std::string& data) {
  const std::string tmp =
      path + base::Sprintf(".%08x.tmp", static_cast<unsigned>(base::SecureUniform(0x100000000ull)));
  const std::wstring wtmp = widen(tmp);
  {
    // CREATE_NEW fails if the random name is already taken, rather than overwriting that file.
    Handle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      h.release();
      return base::Fail(sysError("open", tmp, GetLastError()));
    }
    size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
      if (!WriteFile(h.get(), data.data() + done, want, &n, nullptr)) {
        // The order matters: the code is saved before later calls can replace it, and the handle
        // is closed before the delete, because the file was opened without sharing.
        DWORD err = GetLastError();
        h.reset();
        DeleteFileW(wtmp.c_str());
        return base::Fail(sysError("write", tmp, err));
      }
      done += n;
    }
    // Flushes the data before the rename, so the target's name doesn't come to point at content
    // still waiting in the cache.
    if (!FlushFileBuffers(h.get())) {
      DWORD err = GetLastError();
      h.reset();
      DeleteFileW(wtmp.c_str());
      return base::Fail(sysError("sync", tmp, err));
    }
  }
  // The block above has closed the handle by now; the unshared file could not be renamed while
  // open. An existing file is replaced, but a folder at `path` makes this fail.
  if (!MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return base::Fail(sysError("rename", path, err));
  }
  return {};
}

// Returns bare names with their last write times, in the order the file system gives them. A
// missing folder yields an empty list.
base::Result<std::vector<FileEntry>> ListFiles(const std::string& dir) {
  std::vector<FileEntry> out;
  WIN32_FIND_DATAW fd;
  HANDLE h =
      FindFirstFileExW(widen(JoinPath(dir, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return out;
    return base::Fail(sysError("list", dir, err));
  }
  std::unique_ptr<void, FindCloser> owner(h);
  do {
    // Skips folders, "." and ".." among them, as well as links and other reparse points. The
    // `continue` still runs the loop's condition, so the search moves on.
    constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (fd.dwFileAttributes & kNotAFile) continue;
    out.push_back({narrow(fd.cFileName, wcslen(fd.cFileName)), fromFileTime(fd.ftLastWriteTime)});
  } while (FindNextFileW(h, &fd));
  // FindNextFileW returns false both at the end and on failure; the last error tells them apart
  // and must be read before another call changes it.
  if (DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) return base::Fail(sysError("list", dir, err));
  return out;
}

base::Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return base::Fail(sysError("remove", path, GetLastError()));
  return {};
}

// GetProcessTimes requires all four outputs, though just the creation time is used.
base::Result<std::chrono::system_clock::time_point> ProcessStartTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return base::Fail(base::Errorf("GetProcessTimes: %s", systemMessage(GetLastError())));
  return fromFileTime(created);
}

// The folder is unused because Windows keeps the keys with the user's account, not in a key file.
// UI_FORBIDDEN makes the call fail instead of showing a prompt.
base::Result<std::string> ProtectSecret(const std::string& plain, const std::string& /*dir*/) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    return base::Fail(base::Errorf("CryptProtectData: %s", systemMessage(GetLastError())));
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData));
}

// Has three outcomes: the secret, an error for a damaged value, or an empty optional meaning
// `stored` is plain text, which the caller then has as it stands. "123456" takes the last way.
base::Result<std::optional<std::string>> UnprotectSecret(const std::string& stored, const std::string& /*dir*/) {
  auto blob = base::Base64Decode(stored);
  if (!blob || blob->size() < sizeof kBlobVersion ||
      std::memcmp(blob->data(), kBlobVersion, sizeof kBlobVersion) != 0) {
    if (!looksProtected(stored)) return std::optional<std::string>();
    if (!blob) return base::Fail(base::Errorf("valor protegido dañado: %w", blob.error()));
    return base::Fail("valor protegido dañado: cabecera alterada");
  }
  // A blob cut to 21 bytes keeps a good version but stops here, with a clearer message than the
  // system's. Damage further in is left for CryptUnprotectData to detect.
  if (blob->size() < kMinBlobSize) return base::Fail("valor protegido dañado: incompleto");
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    return base::Fail(base::Errorf("CryptUnprotectData: %s", systemMessage(GetLastError())));
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData));
}

}  // namespace platform
}  // namespace talvo::config
