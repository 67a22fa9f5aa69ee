// Linux stand-ins: XDG folders, POSIX files, and secrets sealed with
// AES-256-GCM under a per-user key file of mode 0600 beside the settings.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "config/folders.h"
#include "config/platform.h"

namespace talvo::config {
namespace {

std::string env(const char* name) { return base::GetEnv(name).value_or(""); }

base::Error sysError(const char* op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// A file descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure that a late close would hide.
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

base::Status writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A new file of mode 0600 with `data`, flushed to disk.
base::Status createPrivate(const std::string& path, const std::string& data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Fail(sysError("open", path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (::fsync(fd.get()) != 0) return base::Fail(sysError("sync", path, errno));
  if (fd.Close() != 0) return base::Fail(sysError("close", path, errno));
  return {};
}

std::string tempName(const std::string& path) {
  return path + base::Sprintf(".%08x.tmp", static_cast<unsigned>(base::SecureUniform(0x100000000ull)));
}

// ---- secrets ----

constexpr char kKeyFile[] = "secrets.key";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The first bytes of every sealed value; text typed by hand never decodes to them.
constexpr unsigned char kMagic[8] = {'t', 'l', 'v', 's', 'e', 'c', 0x00, 0x01};

// The Base64 text that every sealed value starts with: the first 60 bits of
// kMagic.
constexpr std::string_view kSealedHead = "dGx2c2VjAA";
// Characters of that head that may be changed, lost or added by damage while
// the value still counts as sealed. Text typed by hand or handed out by the
// panel is nowhere near it.
constexpr size_t kHeadEdits = 2;

// Whether `stored` is a sealed value, intact or damaged: it has the sealed
// head. Told by the stored text alone, so that a value sealed once is never
// read as plain while its head can still be told.
bool looksSealed(std::string_view stored) { return platform::HasHead(stored, kSealedHead, kHeadEdits); }

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// This user's key, made on first use. `create` false: a missing key is an error.
base::Result<std::vector<uint8_t>> userKey(const std::string& dir, bool create) {
  const std::string path = platform::JoinPath(dir, kKeyFile);
  for (int attempt = 0; attempt < 2; attempt++) {
    auto data = platform::ReadFile(path);
    if (!data) return base::Fail(data.error());
    if (*data) {
      if ((*data)->size() != kKeySize)
        return base::Fail(base::Errorf("clave %s no válida: %d bytes", path, (*data)->size()));
      return std::vector<uint8_t>((*data)->begin(), (*data)->end());
    }
    if (!create) return base::Fail(base::Errorf("falta la clave %s", path));
    // Published whole by link(), so that a concurrent reader never sees half a key.
    std::string key(kKeySize, '\0');
    base::SecureRandomBytes(key.data(), key.size());
    const std::string tmp = tempName(path);
    if (auto st = createPrivate(tmp, key); !st) {
      ::unlink(tmp.c_str());
      return base::Fail(st.error());
    }
    int r = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (r == 0) return std::vector<uint8_t>(key.begin(), key.end());
    if (err != EEXIST) return base::Fail(sysError("link", path, err));
    // Another process made it first: read that one.
  }
  return base::Fail(base::Errorf("no se pudo crear la clave %s", platform::JoinPath(dir, kKeyFile)));
}

}  // namespace

base::Result<std::string> AppDataDir() {
  if (std::string v = env("APPDATA"); !v.empty()) return v;
  if (std::string v = env("XDG_CONFIG_HOME"); !v.empty() && v[0] == '/') return v;
  if (std::string home = env("HOME"); !home.empty()) return home + "/.config";
  return base::Fail("carpeta de datos de aplicación desconocida: ni APPDATA, ni XDG_CONFIG_HOME ni HOME están definidas");
}

base::Result<std::string> ProfileDir() {
  if (std::string v = env("USERPROFILE"); !v.empty()) return v;
  if (std::string home = env("HOME"); !home.empty()) return home;
  return base::Fail("carpeta de perfil desconocida: ni USERPROFILE ni HOME están definidas");
}

std::string DownloadsDir() {
  std::string home = env("HOME");
  return platform::JoinPath(platform::JoinPath(home.empty() ? "." : home, "Downloads"), "Talvo");
}

namespace platform {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string DirName(const std::string& path) {
  size_t i = path.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

base::Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) return base::Fail(sysError("mkdir", dir, ENOTDIR));
    return {};
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(sysError("mkdir", dir, errno));
  return {};
}

base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  // Opened without waiting, so that a FIFO (which would block until a writer
  // came) is refused like every other file that is not a regular one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(sysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open %s: no es un fichero normal", path));
  if (int fl = ::fcntl(fd.get(), F_GETFL); fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return base::Fail(sysError("fcntl", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

base::Status WriteFilePrivate(const std::string& path, const std::string& data) {
  const std::string tmp = tempName(path);
  if (auto st = createPrivate(tmp, data); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(sysError("rename", path, err));
  }
  return {};
}

base::Result<std::vector<FileEntry>> ListFiles(const std::string& dir) {
  std::vector<FileEntry> out;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return out;
    return base::Fail(sysError("opendir", dir, errno));
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return base::Fail(sysError("readdir", dir, errno));
      return out;
    }
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    using namespace std::chrono;
    const auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
    out.push_back({e->d_name, system_clock::time_point(duration_cast<system_clock::duration>(since))});
  }
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(sysError("remove", path, errno));
  return {};
}

// The boot time in whole seconds (at or before the real one) and the
// process's start in clock ticks after it (cut down to a tick).
base::Result<std::chrono::system_clock::time_point> ProcessStartTime() {
  auto stat = ReadFile("/proc/self/stat");
  auto sys = ReadFile("/proc/stat");
  if (!stat || !*stat) return base::Fail("no se puede leer /proc/self/stat");
  if (!sys || !*sys) return base::Fail("no se puede leer /proc/stat");
  // The fields after the command name, which may hold blanks and ')'; the
  // start time is the 22nd field, the 20th after the name.
  const size_t close = (*stat)->rfind(')');
  std::istringstream fields(close == std::string::npos ? "" : (*stat)->substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; i++) {
  }
  long long ticks = -1, btime = -1;
  std::from_chars(field.data(), field.data() + field.size(), ticks);
  std::istringstream lines(**sys);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("btime ")) std::from_chars(line.data() + 6, line.data() + line.size(), btime);
  const long long hz = ::sysconf(_SC_CLK_TCK);
  if (ticks < 0 || btime <= 0 || hz <= 0) return base::Fail("hora de inicio del proceso desconocida");
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(btime) + seconds(ticks / hz) + nanoseconds((ticks % hz) * 1'000'000'000 / hz)));
}

base::Result<std::string> ProtectSecret(const std::string& plain, const std::string& dir) {
  auto key = userKey(dir, true);
  if (!key) return base::Fail(key.error());
  std::vector<uint8_t> blob(kMagic, kMagic + sizeof kMagic);
  blob.resize(sizeof kMagic + kNonceSize + plain.size() + kTagSize);
  uint8_t* nonce = blob.data() + sizeof kMagic;
  uint8_t* out = nonce + kNonceSize;
  base::SecureRandomBytes(nonce, kNonceSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) != 1)
    return base::Fail("no se pudo cifrar el secreto");
  return base::Base64Encode(blob);
}

base::Result<std::optional<std::string>> UnprotectSecret(const std::string& stored, const std::string& dir) {
  auto blob = base::Base64Decode(stored);
  if (!blob || blob->size() < sizeof kMagic || std::memcmp(blob->data(), kMagic, sizeof kMagic) != 0) {
    if (!looksSealed(stored)) return std::optional<std::string>();
    if (!blob) return base::Fail(base::Errorf("valor protegido dañado: %w", blob.error()));
    return base::Fail("valor protegido dañado: cabecera alterada");
  }
  if (blob->size() < sizeof kMagic + kNonceSize + kTagSize) return base::Fail("valor protegido dañado: incompleto");
  auto key = userKey(dir, false);
  if (!key) return base::Fail(key.error());
  const uint8_t* nonce = blob->data() + sizeof kMagic;
  const uint8_t* in = nonce + kNonceSize;
  const size_t n = blob->size() - sizeof kMagic - kNonceSize - kTagSize;
  std::vector<uint8_t> tag(in + n, in + n + kTagSize);
  std::string plain(n, '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, in, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &len) != 1)
    return base::Fail("el secreto no se puede descifrar con la clave de este usuario");
  return std::optional<std::string>(std::move(plain));
}

}  // namespace platform
}  // namespace talvo::config
