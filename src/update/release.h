// The panel's release record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvo::update {

struct Release {
  std::string version;    // three numbers separated by dots
  std::string platform;   // used in the default download URL
  bool mandatory = false;
  std::string changelog;
  std::string sha256;     // hexadecimal digest of the installer, either letter case
  std::string signature;  // Ed25519 signature in standard Base64
  int64_t size = 0;       // installer size; 0 or less: the response's length counts
  std::string download_url;  // absolute URL; empty: the panel's download endpoint
};

// Reads a release record from JSON. Keys not listed above are ignored; a
// missing or null key leaves the zero value; a value of the wrong kind fails.
base::Result<Release> DecodeRelease(std::string_view json);

}  // namespace talvo::update
