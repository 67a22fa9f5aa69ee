// The screens a person meets in the real program, with HiDPI on, in the
// light and the dark theme: on a large X screen at 100 % and at 150 %
// (Xft.dpi 144), on a laptop's screen of 1280 x 800 at 150 %, and in a
// window made as small as it can be at 100 % and, on the laptop, at 150 %:
// first steps as the device is activated (not yet, the request under way,
// refused by the panel), home, favourites, every settings tab, the viewer of
// another installation, that installation's connection request, home while
// it controls this one, and the update dialog as found, while it downloads
// and after the download failed. Each screen is checked on what reaches the
// screen: the window's size in pixels and its place on the screen, every
// widget the window reports inside it, no two of them on top of each other,
// no drawn text or icon outside the widgets (text drawn past its widget
// lands on a neighbour or off its panel), and every toast's whole text in
// its box. The pictures are kept in the build folder (program_screens/) to
// be looked at.
//
// The window reports its rectangles once the frame that shows them is on
// the screen: a wait for the rectangles of a change is a wait for the frame
// that shows it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "app/assembly/program_test_util.h"
#include "base/json.h"
#include "config/config.h"
#include "icons/appicon_art.h"
#include "panelserver/panel_server.h"
#include "signalserver/signal_server.h"
#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

namespace talvo::app::assembly {
namespace {

using namespace std::chrono_literals;
using namespace e2e;
using testsupport::runProgram;

constexpr const char* kSelfID = "300000001";
constexpr const char* kOtherID = "300000002";
constexpr const char* kPassword = "482913";
constexpr int kHostW = 1440, kHostH = 960;  // the other installation's screen

// The other installation's screen: four quarters of known colours over all
// of it; clicks are appended to the file named by the argument.
constexpr const char* kHostPattern = R"(wm overrideredirect . 1
wm geometry . 1440x960+0+0
canvas .c -width 1440 -height 960 -highlightthickness 0
pack .c
.c create rectangle 0 0 720 480 -fill #ff0000 -width 0
.c create rectangle 720 0 1440 480 -fill #00ff00 -width 0
.c create rectangle 0 480 720 960 -fill #0000ff -width 0
.c create rectangle 720 480 1440 960 -fill #ffff00 -width 0
set log [open [lindex $argv 0] a]
fconfigure $log -buffering none
bind .c <Button> {puts $log "click %b %X %Y"}
)";

// The picture of a PPM file (as screenshot() writes it) written as a PNG.
bool keepAsPNG(const std::string& ppm, const std::string& png) {
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (!in || magic != "P6" || w <= 0 || h <= 0 || max != 255) return false;
  base::RGBAImage px(w, h);
  std::vector<char> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h && in.read(row.data(), static_cast<std::streamsize>(row.size())); ++y) {
    uint8_t* out = px.Pix() + static_cast<size_t>(y) * px.Stride();
    for (int x = 0; x < w; ++x) {
      out[x * 4] = static_cast<uint8_t>(row[x * 3]);
      out[x * 4 + 1] = static_cast<uint8_t>(row[x * 3 + 1]);
      out[x * 4 + 2] = static_cast<uint8_t>(row[x * 3 + 2]);
      out[x * 4 + 3] = 255;
    }
  }
  if (!in) return false;
  const std::vector<uint8_t> file = icons::encodePNG(ui::Image(std::move(px)));
  std::ofstream out(png, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

struct look {
  const char* name;
  int screenW, screenH;
  int dpi;
  bool dark;
  bool smallest;  // the window made as small as it can be
};

// A toast's text ended with "…" where the toast did not hold it all.
bool cutToast(const std::string& label) {
  return label.ends_with("…") && label != "Equipo activado. Conectando…";
}

class ProgramScreens : public ::testing::TestWithParam<look> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(selfX.Ok() && otherX.Ok());
    ASSERT_EQ(runProgram({"sh", "-c", "echo \"Xft.dpi: $1\" | xrdb -display \"$2\" -merge", "sh",
                          std::to_string(GetParam().dpi), selfX.Display()}),
              0);
    // This installation has no token yet: the server refuses it until the
    // panel has activated it.
    auto started = testserver::SignalServer::Start({.refused_tokens = {""}});
    ASSERT_TRUE(started) << started.error().text();
    srv = std::move(*started);
    auto p = testserver::PanelServer::Start({});
    ASSERT_TRUE(p) << p.error().text();
    panel = std::move(*p);
    panel->SetEnroll(testserver::EnrollReply("token-self", testserver::EnrollServer{.url = srv->URL()}));
    // Slow to answer, and then with a status that is not a success.
    panel->SetEnrollFor("RECHAZADO-7F3A", testserver::Reply{.status = 500, .delay = 4s});
    // This installation: no name and no token yet (first steps), two
    // favourites, the other one among them.
    ASSERT_EQ(editSettings(self.dir,
                       [&](config::Config& c) {
                         c.self_id = kSelfID;
                         c.name = "";
                         c.token = "";
                         c.server_url = srv->URL();
                         c.panel_url = panel->URL();
                         c.hidpi = true;
                         c.dark_mode = GetParam().dark;
                         c.fps = 15;
                         c.favorites = {{kOtherID, "Oficina del segundo piso", ""}, {"300000009", "", ""}};
                       }),
              "");
    ASSERT_EQ(editSettings(other.dir,
                       [&](config::Config& c) {
                         c.self_id = kOtherID;
                         c.name = "Oficina";
                         c.token = "token-other";
                         c.server_url = srv->URL();
                         c.unattended_password = kPassword;
                         c.fps = 15;
                       }),
              "");
    const auto script = tmp.path() / "pattern.tcl";
    std::ofstream(script) << kHostPattern;
    pattern = std::make_unique<child>(std::vector<std::string>{"wish", script.string(), events.string()},
                                      std::map<std::string, std::string>{{"DISPLAY", other.display}});
    ASSERT_TRUE(pattern->ok());
    start(self);
    start(other);
    ASSERT_TRUE(srv->WaitOnline(kOtherID, 15s)) << readAll(other.log());
    swin = findWindow(self.display, "^Talvo v");
    owin = findWindow(other.display, "^Talvo v");
    ASSERT_FALSE(swin.empty()) << readAll(self.log());
    ASSERT_FALSE(owin.empty()) << readAll(other.log());
    // Off its screen once it is placed (its first frame drawn), so that the
    // viewer shows the pattern below it.
    ASSERT_TRUE(eventually([&] { return !widgets(other.rectsFile()).empty(); })) << readAll(other.log());
    xdo(other.display, {"windowmove", owin, "2000", "2000"});
    ASSERT_TRUE(eventually([&] { return clientArea(other.display, owin).x == 2000; }, 5s));
    ::mkdir("program_screens", 0755);

    // The scale the program chose; at 100 % it is 1, and where the screen
    // holds the program's layout at 150 %, 1.5.
    ASSERT_TRUE(eventually([&] { return hasLine(self.log(), "escala de la interfaz: "); })) << readAll(self.log());
    {
      const std::string log = readAll(self.log());
      scale = std::stod(log.substr(log.find("escala de la interfaz: ") + 23));
    }
    if (GetParam().screenH >= 1080) {
      EXPECT_EQ(scale, GetParam().dpi / 96.0);
    }
    EXPECT_GE(scale, 1.0);
    EXPECT_LE(scale, GetParam().dpi / 96.0);
    // It opens at 960 x 640 of that scale, as far as the screen holds it.
    ASSERT_TRUE(eventually([&] { return !widgets(self.rectsFile()).empty(); })) << readAll(self.log());
    const area first = clientArea(self.display, swin);
    wantW = std::min(sc(960), GetParam().screenW);
    wantH = std::min(sc(640), GetParam().screenH);
    EXPECT_EQ(first.w, wantW) << "first width";
    EXPECT_EQ(first.h, wantH) << "first height";
    if (GetParam().smallest) {
      // A person drags the window's corner as far as it goes: the window
      // stops at its smallest size, which is smaller than the first.
      auto sizeIs = [&](int w, int h) {
        const area a = clientArea(self.display, swin);
        return a.w == w && a.h == h;
      };
      xdo(self.display, {"windowsize", swin, "200", "150"});
      area least;
      ASSERT_TRUE(eventually([&] {
        least = clientArea(self.display, swin);
        return least.w > 200 && least.h > 150;
      }, 5s)) << "the window stays at " << least.w << "x" << least.h;
      ASSERT_LT(least.w, first.w);
      ASSERT_LT(least.h, first.h);
      xdo(self.display, {"windowsize", swin, std::to_string(least.w - 1), std::to_string(least.h - 1)});
      EXPECT_TRUE(eventually([&] { return sizeIs(least.w, least.h); }, 5s)) << "smaller than its smallest size";
      wantW = least.w;
      wantH = least.h;
      ASSERT_TRUE(eventually([&] { return !widgets(self.rectsFile()).empty() && widgets(self.rectsFile())[0].w == wantW; }))
          << readAll(self.rectsFile());
    }
  }

