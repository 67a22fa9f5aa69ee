// Helpers for records that carry raw JSON members: finding the exact bytes of
// a top-level member and writing objects member by member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::protocol::internal {

// The exact bytes of the value of the top-level member `key` of the JSON
// object `text` (the last one when the key repeats), or nullopt when absent.
// `text` must already be known to be valid JSON.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// Builds a compact JSON object in the order members are added.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}
  void Text(std::string_view key, std::string_view value);
  void Raw(std::string_view key, std::string_view json);
  std::string Finish() &&;

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
};

}  // namespace talvo::protocol::internal
