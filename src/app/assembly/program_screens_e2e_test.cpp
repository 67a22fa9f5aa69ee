// The screens a person meets in the real program, on an X screen at 100 %
// and at 150 % (Xft.dpi 144) with HiDPI on, in the light and the dark theme:
// first steps as the device is activated (not yet, the request under way,
// refused by the panel), home, favourites, every settings tab, the update
// dialog as found, while it downloads and after the download failed, the
// viewer of another installation, that installation's connection request and
// home while it controls this one. Each screen is checked on what
// reaches the screen: the window's size in pixels, every widget the window
// reports inside it, no two of them on top of each other, and no drawn
// text or icon outside the widgets (text drawn past its widget lands on a
// neighbour or off its panel). The pictures are kept in the build folder
// (program_screens/*.png) to be looked at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "app/assembly/program_test_util.h"
#include "base/json.h"
#include "config/config.h"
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

struct widget {
  std::string kind, name, label;
  int x = 0, y = 0, w = 0, h = 0;
  bool leaf() const { return kind != "container"; }
  bool contains(int px, int py, int pad) const {
    return px >= x - pad && py >= y - pad && px < x + w + pad && py < y + h + pad;
  }
};

// Every widget the window reported, parents first (the screen's root first).
std::vector<widget> widgets(const std::filesystem::path& file) {
  std::vector<widget> out;
  std::istringstream in(readAll(file));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string part; std::getline(ls, part, '\t');) f.push_back(part);
    if (f.size() != 7) continue;
    out.push_back({f[0], f[1], f[2], std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6])});
  }
  return out;
}

std::string describe(const widget& w) {
  return w.kind + " \"" + w.label + "\" at " + std::to_string(w.x) + "," + std::to_string(w.y) + " " +
         std::to_string(w.w) + "x" + std::to_string(w.h);
}

struct look {
  int dpi;
  bool dark;
};

