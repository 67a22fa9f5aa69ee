/*
 * Turns the JSON text of a release record into a Release, or into the first error met.
 */
#include "update/release.h"

#include "base/json.h"

namespace talvo::update {

base::Result<Release> DecodeRelease(std::string_view text) {
  namespace json = base::json;
  auto j = json::ParseObject(text);
  if (!j) return base::Fail(j.error());
  Release r;
  // The braced list is evaluated whole, left to right, before the loop starts, so a bad "version"
  // does not stop the later reads; the first failure in this order is returned.
  for (auto st : {json::ReadText(*j, "version", r.version), json::ReadText(*j, "platform", r.platform),
                  json::ReadBool(*j, "mandatory", r.mandatory), json::ReadText(*j, "changelog", r.changelog),
                  json::ReadText(*j, "sha256", r.sha256), json::ReadText(*j, "signature", r.signature),
                  json::ReadInt(*j, "size", r.size), json::ReadText(*j, "download_url", r.download_url)})
    if (!st) return base::Fail(st.error());
  return r;
}

}  // namespace talvo::update