  // A release newer than the program's from now on (the check 30 s after
  // the start found none); its installer stops coming half way.
  void offerRelease() {
    panel->SetDownload(testserver::Reply{.body = std::string(1000, 'x'),
                                         .content_type = "application/octet-stream",
                                         .stall_after = 500});
    panel->SetVersion(testserver::Reply::JSON(
        200, base::json::Value{{"version", "9.0.0"},
                               {"platform", "linux"},
                               {"mandatory", true},
                               {"changelog",
                                "Conexiones más rápidas entre equipos de la misma red, transferencias de archivos "
                                "que continúan tras un corte y un sinfín de arreglos pequeños en todas las pantallas."},
                               {"sha256", std::string(64, '0')},
                               {"signature", "AAAA"},
                               {"size", 1000}}));
  }

  struct installation {
    std::filesystem::path dir;
    std::string display;
    std::unique_ptr<child> proc;
    std::filesystem::path rectsFile() const { return dir / "rects"; }
    std::filesystem::path log() const { return dir / "talvo.log"; }
  };

  static void start(installation& in) {
    in.proc = std::make_unique<child>(
        std::vector<std::string>{TALVO_PROGRAM},
        std::map<std::string, std::string>{{"DISPLAY", in.display},
                                           {"APPDATA", in.dir.string()},
                                           {"HOME", in.dir.string()},
                                           {"TALVO_UI_RECTS", in.rectsFile().string()}},
        in.log());
  }