class ProgramScreens : public ::testing::TestWithParam<look> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(selfX.Ok() && otherX.Ok());
    scale = GetParam().dpi / 96.0;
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
    ASSERT_EQ(settings(self.dir,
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
    ASSERT_EQ(settings(other.dir,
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
    xdo(other.display, {"windowmove", owin, "2000", "2000"});
    ::mkdir("program_screens", 0755);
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

  static std::string settings(const std::filesystem::path& dir, const std::function<void(config::Config&)>& edit) {
    setenv("APPDATA", dir.c_str(), 1);
    std::string failure;
    auto loaded = config::Load();
    if (!loaded.status) {
      failure = loaded.status.error().text();
    } else {
      config::Config c = loaded.config;
      edit(c);
      if (auto st = config::Save(c); !st) failure = st.error().text();
    }
    unsetenv("APPDATA");
    return failure;
  }

  static void start(installation& in) {
    in.proc = std::make_unique<child>(
        std::vector<std::string>{TALVO_PROGRAM},
        std::map<std::string, std::string>{{"DISPLAY", in.display},
                                           {"APPDATA", in.dir.string()},
                                           {"HOME", in.dir.string()},
                                           {"TALVO_UI_RECTS", in.rectsFile().string()}},
        in.log());
  }

  int windowW() const { return static_cast<int>(960 * scale + 0.5); }
  int windowH() const { return static_cast<int>(640 * scale + 0.5); }
  int sc(int n) const { return static_cast<int>(n * scale + 0.5); }

  // Window pixels per unit of the reported rectangles (1 when the surface
  // is the window's pixels).
  double unit() {
    auto ws = widgets(self.rectsFile());
    auto g = geometry(self.display, swin);
    if (ws.empty() || ws[0].w <= 0) return 1;
    return static_cast<double>(g["WIDTH"]) / ws[0].w;
  }

  // A left click at a point of the drawing surface of a window.
  void clickAt(const installation& in, const std::string& wid, double x, double y, double u) {
    xdo(in.display, {"mousemove", "--window", wid, std::to_string(static_cast<int>(x * u)),
                     std::to_string(static_cast<int>(y * u))});
    std::this_thread::sleep_for(100ms);
    xdo(in.display, {"click", "1"});
    std::this_thread::sleep_for(200ms);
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
  // checks what the screen shows; `sidebar`: the screen has the sidebar.
  void check(const std::string& name, bool sidebar) {
    SCOPED_TRACE(name);
    // The rectangles are written as a frame is drawn, a moment before it
    // reaches the screen.
    std::this_thread::sleep_for(700ms);
    const std::string file = "program_screens/" + std::to_string(GetParam().dpi) +
                             (GetParam().dark ? "_oscuro_" : "_claro_") + name;
    // A toast that comes or goes between the picture and the rectangles is
    // in those read before or after it.
    auto ws = widgets(self.rectsFile());
    const shot s = screenshot(self.display, file + ".ppm");
    ASSERT_GT(s.w, 0);
    for (const auto& w : widgets(self.rectsFile()))
      if (w.kind == "toast") ws.push_back(w);
    if (runProgram({"convert", file + ".ppm", file + ".png"}) == 0) ::unlink((file + ".ppm").c_str());
    ASSERT_FALSE(ws.empty()) << "no rectangles";

    // The window: 960 x 640 units of the screen's scale.
    const area a = clientArea(self.display, swin);
    EXPECT_EQ(a.w, windowW()) << "window width in pixels";
    EXPECT_EQ(a.h, windowH()) << "window height in pixels";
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
                        << readAll(self.rectsFile());

    // The sidebar, measured on the picture: sc(60) pixels wide.
    if (sidebar) {
      int run = 0;
      while (run < a.w && same(0, a.h / 2, run, a.h / 2)) ++run;
      EXPECT_EQ(run, sc(60)) << "sidebar width in the picture";
    }
  }

  testsupport::Xvfb selfX{"1920x1080x24"};
  testsupport::Xvfb otherX{"1440x960x24"};
  double scale = 1;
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
  check("primeros_pasos_rechazado", true);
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
    check(std::string("ajustes_") + t.tab, true);
  }

  // The update dialog, as found, downloading and after its download failed. The release
  // is offered once the periodic check 30 s after the start has found none:
  // a release it found would open the dialog over the viewer later on.
  ASSERT_TRUE(panel->WaitUntil([&] { return !panel->RequestsTo("/api/version").empty(); }, 45s))
      << "no periodic check";
  offerRelease();
  click("Buscar actualizaciones");
  ASSERT_TRUE(eventually([&] { return shows("Actualizar ahora"); })) << readAll(self.log());
  check("actualizacion", false);
  click("Actualizar ahora");
  ASSERT_TRUE(eventually([&] { return showsPrefix("Descargando versión 9.0.0… 50 %"); }, 20s))
      << readAll(self.rectsFile());
  check("actualizacion_descarga", false);
  // The panel goes away in the middle of the download.
  panel->Stop();
  ASSERT_TRUE(eventually([&] { return showsPrefix("No se pudo actualizar"); }, 20s)) << readAll(self.rectsFile());
  check("actualizacion_error", false);
  click("Más tarde");
  ASSERT_TRUE(eventually([&] { return shows("Cancelar"); })) << readAll(self.rectsFile());
  click("Cancelar");
  ASSERT_TRUE(eventually([&] { return shows("Conectar"); })) << readAll(self.rectsFile());

  // The viewer: the other screen fills the window one pixel of the picture
  // to one pixel of the screen (the picture is sent at the window's width),
  // and a click at a pixel of the picture lands there.
  {
    std::string failure;
    clickAndType(self.display, self.rectsFile(), swin, "ID del equipo remoto", kOtherID, &failure);
    clickAndType(self.display, self.rectsFile(), swin, "Contraseña (opcional)", kPassword, &failure);
    clickAndType(self.display, self.rectsFile(), swin, "Conectar", "", &failure);
    ASSERT_EQ(failure, "");
  }
  const area a = clientArea(self.display, swin);
  const std::array<std::pair<int, int>, 4> corners{
      {{a.x + 4, a.y + a.h / 4}, {a.x + a.w - 5, a.y + a.h / 4}, {a.x + 4, a.y + a.h * 3 / 4}, {a.x + a.w - 5, a.y + a.h * 3 / 4}}};
  shot s;
  ASSERT_TRUE(eventually([&] {
    s = screenshot(self.display, tmp.path() / "viewer.ppm");
    return showsQuarters(s, corners);
  }, 30s)) << "the viewer does not show the other screen over its window: " << probed(s, corners) << readAll(self.log());
  {
    const std::string file = "program_screens/" + std::to_string(GetParam().dpi) +
                             (GetParam().dark ? "_oscuro_" : "_claro_") + "visor";
    std::this_thread::sleep_for(700ms);
    s = screenshot(self.display, file + ".ppm");
    if (runProgram({"convert", file + ".ppm", file + ".png"}) == 0) ::unlink((file + ".ppm").c_str());
    EXPECT_EQ(a.w, windowW()) << "window width in pixels";
    EXPECT_EQ(a.h, windowH()) << "window height in pixels";
    // The toolbar, across a row of its top margin: seven buttons of sc(32)
    // with gaps of sc(4) and margins of sc(8), inside the window.
    const int y = a.y + sc(6);
    int first = -1, last = -1;
    for (int x = a.x; x < a.x + a.w; ++x)
      if (!near(s.at(x, y), kQuarters[0]) && !near(s.at(x, y), kQuarters[1])) {
        if (first < 0) first = x;
        last = x;
      }
    EXPECT_NEAR(last - first + 1, 7 * sc(32) + 6 * sc(4) + 2 * sc(8), 2) << "toolbar width in the picture";
    EXPECT_GE(first, a.x);
    EXPECT_LT(last, a.x + a.w);
  }
  // The edge between the upper quarters at the middle of the window.
  {
    const int y = a.y + a.h / 4;
    int edge = a.x;
    while (edge < a.x + a.w && near(s.at(edge, y), kQuarters[0])) ++edge;
    EXPECT_NEAR(edge - a.x, a.w / 2, 2) << "quarters' edge";
  }
  {
    const int x = a.w / 2 + 40, y = a.h / 2 + 30;
    xdo(self.display, {"mousemove", "--window", swin, std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(300ms);
    xdo(self.display, {"click", "1"});
    const int wantX = x * kHostW / a.w, wantY = y * kHostH / a.h;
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
  std::this_thread::sleep_for(300ms);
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
  check("inicio_sesion", true);
  const auto ws = widgets(self.rectsFile());
  const auto kick =
      std::find_if(ws.begin(), ws.end(), [](const widget& w) { return w.name == std::string("kick:") + kOtherID; });
  ASSERT_NE(kick, ws.end()) << readAll(self.rectsFile());
  clickAt(self, swin, kick->x + kick->w / 2.0, kick->y + kick->h / 2.0, unit());
  EXPECT_TRUE(eventually([&] { return shows("Sin sesiones activas."); })) << readAll(self.rectsFile());
}

INSTANTIATE_TEST_SUITE_P(Looks, ProgramScreens,
                         ::testing::Values(look{96, false}, look{144, false}, look{96, true}, look{144, true}),
                         [](const auto& info) {
                           return std::string(info.param.dpi == 96 ? "Escala100" : "Escala150") +
                                  (info.param.dark ? "Oscuro" : "Claro");
                         });

}  // namespace
}  // namespace talvo::app::assembly
