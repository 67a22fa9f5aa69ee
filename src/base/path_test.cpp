#include "base/path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvo::base {
namespace {

// Names of the kinds a user's folders hold: Latin-1 letters (outside ASCII
// but inside code page 1252), letters outside that code page, and a code
// point past U+FFFF (a surrogate pair in UTF-16).
TEST(Path, UTF16RoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case kCases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"José Núñez", u"José Núñez"},
      {"Łódź Ωμέγα 東京", u"Łódź Ωμέγα 東京"},
      {"carpeta 📁", u"carpeta 📁"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    auto w = UTF8ToUTF16(c.utf8);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(*w, c.utf16);
    auto back = UTF16ToUTF8(*w);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.utf8);
  }
}

TEST(Path, MalformedTextFails) {
  const std::string kUTF8[] = {
      "\xE9",              // a Latin-1 byte, not UTF-8
      "a\x80",             // stray continuation byte
      "\xC3",              // cut off
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong "/" in three bytes
      "\xED\xA0\x80",      // a surrogate written in UTF-8
      "\xF4\x90\x80\x80",  // past U+10FFFF
  };
  for (const std::string& s : kUTF8) {
    auto w = UTF8ToUTF16(s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "UTF-8 inválido");
  }
  const std::u16string kUTF16[] = {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                   std::u16string{char16_t(0xD800), u'a'}};
  for (const std::u16string& s : kUTF16) {
    auto t = UTF16ToUTF8(s);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "UTF-16 inválido");
  }
}

// A folder and a file whose names lie outside ASCII, made, written, listed
// and read back through the helper: under Wine with code page 1252 a narrow
// fopen of the same UTF-8 name fails.
TEST(Path, FilesUnderAccentedFolder) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  const std::string dir = PathToUTF8(tmp) + "/talvo-path-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/José Núñez 📁";
  const std::filesystem::path d = PathFromUTF8(dir);
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::create_directories(d, ec)) << ec.message();
  const std::filesystem::path f = d / PathFromUTF8("señal.txt");
  {
    File out = OpenFile(f, "wb");
    ASSERT_TRUE(out) << std::strerror(errno);
    ASSERT_EQ(std::fwrite("hola", 1, 4, out.get()), 4u);
  }
  std::string listed;
  for (const auto& e : std::filesystem::directory_iterator(d, ec)) listed = PathToUTF8(e.path().filename());
  EXPECT_EQ(listed, "señal.txt");
  EXPECT_EQ(PathToUTF8(f.parent_path()), dir);
  {
    File in = OpenFile(PathFromUTF8(PathToUTF8(f)), "rb");
    ASSERT_TRUE(in) << std::strerror(errno);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, in.get()), 4u);
    EXPECT_EQ(std::string(buf), "hola");
  }
  EXPECT_FALSE(OpenFile(d / PathFromUTF8("falta.txt"), "rb"));
  std::filesystem::remove_all(d.parent_path(), ec);
}

TEST(Path, EnvironmentFolder) {
  const std::string v = "C:\\users\\José Núñez\\AppData\\Roaming";
#ifdef _WIN32
  ASSERT_TRUE(SetEnvironmentVariableW(L"TALVO_PATH_TEST", Wide(v).c_str()));
#else
  ASSERT_EQ(::setenv("TALVO_PATH_TEST", v.c_str(), 1), 0);
#endif
  EXPECT_EQ(GetEnv("TALVO_PATH_TEST"), v);
#ifdef _WIN32
  SetEnvironmentVariableW(L"TALVO_PATH_TEST", L"");
#else
  ::setenv("TALVO_PATH_TEST", "", 1);
#endif
  EXPECT_EQ(GetEnv("TALVO_PATH_TEST"), std::nullopt);
  EXPECT_EQ(GetEnv("TALVO_PATH_TEST_UNSET"), std::nullopt);
}

#ifdef _WIN32
// What the Windows build relies on: the wide calls see the same names, and
// the narrow ones do not (which is why nothing may use them).
TEST(Path, WindowsWideCallsSeeTheName) {
  const std::string dir = PathToUTF8(std::filesystem::temp_directory_path()) + "talvo-wide-José";
  ASSERT_TRUE(CreateDirectoryW(Wide(dir).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::string file = dir + "\\Núñez.txt";
  { ASSERT_TRUE(OpenFile(PathFromUTF8(file), "wb")); }
  EXPECT_NE(GetFileAttributesW(Wide(file).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(std::filesystem::exists(PathFromUTF8(file)));
  EXPECT_EQ(Narrow(Wide(file)), file);
  if (GetACP() != CP_UTF8) {
    std::FILE* narrow = std::fopen(file.c_str(), "rb");
    EXPECT_EQ(narrow, nullptr) << "code page " << GetACP();
    if (narrow) std::fclose(narrow);
  }
  DeleteFileW(Wide(file).c_str());
  RemoveDirectoryW(Wide(dir).c_str());
}

TEST(Path, SystemProcAndShellExecute) {
  EXPECT_NE(SystemProcAddress("kernel32.dll", "GetTickCount64"), nullptr);
  EXPECT_EQ(SystemProcAddress("kernel32.dll", "NoSuchFunction"), nullptr);
  EXPECT_EQ(SystemProcAddress("no-such-library.dll", "Fn"), nullptr);
  auto bad = ShellExecuteUTF8("open", std::string("a\0b", 3), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid argument");
  auto missing = ShellExecuteUTF8("open", "C:\\no-such-folder-José\\x.exe", "");
  ASSERT_TRUE(missing);
  EXPECT_LE(*missing, 32);
}
#endif

}  // namespace
}  // namespace talvo::base
