// printf-like formatting with the verbs the program's texts use:
//   %v  default form (numbers, true/false, texts, durations, errors)
//   %s  text form      %q  double-quoted with escapes   %d  decimal
//   %x  %X hexadecimal %f  %e %g floating point         %t  true/false
//   %c  character      %w  an error's text; Errorf keeps it as the cause
//   %%  a percent sign
// Flags '-', '+', ' ', '0' and '#', width and precision work as in printf.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace talvo::base {

// Go's form of a duration: 0s, 734ms, 1.25s, 12s, 2m3.5s, 1h0m0s, 1.5µs.
std::string FormatDuration(std::chrono::nanoseconds d);

// Double-quoted text with Go-style escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

namespace fmt_internal {

struct Arg {
  enum Kind { kInt, kUint, kFloat, kBool, kText, kDuration, kError, kChar, kPointer };
  Kind kind = kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  const Error* err = nullptr;

  static Arg Int(int64_t v) { Arg a; a.i = v; return a; }
  static Arg Uint(uint64_t v) { Arg a; a.kind = kUint; a.u = v; return a; }
  static Arg Float(double v) { Arg a; a.kind = kFloat; a.f = v; return a; }
};

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::kChar;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::kFloat;
    a.f = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::kError;
    a.err = &v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::kText;
    a.s = std::string_view(v);
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = Arg::kPointer;
    a.u = reinterpret_cast<uintptr_t>(v);
  } else {
    // std::chrono::duration of any period.
    a.kind = Arg::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  }
  return a;
}

// Formats; *wrapped receives the first error printed with %w.
std::string Format(std::string_view fmt, const std::vector<Arg>& args, const Error** wrapped);

}  // namespace fmt_internal

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::vector<fmt_internal::Arg> v{fmt_internal::MakeArg(args)...};
  return fmt_internal::Format(fmt, v, nullptr);
}

// An error with the formatted text; an error printed with %w becomes its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  std::vector<fmt_internal::Arg> v{fmt_internal::MakeArg(args)...};
  const Error* wrapped = nullptr;
  std::string text = fmt_internal::Format(fmt, v, &wrapped);
  if (wrapped) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

}  // namespace talvo::base
