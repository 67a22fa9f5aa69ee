// Names of the DXGI formats and pointer-shape types that the duplication
// reports, as the SDK spells them.
#pragma once

#include <cstdint>
#include <string>

namespace talvo::d3d {

inline constexpr uint32_t kFormatR8G8B8A8Unorm = 28;
inline constexpr uint32_t kFormatB8G8R8A8Unorm = 87;
inline constexpr uint32_t kFormatB8G8R8A8UnormSRGB = 91;

inline constexpr uint32_t kPointerShapeMonochrome = 1;
inline constexpr uint32_t kPointerShapeColor = 2;
inline constexpr uint32_t kPointerShapeMaskedColor = 4;

// "DXGI_FORMAT_R8G8B8A8_UNORM" for 28; "DXGI_FORMAT(<decimal>)" for a value
// without a name.
std::string FormatName(uint32_t format);

// "DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR" for 2;
// "DXGI_OUTDUPL_POINTER_SHAPE_TYPE(<decimal>)" for any other type.
std::string PointerShapeTypeName(uint32_t type);

}  // namespace talvo::d3d
