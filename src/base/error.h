// Error values: a text plus the error it wraps, if any.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace talvo::base {

// An error carries its full text (context first, cause's text after) and,
// when it wraps another error, that error as its cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }
  // True when this error or any error it wraps has exactly the text `t`.
  bool Is(const std::string& t) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->text_ == t) return true;
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace talvo::base
