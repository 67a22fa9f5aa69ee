#include "protocol/json_raw.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"

namespace talvo::protocol::internal {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && isSpace(s_[i_])) i_++;
  }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  // Skips a string token starting at the current position.
  bool string() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (i_++; i_ < s_.size(); i_++) {
      if (s_[i_] == '\\') {
        i_++;
      } else if (s_[i_] == '"') {
        i_++;
        return true;
      }
    }
    return false;
  }
  // Skips one value. Containers are walked with a stack of their closing
  // brackets rather than by recursion, so that no nesting depth a peer sends
  // can exhaust the stack; the text is already known to be valid JSON.
  bool value() {
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return string();
    if (c != '{' && c != '[') {
      // Number or literal: up to the next delimiter.
      size_t start = i_;
      while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') i_++;
      return i_ > start;
    }
    std::vector<char> closers;
    while (i_ < s_.size()) {
      c = s_[i_];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      i_++;
      if (c == '{') {
        closers.push_back('}');
      } else if (c == '[') {
        closers.push_back(']');
      } else if (c == '}' || c == ']') {
        if (closers.empty() || closers.back() != c) return false;
        closers.pop_back();
        if (closers.empty()) return true;
      }
    }
    return false;
  }
  size_t pos() const { return i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool keyEquals(std::string_view token, std::string_view key) {
  // token includes its quotes.
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto j = nlohmann::json::parse(token, nullptr, false);
  return j.is_string() && j.get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  Scanner sc(text);
  if (!sc.eat('{')) return std::nullopt;
  std::optional<std::string_view> found;
  if (sc.eat('}')) return found;
  for (;;) {
    sc.ws();
    size_t ks = sc.pos();
    if (!sc.string()) return found;
    std::string_view ktok = text.substr(ks, sc.pos() - ks);
    if (!sc.eat(':')) return found;
    sc.ws();
    size_t vs = sc.pos();
    if (!sc.value()) return found;
    if (keyEquals(ktok, key)) found = text.substr(vs, sc.pos() - vs);
    if (!sc.eat(',')) return found;
  }
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  out_ += base::json::StringLiteral(k);
  out_.push_back(':');
}

void ObjectWriter::Text(std::string_view k, std::string_view value) {
  key(k);
  out_ += base::json::StringLiteral(value);
}

void ObjectWriter::Raw(std::string_view k, std::string_view json) {
  key(k);
  out_.append(json);
}

std::string ObjectWriter::Finish() && {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace talvo::protocol::internal
