/*
 * Checks the settings form's conversions without any screen: the integer parser, the limits
 * applied on saving, and the values shown for a record. Most save cases go the whole way round,
 * from a record to a form, through one edit, and back to a record. This way each case also depends
 * on the untouched fields converting cleanly.
 */
#include "app/screens/settings_form.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace talvo::app::screens {
namespace {

TEST(ParseDecimal, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // An empty want means that the text is refused. The cases cover signs, spaces, stray characters
  // and both ends of the 64-bit range: the largest value parses, and one more is refused. Values
  // beyond 32 bits still parse, because narrowing is left to ConfigFromForm.
  const Case kCases[] = {
      {"0", 0},        {"30", 30},         {"-5", -5},          {"+7", 7},        {"007", 7},
      {"", {}},        {" 30", {}},        {"30 ", {}},         {"3x", {}},       {"abc", {}},
      {"-", {}},       {"+", {}},          {"+-5", {}},         {"1.5", {}},      {"99999999999999999999", {}},
      {"2147483647", 2147483647}, {"3000000000", 3000000000}, {"-3000000000", -3000000000},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}}, {"-9223372036854775809", {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseDecimal(c.in), c.want) << '"' << c.in << '"';
}

// One field of the form changed, the rest as the record shows them.
struct FieldCase {
  const char* what;
  // Both members are plain function pointers, so the lambdas in the table cannot capture anything;
  // expected values are written inside them.
  void (*edit)(SettingsForm&);
  void (*check)(const config::Config&);
};

// The current values 25, 40, 15 and 500 differ from the fixed fallbacks, so a check can tell
// "kept" from "reset": unparsable fps stays 25 and sharpen stays 40, but an empty inactivity time
// gives 0 and not 15, and an empty host priority gives 250 and not 500.
TEST(ConfigFromForm, LimitsAndFallbacks) {
  config::Config cur;
  cur.fps = 25;
  cur.sharpen = 40;
  cur.inactivity_timeout = 15;
  cur.host_priority_ms = 500;
  cur.quality = 640;  // no choice has it
  // Favourites, the allow list and the own ID have no field in the form; the "hidden keys kept"
  // case checks that saving carries them over.
  cur.favorites = {{.id = "1", .alias = "a", .mac = "m"}};
  cur.allow_list = {"9"};
  cur.self_id = "123456789";
  const FieldCase kCases[] = {
      {"fps letters keep the value in force", [](SettingsForm& f) { f.fps = "abc"; },
       [](const config::Config& c) { EXPECT_EQ(c.fps, 25); }},
      {"fps typed", [](SettingsForm& f) { f.fps = "60"; }, [](const config::Config& c) { EXPECT_EQ(c.fps, 60); }},
      {"sharpen 0 is off", [](SettingsForm& f) { f.sharpen = "0"; },
       [](const config::Config& c) { EXPECT_EQ(c.sharpen, -1); }},
      {"sharpen -5 is off", [](SettingsForm& f) { f.sharpen = "-5"; },
       [](const config::Config& c) { EXPECT_EQ(c.sharpen, -1); }},
      {"sharpen 150 is 100", [](SettingsForm& f) { f.sharpen = "150"; },
       [](const config::Config& c) { EXPECT_EQ(c.sharpen, 100); }},
      {"sharpen -1", [](SettingsForm& f) { f.sharpen = "-1"; }, [](const config::Config& c) { EXPECT_EQ(c.sharpen, -1); }},
      {"sharpen 1", [](SettingsForm& f) { f.sharpen = "1"; }, [](const config::Config& c) { EXPECT_EQ(c.sharpen, 1); }},
      {"sharpen 100", [](SettingsForm& f) { f.sharpen = "100"; },
       [](const config::Config& c) { EXPECT_EQ(c.sharpen, 100); }},
      {"sharpen unparsable keeps 40", [](SettingsForm& f) { f.sharpen = "x"; },
       [](const config::Config& c) { EXPECT_EQ(c.sharpen, 40); }},
      {"host priority empty is 250", [](SettingsForm& f) { f.host_priority_ms = ""; },
       [](const config::Config& c) { EXPECT_EQ(c.host_priority_ms, 250); }},
      {"host priority -20 is 0", [](SettingsForm& f) { f.host_priority_ms = "-20"; },
       [](const config::Config& c) { EXPECT_EQ(c.host_priority_ms, 0); }},
      // Numbers beyond 32 bits are numbers: the limits apply to them, and a
      // value the record cannot hold is its nearest end.
      {"sharpen 3000000000 is 100", [](SettingsForm& f) { f.sharpen = "3000000000"; },
       [](const config::Config& c) { EXPECT_EQ(c.sharpen, 100); }},
      {"sharpen -3000000000 is off", [](SettingsForm& f) { f.sharpen = "-3000000000"; },
       [](const config::Config& c) { EXPECT_EQ(c.sharpen, -1); }},
      {"host priority -3000000000 is 0", [](SettingsForm& f) { f.host_priority_ms = "-3000000000"; },
       [](const config::Config& c) { EXPECT_EQ(c.host_priority_ms, 0); }},
      {"fps 3000000000 is the largest", [](SettingsForm& f) { f.fps = "3000000000"; },
       [](const config::Config& c) { EXPECT_EQ(c.fps, INT32_MAX); }},
      {"inactivity -3000000000 is the smallest", [](SettingsForm& f) { f.inactivity_timeout = "-3000000000"; },
       [](const config::Config& c) { EXPECT_EQ(c.inactivity_timeout, INT32_MIN); }},
      {"fps beyond 64 bits keeps the value in force", [](SettingsForm& f) { f.fps = "9223372036854775808"; },
       [](const config::Config& c) { EXPECT_EQ(c.fps, 25); }},
      {"inactivity empty is 0", [](SettingsForm& f) { f.inactivity_timeout = ""; },
       [](const config::Config& c) { EXPECT_EQ(c.inactivity_timeout, 0); }},
      {"inactivity -3 kept", [](SettingsForm& f) { f.inactivity_timeout = "-3"; },
       [](const config::Config& c) { EXPECT_EQ(c.inactivity_timeout, -3); }},
      {"quality Media is 1280", [](SettingsForm& f) { f.quality = 4; },
       [](const config::Config& c) { EXPECT_EQ(c.quality, 1280); }},
      {"codec second option", [](SettingsForm& f) { f.codec = 1; },
       [](const config::Config& c) { EXPECT_EQ(c.codec, "h264"); }},
      {"panel address normalised", [](SettingsForm& f) { f.panel_url = "panel.example.org/"; },
       [](const config::Config& c) { EXPECT_EQ(c.panel_url, "https://panel.example.org"); }},
      {"texts as typed", [](SettingsForm& f) { f.name = "  Mi PC "; f.turn_cred = " s "; },
       [](const config::Config& c) {
         // Names and credentials are not trimmed by the conversion; the spaces must come back as
         // typed.
         EXPECT_EQ(c.name, "  Mi PC ");
         EXPECT_EQ(c.turn_cred, " s ");
       }},
      {"hidden keys kept", [](SettingsForm&) {},
       [](const config::Config& c) {
         EXPECT_EQ(c.self_id, "123456789");
         // Stops this check before the first favourite is read if the list came back with another
         // size.
         ASSERT_EQ(c.favorites.size(), 1u);
         EXPECT_EQ(c.favorites[0].mac, "m");
         EXPECT_EQ(c.allow_list, std::vector<std::string>{"9"});
       }},
  };
  for (const FieldCase& tc : kCases) {
    // Adds the case's description to any failure reported from inside its check function, which
    // would otherwise not say which row failed.
    SCOPED_TRACE(tc.what);
    // A fresh form per case keeps one row's edit from reaching the next.
    SettingsForm f = FormFromConfig(cur);
    tc.edit(f);
    tc.check(ConfigFromForm(cur, f));
  }
}

// Covers values the form cannot show as they are: a quality that is not among the choices becomes
// the first one, and absent optionals appear as true and 250.
TEST(FormFromConfig, ShownValues) {
  config::Config c;
  c.quality = 640;
  c.codec = "h264";
  c.chroma444.reset();
  c.host_priority_ms.reset();
  SettingsForm f = FormFromConfig(c);
  EXPECT_EQ(f.quality, 0);  // "Ajustar"
  EXPECT_EQ(f.codec, 1);
  EXPECT_TRUE(f.chroma444);
  EXPECT_EQ(f.host_priority_ms, "250");
  // The codec name is compared with its case, so the capitalised spelling counts as the other
  // option, index 0.
  c.codec = "H264";
  EXPECT_EQ(FormFromConfig(c).codec, 0);
  // Saving an untouched form writes every field back as it was, the absent
  // bools and host priority written out.
  config::Config d;
  config::Config back = ConfigFromForm(d, FormFromConfig(d));
  // The expected record is the default one with the optionals filled in, since the form has no way
  // to leave them absent. Comparing whole records also catches a field that is missing from either
  // conversion, provided its default is altered on the way.
  d.chroma444 = true;
  d.vsync = true;
  d.hidpi = true;
  d.host_priority_ms = 250;
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace talvo::app::screens
