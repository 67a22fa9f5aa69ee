// COM result codes of the Direct3D 11 and DXGI duplication bindings, with
// their text forms.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace talvo::d3d {

// An unsigned 32-bit COM result.
class HRESULT {
 public:
  constexpr HRESULT(uint32_t v = 0) : v_(v) {}  // NOLINT: results convert freely

  constexpr uint32_t Value() const { return v_; }
  // True when the value, read as a signed 32-bit number, is negative.
  constexpr bool Failed() const { return static_cast<int32_t>(v_) < 0; }
  // The SDK name of the code ("DXGI_ERROR_ACCESS_LOST"), or "HRESULT(<unsigned
  // decimal>)" for a code without a name here.
  std::string String() const;
  // The text of the code used as an error: "DXGI_ERROR_ACCESS_LOST
  // (0x887a0026)", or only "0x80004005" for a code without a name.
  std::string Error() const;
  // The code as an error value with that text.
  base::Error AsError() const { return base::Error(Error()); }

  constexpr bool operator==(const HRESULT&) const = default;

 private:
  uint32_t v_;
};

inline constexpr HRESULT kS_OK{0};
inline constexpr HRESULT kE_INVALIDARG{0x80070057};
inline constexpr HRESULT kE_NOTIMPL{0x80004001};
inline constexpr HRESULT kDXGI_ERROR_NOT_FOUND{0x887A0002};
inline constexpr HRESULT kDXGI_ERROR_ACCESS_LOST{0x887A0026};
inline constexpr HRESULT kDXGI_ERROR_WAIT_TIMEOUT{0x887A0027};

}  // namespace talvo::d3d
