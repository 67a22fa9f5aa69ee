/*
 * Builds text from a printf-like pattern and typed arguments, and renders durations and quoted
 * strings. Format walks the pattern once: it reads flags, width and precision into a Spec, takes
 * the next argument, renders it to a body and lets pad() bring that to its width. Numeric verbs
 * mostly go through snprintf, other values through defaultForm(). A missing or unknown verb and a
 * wrong number of arguments leave a "%!" mark in the text instead of raising an error.
 */
#include "base/format.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace talvo::base {
namespace {

// Writes v/10^prec into buf ending at w, dropping trailing zeros of the fraction
// (and the dot when none remain). Returns the new start.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // Stays false through the trailing zeros. With v = 1500 and prec = 3 the two zeros are dropped,
  // ".5" is written, and v is left as 1 for the caller to print.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  // Zero needs a digit of its own, as the loop would write none; "1m0s" depends on it.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
int decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  int n;
  // The smallest value that needs this many bytes. A result below it is an overlong form, such as
  // C0 80 for zero, and is refused at the end.
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so that a rune cut off by the end of the text
  // is invalid rather than read past it.
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Filled from the end towards the front, w being the start of the text so far. The longest
  // result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // The subtraction is done unsigned because the magnitude of the smallest int64_t does not fit in
  // an int64_t.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec = 0;
    buf[--w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // fmtFrac takes u by reference and leaves whole seconds in it. For 90.5 s it writes ".5" and
    // leaves 90, which then gives "30", and one minute in front: "1m30.5s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  char tmp[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int n = decodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding starts afresh at the next one and valid text after
      // a bad byte is kept.
      std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += tmp;
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned>(r));
          out += tmp;
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          // These characters are invisible or break lines, so they are escaped to show up. All lie
          // below 0x10000, so four digits are enough.
          std::snprintf(tmp, sizeof tmp, "\\u%04x", static_cast<unsigned>(r));
          out += tmp;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace fmt_internal {
namespace {

// A width or precision of -1 means that none was given, which for the precision differs from an
// explicit 0.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// Widths count bytes, not characters, so "µ" fills two places. A body that already reaches the
// width is appended whole, and a minus flag wins over a zero flag.
void pad(std::string& out, std::string_view body, const Spec& sp) {
  int n = static_cast<int>(body.size());
  if (sp.width <= n) {
    out.append(body);
    return;
  }
  int fill = sp.width - n;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && !body.empty()) {
    // Zeros go after a sign.
    size_t start = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out.append(body.substr(0, start));
    out.append(fill, '0');
    out.append(body.substr(start));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Rebuilds a C format for snprintf from the flags, precision and verb. Width, minus and zero are
// left out because pad() applies them to the result; passing them on here would pad twice.
std::string printfNumber(const Spec& sp, char verb, const Arg& a) {
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  char buf[512];
  if (a.kind == Arg::kFloat) {
    f += verb;
    std::snprintf(buf, sizeof buf, f.c_str(), a.f);
  } else if (a.kind == Arg::kUint || a.kind == Arg::kPointer) {
    f += "ll";
    // C has a separate verb for unsigned decimals; with 'd' a value above the int64_t range would
    // print as negative.
    f += (verb == 'd' ? 'u' : verb);
    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(a.u));
  } else {
    f += "ll";
    f += verb;
    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(a.i));
  }
  return buf;
}

std::string shortestFloat(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, p);
}

std::string defaultForm(const Arg& a) {
  switch (a.kind) {
    case Arg::kInt: return std::to_string(a.i);
    case Arg::kUint: return std::to_string(a.u);
    case Arg::kFloat: return shortestFloat(a.f);
    case Arg::kBool: return a.b ? "true" : "false";
    case Arg::kText: return std::string(a.s);
    case Arg::kDuration: return FormatDuration(std::chrono::nanoseconds(a.i));
    case Arg::kError: return a.err->text();
    case Arg::kChar: return std::to_string(a.i);
    case Arg::kPointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a.u));
      return buf;
    }
  }
  return {};
}

std::string hexText(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  // The bytes are taken as unsigned, since a negative char would give a negative index into the
  // digits.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace

std::string Format(std::string_view fmt, const std::vector<Arg>& args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags are read before the width, so a leading 0 is a flag: "%08d" sets zero and then a width
    // of 8.
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      i++;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      // A dot without digits after it means a precision of 0.
      sp.prec = 0;
      i++;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        i++;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // A literal percent sign takes no argument, so argi stays where it is.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    std::string body;
    switch (verb) {
      case 'v':
      case 's':
        if (a.kind == Arg::kFloat && verb == 'v' && sp.prec >= 0) body = printfNumber(sp, 'g', a);
        else body = defaultForm(a);
        // The precision of %s is a limit in bytes: "%.2s" turns "foo" into "fo".
        if (verb == 's' && sp.prec >= 0 && a.kind == Arg::kText && static_cast<int>(body.size()) > sp.prec)
          body.resize(sp.prec);
        break;
      case 'w':
        body = defaultForm(a);
        // Only the first wrapped error is reported. The pointer refers to the argument's own
        // error, not to a copy, so it is valid only as long as that error lives.
        if (a.kind == Arg::kError && wrapped && !*wrapped) *wrapped = a.err;
        break;
      case 'q':
        body = a.kind == Arg::kChar ? Quote(std::string(1, static_cast<char>(a.i))) : Quote(defaultForm(a));
        break;
      case 't':
        body = a.kind == Arg::kBool ? (a.b ? "true" : "false") : defaultForm(a);
        break;
      case 'c':
        body = std::string(1, static_cast<char>(a.i));
        break;
      case 'd':
        // Durations and chars are passed on as plain signed integers, so a duration of 1 s prints
        // as 1000000000, its nanoseconds.
        if (a.kind == Arg::kInt || a.kind == Arg::kUint || a.kind == Arg::kChar || a.kind == Arg::kDuration)
          body = printfNumber(sp, 'd', a.kind == Arg::kDuration || a.kind == Arg::kChar ? Arg::Int(a.i) : a);
        else body = defaultForm(a);
        break;
      case 'x':
      case 'X':
        // A negative integer prints as a minus and its magnitude, so -255 gives "-ff" and not its
        // two's complement form.
        if (a.kind == Arg::kText) body = hexText(a.s, verb == 'X');
        else if (a.kind == Arg::kInt && a.i < 0) body = "-" + printfNumber(sp, verb, Arg::Uint(uint64_t(0) - uint64_t(a.i)));
        else body = printfNumber(sp, verb, a.kind == Arg::kInt ? Arg::Uint(uint64_t(a.i)) : a);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        if (a.kind == Arg::kFloat) {
          body = printfNumber(sp, verb == 'F' ? 'f' : verb, a);
        } else {
          // snprintf expects a double for these verbs, so an integer is converted first: "%.1f"
          // with 3 gives "3.0".
          double v = a.kind == Arg::kUint ? static_cast<double>(a.u) : static_cast<double>(a.i);
          body = printfNumber(sp, verb, Arg::Float(v));
        }
        break;
      default:
        // An unknown verb still uses up its argument: "%z" with 5 gives "%!z(5)".
        body = "%!";
        body.push_back(verb);
        body += "(" + defaultForm(a) + ")";
    }
    pad(out, body, sp);
  }
  // Arguments left over are listed at the end: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += defaultForm(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmt_internal
}  // namespace talvo::base
