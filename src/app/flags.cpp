/*
 * Parses command-line arguments into variables the caller owns and renders the help text. Flags
 * are registered first, each keeping a pointer to its variable and a text copy of the value held
 * at that moment, which the usage shows as the default. Parsing writes through those pointers as
 * it goes, so the variables must outlive it, and an error midway leaves the earlier flags already
 * set.
 */
#include "app/flags.h"

#include <algorithm>

#include "base/format.h"

namespace talvo::app {
namespace {

// The spellings of true and false that the command line accepts.
bool parseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

}  // namespace

void FlagSet::String(std::string name, std::string* value, std::string usage, bool secret) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  // Copied now because Parse overwrites *value, while Usage must still show the original.
  f.def = *value;
  f.secret = secret;
  f.text = value;
  flags_.push_back(std::move(f));
}

void FlagSet::Bool(std::string name, bool* value, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.def = *value ? "true" : "false";
  f.is_bool = true;
  f.flag = value;
  flags_.push_back(std::move(f));
}

// The first of two equal names wins. The pointer leads into flags_, so registering another flag
// may invalidate it.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* out) {
  auto fail = [&](const std::string& msg) {
    out->append(msg).append("\n").append(Usage());
    return Outcome::kError;
  };
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" is too short for a flag; it ends the parsing and stays in
    // rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // With the dashes cut, "---url" leaves "-url" and "-=a" leaves "=a"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;

    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "url=a=b" gives the name "url" and the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = find(name);
    // Help is checked after the lookup, so a registered flag named "help" or "h" takes precedence.
    if (!f) {
      if (name == "help" || name == "h") {
        out->append(Usage());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->is_bool) {
      bool b = true;
      if (has_value && !parseBool(value, &b))
        return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      *f->flag = b;
      continue;
    }
    // The next argument is taken whole, even with a leading dash. "-url=" doesn't get here, as
    // has_value is set and its value is simply empty.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *f->text = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string u = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->is_bool) line += " string";
    // A one-letter flag without a type keeps its help text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->usage;
    // The step of 6 jumps over the inserted newline, four spaces and tab; otherwise the same
    // newline would be found forever.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) help.replace(p, 1, "\n    \t");
    line += help;
    if (f->is_bool) {
      if (f->def != "false") line += " (default " + f->def + ")";
    } else if (!f->def.empty() && !f->secret) {
      line += " (default " + base::Quote(f->def) + ")";
    }
    u += line + "\n";
  }
  return u;
}

}  // namespace talvo::app
