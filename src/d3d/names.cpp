/*
 * Turns result codes, DXGI format numbers and pointer-shape types into text. Codes and formats
 * share one scheme: tables of runs, where a name's place in its array is its distance from the
 * run's first value, and lookUp scans the runs in order. A value that falls in a gap yields null
 * there, and the caller then builds a text with the decimal number. HRESULT::Error builds on
 * HRESULT::String and adds the hexadecimal value, while pointer-shape types go through a plain
 * switch instead of a table.
 */
#include "d3d/names.h"

#include <iterator>

#include "d3d/hresult.h"

namespace talvo::d3d {
namespace {

// Runs of consecutive codes, each with the names from its first code on.
struct run {
  // The value that names[0] stands for; names[i] stands for first + i.
  uint32_t first;
  const char* const* names;
  // Number of names, so the run covers first up to first + count - 1.
  size_t count;
};

const char* const kOK[] = {"S_OK"};
const char* const kInvalidArg[] = {"E_INVALIDARG"};
// Code 0x087A0003 has no name, which is why the status codes from 0x087A0004 on need a run of
// their own. Inserting or removing an entry in one of these arrays shifts the meaning of the
// entries after it.
const char* const kStatus1[] = {"DXGI_STATUS_OCCLUDED", "DXGI_STATUS_CLIPPED"};
// Seven names, for 0x087A0004 to 0x087A000A.
const char* const kStatus4[] = {
    "DXGI_STATUS_NO_REDIRECTION",  "DXGI_STATUS_NO_DESKTOP_ACCESS", "DXGI_STATUS_GRAPHICS_VIDPN_SOURCE_IN_USE",
    "DXGI_STATUS_MODE_CHANGED",    "DXGI_STATUS_MODE_CHANGE_IN_PROGRESS", "DXGI_STATUS_UNOCCLUDED",
    "DXGI_STATUS_DDA_WAS_STILL_DRAWING",
};
const char* const kStatus2F[] = {"DXGI_STATUS_PRESENT_REQUIRED"};
const char* const kError1[] = {
    "DXGI_ERROR_INVALID_CALL",   "DXGI_ERROR_NOT_FOUND",   "DXGI_ERROR_MORE_DATA",    "DXGI_ERROR_UNSUPPORTED",
    "DXGI_ERROR_DEVICE_REMOVED", "DXGI_ERROR_DEVICE_HUNG", "DXGI_ERROR_DEVICE_RESET",
};
const char* const kErrorA[] = {
    "DXGI_ERROR_WAS_STILL_DRAWING",
    "DXGI_ERROR_FRAME_STATISTICS_DISJOINT",
    "DXGI_ERROR_GRAPHICS_VIDPN_SOURCE_IN_USE",
};
// Fifteen names, for 0x887A0020 to 0x887A002E; 0x887A002F is unnamed and splits this run from the
// next.
const char* const kError20[] = {
    "DXGI_ERROR_DRIVER_INTERNAL_ERROR",
    "DXGI_ERROR_NONEXCLUSIVE",
    "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE",
    "DXGI_ERROR_REMOTE_CLIENT_DISCONNECTED",
    "DXGI_ERROR_REMOTE_OUTOFMEMORY",
    "DXGI_ERROR_MODE_CHANGE_IN_PROGRESS",
    "DXGI_ERROR_ACCESS_LOST",
    "DXGI_ERROR_WAIT_TIMEOUT",
    "DXGI_ERROR_SESSION_DISCONNECTED",
    "DXGI_ERROR_RESTRICT_TO_OUTPUT_STALE",
    "DXGI_ERROR_CANNOT_PROTECT_CONTENT",
    "DXGI_ERROR_ACCESS_DENIED",
    "DXGI_ERROR_NAME_ALREADY_EXISTS",
    "DXGI_ERROR_SDK_COMPONENT_MISSING",
    "DXGI_ERROR_NOT_CURRENT",
};
const char* const kError30[] = {
    "DXGI_ERROR_HW_PROTECTION_OUTOFMEMORY", "DXGI_ERROR_DYNAMIC_CODE_POLICY_VIOLATION",
    "DXGI_ERROR_NON_COMPOSITED_UI",         "DXGI_ERROR_CACHE_CORRUPT",
    "DXGI_ERROR_CACHE_FULL",                "DXGI_ERROR_CACHE_HASH_COLLISION",
    "DXGI_ERROR_ALREADY_EXISTS",
};
const char* const kDDI[] = {"DXGI_DDI_ERR_WASSTILLDRAWING", "DXGI_DDI_ERR_UNSUPPORTED", "DXGI_DDI_ERR_NONEXCLUSIVE"};

// The count comes from the array itself, so it follows when names are added. std::size accepts an
// array but not a pointer, so the argument must be one of the arrays above.
#define TALVO_RUN(first, names) run{first, names, std::size(names)}
// The runs don't overlap, so at most one can match a code and their order here doesn't change the
// result.
const run kCodes[] = {
    TALVO_RUN(0, kOK),           TALVO_RUN(0x80070057, kInvalidArg), TALVO_RUN(0x087A0001, kStatus1),
    TALVO_RUN(0x087A0004, kStatus4), TALVO_RUN(0x087A002F, kStatus2F), TALVO_RUN(0x887A0001, kError1),
    TALVO_RUN(0x887A000A, kErrorA),  TALVO_RUN(0x887A0020, kError20),  TALVO_RUN(0x887A0030, kError30),
    TALVO_RUN(0x887B0001, kDDI),
};

// Format names without their "DXGI_FORMAT_" prefix.
const char* const kFormats0[] = {
    "UNKNOWN",
    "R32G32B32A32_TYPELESS",
    "R32G32B32A32_FLOAT",
    "R32G32B32A32_UINT",
    "R32G32B32A32_SINT",
    "R32G32B32_TYPELESS",
    "R32G32B32_FLOAT",
    "R32G32B32_UINT",
    "R32G32B32_SINT",
    "R16G16B16A16_TYPELESS",
    "R16G16B16A16_FLOAT",
    "R16G16B16A16_UNORM",
    "R16G16B16A16_UINT",
    "R16G16B16A16_SNORM",
    "R16G16B16A16_SINT",
    "R32G32_TYPELESS",
    "R32G32_FLOAT",
    "R32G32_UINT",
    "R32G32_SINT",
    "R32G8X24_TYPELESS",
    "D32_FLOAT_S8X24_UINT",
    "R32_FLOAT_X8X24_TYPELESS",
    "X32_TYPELESS_G8X24_UINT",
    "R10G10B10A2_TYPELESS",
    "R10G10B10A2_UNORM",
    "R10G10B10A2_UINT",
    "R11G11B10_FLOAT",
    "R8G8B8A8_TYPELESS",
    "R8G8B8A8_UNORM",
    "R8G8B8A8_UNORM_SRGB",
    "R8G8B8A8_UINT",
    "R8G8B8A8_SNORM",
    "R8G8B8A8_SINT",
    "R16G16_TYPELESS",
    "R16G16_FLOAT",
    "R16G16_UNORM",
    "R16G16_UINT",
    "R16G16_SNORM",
    "R16G16_SINT",
    "R32_TYPELESS",
    "D32_FLOAT",
    "R32_FLOAT",
    "R32_UINT",
    "R32_SINT",
    "R24G8_TYPELESS",
    "D24_UNORM_S8_UINT",
    "R24_UNORM_X8_TYPELESS",
    "X24_TYPELESS_G8_UINT",
    "R8G8_TYPELESS",
    "R8G8_UNORM",
    "R8G8_UINT",
    "R8G8_SNORM",
    "R8G8_SINT",
    "R16_TYPELESS",
    "R16_FLOAT",
    "D16_UNORM",
    "R16_UNORM",
    "R16_UINT",
    "R16_SNORM",
    "R16_SINT",
    "R8_TYPELESS",
    "R8_UNORM",
    "R8_UINT",
    "R8_SNORM",
    "R8_SINT",
    "A8_UNORM",
    "R1_UNORM",
    "R9G9B9E5_SHAREDEXP",
    "R8G8_B8G8_UNORM",
    "G8R8_G8B8_UNORM",
    "BC1_TYPELESS",
    "BC1_UNORM",
    "BC1_UNORM_SRGB",
    "BC2_TYPELESS",
    "BC2_UNORM",
    "BC2_UNORM_SRGB",
    "BC3_TYPELESS",
    "BC3_UNORM",
    "BC3_UNORM_SRGB",
    "BC4_TYPELESS",
    "BC4_UNORM",
    "BC4_SNORM",
    "BC5_TYPELESS",
    "BC5_UNORM",
    "BC5_SNORM",
    "B5G6R5_UNORM",
    "B5G5R5A1_UNORM",
    "B8G8R8A8_UNORM",
    "B8G8R8X8_UNORM",
    "R10G10B10_XR_BIAS_A2_UNORM",
    "B8G8R8A8_TYPELESS",
    "B8G8R8A8_UNORM_SRGB",
    "B8G8R8X8_TYPELESS",
    "B8G8R8X8_UNORM_SRGB",
    "BC6H_TYPELESS",
    "BC6H_UF16",
    "BC6H_SF16",
    "BC7_TYPELESS",
    "BC7_UNORM",
    "BC7_UNORM_SRGB",
    "AYUV",
    "Y410",
    "Y416",
    "NV12",
    "P010",
    "P016",
    "420_OPAQUE",
    "YUY2",
    "Y210",
    "Y216",
    "NV11",
    "AI44",
    "IA44",
    "P8",
    "A8P8",
    "B4G4R4A4_UNORM",
};
// The first table ends at 115, so 116 to 129 have no name.
const char* const kFormats130[] = {
    "P208",
    "V208",
    "V408",
};
// Values 133 to 188 have no name either.
const char* const kFormats189[] = {
    "SAMPLER_FEEDBACK_MIN_MIP_OPAQUE",
    "SAMPLER_FEEDBACK_MIP_REGION_USED_OPAQUE",
};
const run kFormats[] = {
    TALVO_RUN(0, kFormats0),
    TALVO_RUN(130, kFormats130),
    TALVO_RUN(189, kFormats189),
};
#undef TALVO_RUN

// Returns the name of v, or null when none of the n runs covers it. The pointer refers to a string
// literal, so it stays valid and is not to be freed.
const char* lookUp(const run* runs, size_t n, uint32_t v) {
  // The offset is taken only after v has reached first, so the unsigned subtraction can't wrap,
  // and comparing it with count avoids computing first + count. For 0x887A0026 the run at
  // 0x887A0001 gives offset 37, past its 7 names; the run at 0x887A0020 gives 6, which is
  // DXGI_ERROR_ACCESS_LOST.
  for (size_t i = 0; i < n; ++i)
    if (v >= runs[i].first && v - runs[i].first < runs[i].count) return runs[i].names[v - runs[i].first];
  return nullptr;
}

std::string hex(uint32_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // The body runs once before the test, so 0 gives "0x0" and not a bare "0x". Leading zeros are
  // not written: 0x087A0001 becomes "0x87a0001".
  do {
    // Digits come out lowest first, so each goes in front of those already there.
    s.insert(s.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v);
  return "0x" + s;
}

}  // namespace

std::string HRESULT::String() const {
  if (const char* n = lookUp(kCodes, std::size(kCodes), v_)) return n;
  return "HRESULT(" + std::to_string(v_) + ")";
}

std::string HRESULT::Error() const {
  const std::string s = String();
  // A closing parenthesis marks the fallback form from String, since none of the names in kCodes
  // ends with one. A name added there must keep to that, or Error would drop it and give only the
  // number.
  if (s.ends_with(")")) return hex(v_);
  return s + " (" + hex(v_) + ")";
}

std::string FormatName(uint32_t format) {
  // The prefix is made a std::string first because two C strings can't be joined with +.
  if (const char* n = lookUp(kFormats, std::size(kFormats), format)) return std::string("DXGI_FORMAT_") + n;
  return "DXGI_FORMAT(" + std::to_string(format) + ")";
}

std::string PointerShapeTypeName(uint32_t type) {
  switch (type) {
    case kPointerShapeMonochrome: return "DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME";
    case kPointerShapeColor: return "DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR";
    case kPointerShapeMaskedColor: return "DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR";
    // The known types are 1, 2 and 4, so 0 and 3 end up here as well as larger values.
    default: return "DXGI_OUTDUPL_POINTER_SHAPE_TYPE(" + std::to_string(type) + ")";
  }
}

}  // namespace talvo::d3d
