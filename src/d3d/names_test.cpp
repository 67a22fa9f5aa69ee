/*
 * Checks the texts for result codes, formats and pointer-shape types with tables of a value and
 * its expected text. The cases sit mostly at the first and last value of a run and just outside
 * it, where a missing or extra name in a table would show up.
 */
#include "d3d/names.h"

#include <gtest/gtest.h>

#include "d3d/hresult.h"

namespace talvo::d3d {
namespace {

// Checks both text forms of a code, the error value made from it and its failure flag. An unnamed
// code differs between the forms: String gives the decimal number, Error only the hexadecimal one.
TEST(HRESULT, TextForms) {
  struct Case {
    uint32_t v;
    const char* str;
    const char* err;
    bool failed;
  };
  // A run's last code proves its length, because a name lost or added earlier in the array would
  // move it. For example, 0x887A002E must be the fifteenth name of its run and 0x887A002F must
  // have none. The failed column follows the top bit, so the 0x087A.... status codes and the
  // unnamed code 1 are not failures.
  const Case kCases[] = {
      {0, "S_OK", "S_OK (0x0)", false},
      {0x80070057, "E_INVALIDARG", "E_INVALIDARG (0x80070057)", true},
      {0x087A0001, "DXGI_STATUS_OCCLUDED", "DXGI_STATUS_OCCLUDED (0x87a0001)", false},
      {0x087A0002, "DXGI_STATUS_CLIPPED", "DXGI_STATUS_CLIPPED (0x87a0002)", false},
      {0x087A0003, "HRESULT(142213123)", "0x87a0003", false},  // between two runs
      {0x087A0004, "DXGI_STATUS_NO_REDIRECTION", "DXGI_STATUS_NO_REDIRECTION (0x87a0004)", false},
      {0x087A000A, "DXGI_STATUS_DDA_WAS_STILL_DRAWING", "DXGI_STATUS_DDA_WAS_STILL_DRAWING (0x87a000a)", false},
      {0x087A002F, "DXGI_STATUS_PRESENT_REQUIRED", "DXGI_STATUS_PRESENT_REQUIRED (0x87a002f)", false},
      {0x887A0001, "DXGI_ERROR_INVALID_CALL", "DXGI_ERROR_INVALID_CALL (0x887a0001)", true},
      {0x887A0002, "DXGI_ERROR_NOT_FOUND", "DXGI_ERROR_NOT_FOUND (0x887a0002)", true},
      {0x887A0007, "DXGI_ERROR_DEVICE_RESET", "DXGI_ERROR_DEVICE_RESET (0x887a0007)", true},
      {0x887A0008, "HRESULT(2289696776)", "0x887a0008", true},
      {0x887A000C, "DXGI_ERROR_GRAPHICS_VIDPN_SOURCE_IN_USE", "DXGI_ERROR_GRAPHICS_VIDPN_SOURCE_IN_USE (0x887a000c)",
       true},
      {0x887A0020, "DXGI_ERROR_DRIVER_INTERNAL_ERROR", "DXGI_ERROR_DRIVER_INTERNAL_ERROR (0x887a0020)", true},
      {0x887A0026, "DXGI_ERROR_ACCESS_LOST", "DXGI_ERROR_ACCESS_LOST (0x887a0026)", true},
      {0x887A0027, "DXGI_ERROR_WAIT_TIMEOUT", "DXGI_ERROR_WAIT_TIMEOUT (0x887a0027)", true},
      {0x887A002E, "DXGI_ERROR_NOT_CURRENT", "DXGI_ERROR_NOT_CURRENT (0x887a002e)", true},
      {0x887A002F, "HRESULT(2289696815)", "0x887a002f", true},
      {0x887A0030, "DXGI_ERROR_HW_PROTECTION_OUTOFMEMORY", "DXGI_ERROR_HW_PROTECTION_OUTOFMEMORY (0x887a0030)", true},
      {0x887A0036, "DXGI_ERROR_ALREADY_EXISTS", "DXGI_ERROR_ALREADY_EXISTS (0x887a0036)", true},
      {0x887A0037, "HRESULT(2289696823)", "0x887a0037", true},
      {0x887B0001, "DXGI_DDI_ERR_WASSTILLDRAWING", "DXGI_DDI_ERR_WASSTILLDRAWING (0x887b0001)", true},
      {0x887B0003, "DXGI_DDI_ERR_NONEXCLUSIVE", "DXGI_DDI_ERR_NONEXCLUSIVE (0x887b0003)", true},
      {0x887B0004, "HRESULT(2289762308)", "0x887b0004", true},
      {0x80004005, "HRESULT(2147500037)", "0x80004005", true},
      {1, "HRESULT(1)", "0x1", false},
  };
  for (const Case& c : kCases) {
    // Puts the expected name into a failure message, since the expectations below are shared by
    // all cases.
    SCOPED_TRACE(c.str);
    const HRESULT hr(c.v);
    EXPECT_EQ(hr.String(), c.str);
    EXPECT_EQ(hr.Error(), c.err);
    // The error value must carry the same text as Error, so both are compared with one expected
    // string.
    EXPECT_EQ(hr.AsError().text(), c.err);
    EXPECT_EQ(hr.Failed(), c.failed);
  }
}

TEST(Names, Formats) {
  struct Case {
    uint32_t v;
    const char* name;
  };
  // Both sides of each gap are covered: 115 and 130 are named while 116 and 129 are not, and
  // likewise 132 and 189 against 133 and 188. The largest 32-bit value checks that a far offset is
  // rejected and that the number prints as unsigned.
  const Case kCases[] = {
      {0, "DXGI_FORMAT_UNKNOWN"},
      {28, "DXGI_FORMAT_R8G8B8A8_UNORM"},
      {87, "DXGI_FORMAT_B8G8R8A8_UNORM"},
      {91, "DXGI_FORMAT_B8G8R8A8_UNORM_SRGB"},
      {115, "DXGI_FORMAT_B4G4R4A4_UNORM"},
      {116, "DXGI_FORMAT(116)"},
      {129, "DXGI_FORMAT(129)"},
      {130, "DXGI_FORMAT_P208"},
      {132, "DXGI_FORMAT_V408"},
      {133, "DXGI_FORMAT(133)"},
      {188, "DXGI_FORMAT(188)"},
      {189, "DXGI_FORMAT_SAMPLER_FEEDBACK_MIN_MIP_OPAQUE"},
      {190, "DXGI_FORMAT_SAMPLER_FEEDBACK_MIP_REGION_USED_OPAQUE"},
      {191, "DXGI_FORMAT(191)"},
      {0xffffffff, "DXGI_FORMAT(4294967295)"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatName(c.v), c.name);
}

TEST(Names, PointerShapeTypes) {
  struct Case {
    uint32_t v;
    const char* name;
  };
  // Type 3 lies between two known types and must still get the numeric form, as must 0.
  const Case kCases[] = {
      {1, "DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME"},
      {2, "DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR"},
      {4, "DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR"},
      {0, "DXGI_OUTDUPL_POINTER_SHAPE_TYPE(0)"},
      {3, "DXGI_OUTDUPL_POINTER_SHAPE_TYPE(3)"},
  };
  for (const Case& c : kCases) EXPECT_EQ(PointerShapeTypeName(c.v), c.name);
}

}  // namespace
}  // namespace talvo::d3d
