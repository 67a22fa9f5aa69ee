// Command-line flags in the form the program has always accepted: one or two
// leading dashes, "-flag value" or "-flag=value", a true/false flag alone
// meaning true, parsing ending at the first argument that is not a flag or
// after "--".
#pragma once

#include <string>
#include <vector>

namespace talvo::app {

class FlagSet {
 public:
  // `name` is the program name shown in the usage.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text flag; `*value` is its default and receives the parsed value.
  // A secret flag's default is never shown in the usage.
  void String(std::string name, std::string* value, std::string usage, bool secret = false);
  // Defines a true/false flag.
  void Bool(std::string name, bool* value, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). On kError the message and the
  // usage, on kHelp the usage, are appended to *out.
  Outcome Parse(const std::vector<std::string>& args, std::string* out);

  // "Usage of <name>:" and every flag, sorted by name, with its help text and
  // a default that is not the zero value.
  std::string Usage() const;

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;  // default as text
    bool is_bool = false;
    bool secret = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  Flag* find(const std::string& name);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace talvo::app
