/*
 * Checks the key that the build setting compiles in: it must decode to 32 bytes, and a release
 * signed with a freshly generated key must be refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "panelserver/release_key.h"
#include "tests/support/scratch.h"
#include "update/checker.h"
#include "update/internal.h"

namespace talvo::update {
namespace {

// The program trusts the key of the build setting, and only that one.
TEST(ReleaseKey, TheBuildSettingIsCompiledIn) {
  EXPECT_EQ(internal::ReleaseKeyText(), TALVO_RELEASE_PUBLIC_KEY);
  auto key = internal::ReleasePublicKey();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->size(), 32u);
  // Encoding the bytes again must give the very same text, so the setting has to be in the form
  // that Base64Encode writes.
  EXPECT_EQ(base::Base64Encode(*key), TALVO_RELEASE_PUBLIC_KEY);
}

TEST(ReleaseKey, AReleaseSignedWithAnotherKeyIsRefused) {
  auto other = testserver::ReleaseKey::Generate();
  ASSERT_TRUE(other);
  testsupport::TempDir tmp;
  auto file = tmp.path() / "Talvo-Setup-1.0.15.exe";
  std::ofstream(file, std::ios::binary) << "installer";
  // The digest matches the file's content, so the check passes the SHA-256 comparison and fails at
  // the signature.
  Release rel{.version = "1.0.15",
              .sha256 = testserver::Sha256Hex("installer"),
              .signature = other->SignRelease("1.0.15", "installer")};
  auto st = Verificar(file.string(), rel);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update: firma inválida para la versión 1.0.15");
  // A refused installer is also deleted.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace talvo::update