  int sc(int n) const { return static_cast<int>(n * scale + 0.5); }

  // The window on the screen, whole.
  void expectOnScreen(const area& a) {
    EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.w <= GetParam().screenW && a.y + a.h <= GetParam().screenH)
        << "the window at " << a.x << "," << a.y << " " << a.w << "x" << a.h << " is not on the screen of "
        << GetParam().screenW << "x" << GetParam().screenH;
  }

  // Where the other screen's picture lies in the window: fitted, centred.
  area picture(const area& a) const {
    const double k = std::min(static_cast<double>(a.w) / kHostW, static_cast<double>(a.h) / kHostH);
    const int w = static_cast<int>(kHostW * k + 0.5), h = static_cast<int>(kHostH * k + 0.5);
    return {a.wid, a.x + (a.w - w) / 2, a.y + (a.h - h) / 2, w, h};
  }

  std::string shotName(const std::string& name) const {
    return "program_screens/" + std::string(GetParam().name) + "_" + name;
  }

  // The pictures are kept as PNGs once the test is over: an encoding
  // between two steps would hold the next one back.
  void TearDown() override {
    for (const auto& file : shots)
      if (keepAsPNG(file + ".ppm", file + ".png")) ::unlink((file + ".ppm").c_str());
  }
  std::vector<std::string> shots;

  // Window pixels per unit of the reported rectangles (1 when the surface
  // is the window's pixels).
  double unit() {
    auto ws = widgets(self.rectsFile());
    auto g = geometry(self.display, swin);
    if (ws.empty() || ws[0].w <= 0) return 1;
    return static_cast<double>(g["WIDTH"]) / ws[0].w;
  }

  // A left click at a point of the drawing surface of a window. The window
  // takes the move and the click in their order; what the click changes is
  // waited for by the caller, in the rectangles.
  void clickAt(const installation& in, const std::string& wid, double x, double y, double u) {
    xdo(in.display, {"mousemove", "--window", wid, std::to_string(static_cast<int>(x * u)),
                     std::to_string(static_cast<int>(y * u)), "click", "1"});
  }

  // Clicks the middle of the widget of that label on this installation's window.
  void click(const std::string& label) {
    const double u = unit();
    for (const auto& w : widgets(self.rectsFile()))
      if (w.leaf() && w.label == label) return clickAt(self, swin, w.x + w.w / 2.0, w.y + w.h / 2.0, u);
    ADD_FAILURE() << "no \"" << label << "\" on the screen:\n" << readAll(self.rectsFile());
  }

  // Clicks the sidebar's item at `index` from the top; -1: the bottom one.
  // The sidebar's items are sc(60) squares from sc(70) down, the last one at
  // the bottom, in units of the drawing surface.
  void sidebarItem(int index) {
    const auto ws = widgets(self.rectsFile());
    const double h = ws.empty() ? 640 : ws[0].h;
    const double item = sc(60), top = sc(70);
    clickAt(self, swin, item / 2, index < 0 ? h - item / 2 : top + index * item + item / 2, unit());
  }

  // Whether the tab of that label, alone of the six, has a colour of its own
  // (the others one and the same); `colours` tells what each had.
  bool openTab(const std::string& open, std::string* colours) {
    static const std::set<std::string> names{"Servidor", "Red", "Vídeo", "Seguridad", "Apariencia", "Avanzado"};
    const area a = clientArea(self.display, swin);
    const shot s = screenshot(self.display, {});
    const double u = unit();
    std::set<int> others;
    int mine = -1;
    colours->clear();
    for (const auto& w : widgets(self.rectsFile())) {
      if (w.kind != "button" || !names.count(w.label)) continue;
      const rgb p = s.at(a.x + static_cast<int>((w.x + 3) * u), a.y + static_cast<int>((w.y + 3) * u));
      const int c = p.r << 16 | p.g << 8 | p.b;
      *colours += " " + w.label + "=" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
      if (w.label == open) mine = c;
      else others.insert(c);
    }
    return mine >= 0 && others.size() == 1 && !others.count(mine);
  }

  bool shows(const std::string& label) {
    for (const auto& w : widgets(self.rectsFile()))
      if (w.label == label) return true;
    return false;
  }
  bool showsPrefix(const std::string& prefix) {
    for (const auto& w : widgets(self.rectsFile()))
      if (w.label.starts_with(prefix)) return true;
    return false;
  }

  // Takes the picture of this installation's screen, keeps it as a PNG and
  // checks what the screen shows; `sidebar`: the screen has the sidebar;
  // `toast`: a toast that shows over it, whole.
  void check(const std::string& name, bool sidebar, const std::string& toast = "") {
    SCOPED_TRACE(name);
    const std::string file = shotName(name);
    // The picture of a frame with the rectangles the program wrote once
    // that frame was on the screen: the same ones read before and after the
    // picture mean no other frame came between (a countdown in the status
    // bar, a toast that comes or goes; one fading out keeps its rectangle).
    // An awaited toast is in that frame: its label is the text it shows.
    auto toastIn = [&](const std::string& report) {
      for (const auto& w : parseWidgets(report))
        if (w.kind == "toast" && w.label.starts_with(toast.substr(0, 12))) return w.label;
      return std::string();
    };
    std::string before, after;
    shot s;
    const bool pictured = eventually([&] {
      before = readAll(self.rectsFile());
      if (!toast.empty() && toastIn(before).empty()) return false;
      s = screenshot(self.display, file + ".ppm");
      after = readAll(self.rectsFile());
      return s.w > 0 && before == after;
    }, 5s, 20ms);
    ASSERT_TRUE(pictured) << (toast.empty() ? "no picture of one frame" : "no picture with the toast \"" + toast + "\"")
                          << ":\n" << before << "\n" << after;
    shots.push_back(file);
    if (!toast.empty()) {
      EXPECT_EQ(toastIn(after), toast) << "the toast does not show its whole text";
    }
    const auto ws = parseWidgets(after);
    ASSERT_FALSE(ws.empty()) << "no rectangles";

    // The window: 960 x 640 of the program's scale as far as the screen
    // holds it, or its smallest size; on the screen.
    const area a = clientArea(self.display, swin);
    EXPECT_EQ(a.w, wantW) << "window width in pixels";
    EXPECT_EQ(a.h, wantH) << "window height in pixels";
    expectOnScreen(a);
    const double u = ws[0].w > 0 ? static_cast<double>(a.w) / ws[0].w : 1;
    EXPECT_NEAR(u, 1.0, 1e-9) << "the drawing surface (" << ws[0].w << " wide) is not the window's pixels (" << a.w
                              << ")";

    // Every widget inside the window; no two of them on top of each other.
    std::string outside, overlapping;
    for (const auto& w : ws)
      if (w.leaf() && (w.x < 0 || w.y < 0 || w.x + w.w > ws[0].w || w.y + w.h > ws[0].h))
        outside += "\n  " + describe(w);
    EXPECT_EQ(outside, "") << "outside the window (" << ws[0].w << "x" << ws[0].h << ")";
    for (size_t i = 0; i < ws.size(); ++i)
      for (size_t j = i + 1; j < ws.size(); ++j) {
        const widget &p = ws[i], &q = ws[j];
        if (!p.leaf() || !q.leaf() || p.kind == "toast" || q.kind == "toast") continue;
        if (p.x < q.x + q.w && q.x < p.x + p.w && p.y < q.y + q.h && q.y < p.y + p.h)
          overlapping += "\n  " + describe(p) + " / " + describe(q);
      }
    EXPECT_EQ(overlapping, "") << "widgets on top of each other";
    for (const auto& w : ws) {
      if (w.kind == "toast") {
        EXPECT_FALSE(cutToast(w.label)) << "a toast shows \"" << w.label << "\"";
      }
    }

    // Ink (text, icons, the soft edges of their strokes) outside every
    // widget. Backgrounds are the colours that fill a run of at least 40
    // pixels somewhere, across or down; every other pixel is ink.
    const int W = std::min(a.w, s.w - a.x), H = std::min(a.h, s.h - a.y);
    auto colour = [&](int x, int y) {
      const rgb p = s.at(a.x + x, a.y + y);
      return p.r << 16 | p.g << 8 | p.b;
    };
    constexpr int kRun = 40;
    std::set<int> backgrounds;
    for (int y = 0; y < H; ++y)
      for (int x = 0, end; x < W; x = end) {
        for (end = x + 1; end < W && colour(end, y) == colour(x, y);) ++end;
        if (end - x >= kRun) backgrounds.insert(colour(x, y));
      }
    for (int x = 0; x < W; ++x)
      for (int y = 0, end; y < H; y = end) {
        for (end = y + 1; end < H && colour(x, end) == colour(x, y);) ++end;
        if (end - y >= kRun) backgrounds.insert(colour(x, y));
      }
    auto same = [&](int x0, int y0, int x1, int y1) { return colour(x0, y0) == colour(x1, y1); };
    const int bar = sidebar ? static_cast<int>(sc(60) * u) : 0;
    int stray = 0, minX = W, minY = H, maxX = -1, maxY = -1;
    for (int y = 0; y < H; ++y)
      for (int x = bar; x < W; ++x) {
        if (backgrounds.count(colour(x, y))) continue;
        const bool covered = std::any_of(ws.begin(), ws.end(), [&](const widget& w) {
          return w.leaf() && w.contains(static_cast<int>(x / u), static_cast<int>(y / u), 1);
        });
        if (covered) continue;
        ++stray;
        minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
      }
    EXPECT_EQ(stray, 0) << "pixels drawn outside every widget, within " << minX << "," << minY << " – " << maxX << ","
                        << maxY << " (" << file << ".png)\n"
                        << after;

    // The awaited toast's text on the picture: inside its box, clear of its
    // edges, at least sc(4) from its top and from its bottom, and centred
    // across it within sc(8) (the line's ascent holds room for accents
    // above the letters). Ink: a pixel far from the box's colour.
    for (const auto& w : ws) {
      if (toast.empty() || w.kind != "toast" || !w.label.starts_with(toast.substr(0, 12))) continue;
      const int bx = a.x + static_cast<int>(w.x * u), by = a.y + static_cast<int>(w.y * u);
      const int bw = static_cast<int>(w.w * u), bh = static_cast<int>(w.h * u);
      const rgb box = s.at(bx + 2, by + 2);
      int top = -1, bottom = -1, left = bw, right = -1;
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
          const rgb p = s.at(bx + x, by + y);
          if (std::abs(p.r - box.r) + std::abs(p.g - box.g) + std::abs(p.b - box.b) < 120) continue;
          if (top < 0) top = y;
          bottom = y;
          left = std::min(left, x), right = std::max(right, x);
        }
      ASSERT_GE(top, 0) << "no text in the toast \"" << w.label << "\"";
      EXPECT_TRUE(top > 0 && left > 0 && bottom < bh - 1 && right < bw - 1)
          << "the text of the toast \"" << w.label << "\" reaches its box's edge";
      const int above = top, below = bh - 1 - bottom;
      EXPECT_TRUE(above >= sc(4) && below >= sc(4) && std::abs(above - below) <= sc(8))
          << "the text of the toast \"" << w.label << "\" is not centred in its box of " << bw << "x" << bh
          << ": " << above << " px above it, " << below << " below";
    }

    // The sidebar, measured on the picture: sc(60) pixels wide.
    if (sidebar) {
      int run = 0;
      while (run < a.w && same(0, a.h / 2, run, a.h / 2)) ++run;
      EXPECT_EQ(run, sc(60)) << "sidebar width in the picture";
    }
  }

  testsupport::Xvfb selfX{testsupport::Xvfb::Screen(GetParam().screenW, GetParam().screenH)};
  testsupport::Xvfb otherX{"1440x960x24"};
  double scale = 1;
  int wantW = 0, wantH = 0;  // the window's size in pixels
  std::unique_ptr<testserver::SignalServer> srv;
  std::unique_ptr<testserver::PanelServer> panel;
  testsupport::TempDir tmp;
  installation self{tmp.path() / "propio", selfX.Display()};
  installation other{tmp.path() / "otro", otherX.Display()};
  const std::filesystem::path events = tmp.path() / "events.txt";
  std::unique_ptr<child> pattern;
  std::string swin, owin;
};

TEST_P(ProgramScreens, EveryScreenFitsItsWindowAndItsTextItsWidgets) {
  // First steps: not yet activated; a code under way, which the panel
  // refuses; then the one it takes, and home.
  ASSERT_TRUE(eventually([&] { return shows("Nombre (así te verán los demás equipos)"); })) << readAll(self.log());
  ASSERT_TRUE(eventually([&] { return showsPrefix("⚠ Este equipo aún no está activado"); }))
      << readAll(self.rectsFile());
  check("primeros_pasos", true);
  // The field is reported under its text once it has one.
  auto activate = [&](const std::string& field, const std::string& code) {
    std::string failure;
    clickAndType(self.display, self.rectsFile(), swin, field, code, &failure);
    ASSERT_EQ(failure, "");
    click("Activar");
  };
  activate("Código de activación", "RECHAZADO-7F3A");
  ASSERT_TRUE(eventually([&] { return showsPrefix("Activando en "); }, 4s)) << readAll(self.rectsFile());
  check("primeros_pasos_activando", true);
  ASSERT_TRUE(eventually([&] { return showsPrefix("El panel respondió 500 en POST "); })) << readAll(self.rectsFile());
  check("primeros_pasos_rechazado", true, "Activación fallida");
  activate("RECHAZADO-7F3A", "ABCD-1234");
  ASSERT_TRUE(eventually([&] { return shows("Conectar"); })) << readAll(self.rectsFile()) << readAll(self.log());
  ASSERT_TRUE(srv->WaitOnline(kSelfID, 15s)) << readAll(self.log());
  check("inicio", true);

  sidebarItem(1);
  ASSERT_TRUE(eventually([&] { return shows("Oficina del segundo piso (300000002)") || showsPrefix("Oficina del"); }))
      << readAll(self.rectsFile());
  check("favoritos", true);

  // Every settings tab.
  sidebarItem(-1);
  ASSERT_TRUE(eventually([&] { return shows("Guardar") && shows("Vídeo"); })) << readAll(self.rectsFile());
  const struct {
    const char* tab;
    const char* field;  // a label of the tab's panel
  } tabs[] = {{"Servidor", "Tu nombre"},
              {"Red", "STUN"},
              {"Vídeo", "FPS"},
              {"Seguridad", "Contraseña desatendida"},
              {"Apariencia", "Modo oscuro: OFF"},
              {"Avanzado", "(la consola se aplica al reiniciar la app)"}};
  for (const auto& t : tabs) {
    click(t.tab);
    EXPECT_TRUE(eventually([&] { return shows(t.field) || showsPrefix("Modo oscuro"); }, 5s)) << t.tab;
    // With the pointer away from the tabs, the open one is still told from
    // the others: its colour, inside its box, is theirs for none of them.
    xdo(self.display, {"mousemove", "--window", swin, std::to_string(wantW - 10), "10"});
    std::string colours;
    EXPECT_TRUE(eventually([&] { return openTab(t.tab, &colours); }, 3s)) << t.tab << " not marked: " << colours;
    check(std::string("ajustes_") + t.tab, true);
  }
  click("Cancelar");
  ASSERT_TRUE(eventually([&] { return shows("Conectar"); })) << readAll(self.rectsFile());

  // The viewer: the other screen fills the window, fitted and centred, one
  // pixel of the picture to one pixel of the screen (the picture is sent at
  // its size in the window), and a click at a pixel of the picture lands there.
  {
    std::string failure;
    clickAndType(self.display, self.rectsFile(), swin, "ID del equipo remoto", kOtherID, &failure);
    clickAndType(self.display, self.rectsFile(), swin, "Contraseña (opcional)", kPassword, &failure);
    clickAndType(self.display, self.rectsFile(), swin, "Conectar", "", &failure);
    ASSERT_EQ(failure, "");
  }
  const area a = clientArea(self.display, swin);
  const area pic = picture(a);
  const std::array<std::pair<int, int>, 4> corners{{{pic.x + 4, pic.y + pic.h / 4},
                                                    {pic.x + pic.w - 5, pic.y + pic.h / 4},
                                                    {pic.x + 4, pic.y + pic.h * 3 / 4},
                                                    {pic.x + pic.w - 5, pic.y + pic.h * 3 / 4}}};
  shot s;
  ASSERT_TRUE(eventually([&] {
    s = screenshot(self.display, tmp.path() / "viewer.ppm");
    return showsQuarters(s, corners);
  }, 30s)) << "the viewer does not show the other screen over its window: " << probed(s, corners) << readAll(self.log());
  {
    EXPECT_EQ(a.w, wantW) << "window width in pixels";
    EXPECT_EQ(a.h, wantH) << "window height in pixels";
    expectOnScreen(a);
    // The toolbar, across a row of its top margin: seven buttons of sc(32)
    // with gaps of sc(4) and margins of sc(8), inside the window. It is
    // drawn over the picture's first frames: the picture is taken again
    // until the toolbar is there (or the time is up).
    const int y = a.y + sc(6), want = 7 * sc(32) + 6 * sc(4) + 2 * sc(8);
    int first = -1, last = -1;
    auto toolbar = [&] {
      first = last = -1;
      for (int x = a.x; x < a.x + a.w; ++x) {
        const rgb p = s.at(x, y);
        // Beside the picture the window is black.
        if (near(p, kQuarters[0]) || near(p, kQuarters[1]) || (p.r == 0 && p.g == 0 && p.b == 0)) continue;
        if (first < 0) first = x;
        last = x;
      }
      return first >= 0 && std::abs(last - first + 1 - want) <= 2;
    };
    eventually([&] {
      s = screenshot(self.display, tmp.path() / "viewer.ppm");
      return toolbar();
    }, 5s);
    s = screenshot(self.display, shotName("visor") + ".ppm");
    shots.push_back(shotName("visor"));
    toolbar();
    EXPECT_NEAR(last - first + 1, want, 2) << "toolbar width in the picture";
    EXPECT_GE(first, a.x);
    EXPECT_LT(last, a.x + a.w);
  }
  // The edge between the upper quarters at the middle of the window, on
  // three rows: the other screen's pointer, drawn over the picture, can
  // stop the scan along one of them short of the edge.
  {
    int edge = pic.x;
    for (const int y : {pic.y + pic.h / 8, pic.y + pic.h / 4, pic.y + pic.h * 3 / 8}) {
      int x = pic.x;
      while (x < pic.x + pic.w && near(s.at(x, y), kQuarters[0])) ++x;
      edge = std::max(edge, x);
    }
    EXPECT_NEAR(edge - a.x, a.w / 2, 2) << "quarters' edge";
  }
  {
    const int x = a.w / 2 + 40, y = a.h / 2 + 30;
    xdo(self.display, {"mousemove", "--window", swin, std::to_string(x), std::to_string(y), "click", "1"});
    const int wantX = (a.x + x - pic.x) * kHostW / pic.w, wantY = (a.y + y - pic.y) * kHostH / pic.h;
    bool landed = false;
    std::string got;
    EXPECT_TRUE(eventually([&] {
      got = readAll(events);
      std::istringstream in(got);
      for (std::string line; std::getline(in, line);) {
        int b = 0, cx = 0, cy = 0;
        if (std::sscanf(line.c_str(), "click %d %d %d", &b, &cx, &cy) == 3 && b == 1 && std::abs(cx - wantX) <= 3 &&
            std::abs(cy - wantY) <= 3)
          landed = true;
      }
      return landed;
    }, 10s)) << "want a click near " << wantX << "," << wantY << ", got:\n" << got;
  }
  xdo(self.display, {"key", "F8"});
  ASSERT_TRUE(eventually([&] { return shows("Conectar"); })) << readAll(self.rectsFile());

  // The other installation asks without a password: the request screen.
  xdo(other.display, {"windowmove", owin, "0", "0"});
  ASSERT_TRUE(eventually([&] {
    const area o = clientArea(other.display, owin);
    return o.x == 0 && o.y == 0;
  }, 5s));
  {
    std::string failure;
    clickAndType(other.display, other.rectsFile(), owin, "ID del equipo remoto", kSelfID, &failure);
    clickAndType(other.display, other.rectsFile(), owin, "Conectar", "", &failure);
    ASSERT_EQ(failure, "");
  }
  ASSERT_TRUE(eventually([&] { return shows("Aceptar"); }, 30s)) << readAll(self.log()) << readAll(other.log());
  check("solicitud", false);

  // Accepted: home lists the session, with the button that ends it.
  click("Aceptar");
  ASSERT_TRUE(eventually([&] { return shows("Te controla"); }, 15s))
      << readAll(self.rectsFile()) << readAll(self.log());
  check("inicio_sesion", true, "Oficina (300000002) conectado");
  const auto ws = widgets(self.rectsFile());
  const auto kick =
      std::find_if(ws.begin(), ws.end(), [](const widget& w) { return w.name == std::string("kick:") + kOtherID; });
  ASSERT_NE(kick, ws.end()) << readAll(self.rectsFile());
  clickAt(self, swin, kick->x + kick->w / 2.0, kick->y + kick->h / 2.0, unit());
  EXPECT_TRUE(eventually([&] { return shows("Sin sesiones activas."); })) << readAll(self.rectsFile());

  // The update dialog, as found, downloading and after its download failed.
  // The release is offered once the periodic check 30 s after the start has
  // found none (by now it has, or is about to): a release it found would
  // open the dialog over whatever screen shows.
  ASSERT_TRUE(panel->WaitUntil([&] { return !panel->RequestsTo("/api/version").empty(); }, 45s))
      << "no periodic check";
  offerRelease();
  sidebarItem(-1);
  ASSERT_TRUE(eventually([&] { return shows("Buscar actualizaciones"); })) << readAll(self.rectsFile());
  click("Buscar actualizaciones");
  ASSERT_TRUE(eventually([&] { return shows("Actualizar ahora"); })) << readAll(self.log());
  check("actualizacion", false, "Nueva versión disponible: 9.0.0");
  click("Actualizar ahora");
  ASSERT_TRUE(eventually([&] { return showsPrefix("Descargando versión 9.0.0… 50 %"); }, 20s))
      << readAll(self.rectsFile());
  // Nothing to start while the download runs; "Más tarde" stays.
  EXPECT_FALSE(shows("Actualizar ahora"));
  EXPECT_TRUE(shows("Más tarde"));
  check("actualizacion_descarga", false);
  // The panel goes away in the middle of the download.
  panel->Stop();
  ASSERT_TRUE(eventually([&] { return showsPrefix("No se pudo actualizar"); }, 20s)) << readAll(self.rectsFile());
  check("actualizacion_error", false);
  click("Más tarde");
  ASSERT_TRUE(eventually([&] { return shows("Cancelar"); })) << readAll(self.rectsFile());
  click("Cancelar");
  ASSERT_TRUE(eventually([&] { return shows("Conectar"); })) << readAll(self.rectsFile());
}

INSTANTIATE_TEST_SUITE_P(Looks, ProgramScreens,
                         ::testing::Values(look{"Escala100Claro", 1920, 1080, 96, false, false},
                                           look{"Escala150Claro", 1920, 1080, 144, false, false},
                                           look{"Escala100Oscuro", 1920, 1080, 96, true, false},
                                           look{"Escala150Oscuro", 1920, 1080, 144, true, false},
                                           look{"Portatil150Claro", 1280, 800, 144, false, false},
                                           look{"Portatil150Oscuro", 1280, 800, 144, true, false},
                                           look{"Minima100Claro", 1920, 1080, 96, false, true},
                                           look{"Minima100Oscuro", 1920, 1080, 96, true, true},
                                           look{"Minima150Claro", 1280, 800, 144, false, true},
                                           look{"Minima150Oscuro", 1280, 800, 144, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::app::assembly
