// The favourites screen of the real program with six favourites of long
// names, on an X screen at 100 % and at 150 % (Xft.dpi 144) with HiDPI on:
// every row keeps its "Editar" and delete buttons inside its card and the
// window, and the delete button is drawn there. The pictures are kept in the
// build folder (program_favorites/*.png) to be looked at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "app/assembly/program_test_util.h"
#include "config/config.h"
#include "signalserver/signal_server.h"
#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

namespace talvo::app::assembly {
namespace {

using namespace std::chrono_literals;
using namespace e2e;
using testsupport::runProgram;

constexpr const char* kSelfID = "300000011";

class ProgramFavorites : public ::testing::TestWithParam<int> {
 protected:
  int sc(int n) const { return static_cast<int>(n * GetParam() / 96.0 + 0.5); }

  testsupport::Xvfb x{"1920x1080x24"};
  testsupport::TempDir tmp;
};

TEST_P(ProgramFavorites, LongNamesKeepTheRowButtonsInsideTheCard) {
  ASSERT_TRUE(x.Ok());
  ASSERT_EQ(runProgram({"sh", "-c", "echo \"Xft.dpi: $1\" | xrdb -display \"$2\" -merge", "sh",
                        std::to_string(GetParam()), x.Display()}),
            0);
  auto started = testserver::SignalServer::Start();
  ASSERT_TRUE(started) << started.error().text();
  auto srv = std::move(*started);
  const auto dir = tmp.path() / "equipo";
  const std::vector<config::Favorite> favs = {
      {"300000021", "Ordenador de la sala de reuniones grande del segundo piso, junto a la ventana", ""},
      {"300000022", "Portátil de María en la oficina de contabilidad y recursos humanos", ""},
      {"300000023", "Servidor de copias de seguridad del sótano (no apagar nunca, por favor)", ""},
      {"300000024", "Equipo de recepción de la entrada principal del edificio norte", ""},
      {"300000025", "Puesto número catorce del aula de formación de la planta baja", ""},
      {"300000026", "", ""},
  };
  ASSERT_EQ(editSettings(dir,
                     [&](config::Config& c) {
                       c.self_id = kSelfID;
                       c.name = "Oficina";
                       c.token = "token-self";
                       c.server_url = srv->URL();
                       c.hidpi = true;
                       c.favorites = favs;
                     }),
            "");
  const auto rectsFile = dir / "rects";
  child proc({TALVO_PROGRAM},
             {{"DISPLAY", x.Display()}, {"APPDATA", dir.string()}, {"HOME", dir.string()},
              {"TALVO_UI_RECTS", rectsFile.string()}},
             dir / "talvo.log");
  ASSERT_TRUE(proc.ok());
  const std::string win = findWindow(x.Display(), "^Talvo v");
  ASSERT_FALSE(win.empty()) << readAll(dir / "talvo.log");
  ASSERT_TRUE(eventually([&] { return rects(rectsFile).count("Conectar") == 1; })) << readAll(rectsFile);

  // The sidebar's star: the second of its sc(60) squares from sc(70) down.
  xdo(x.Display(), {"mousemove", "--window", win, std::to_string(sc(30)), std::to_string(sc(70) + sc(60) + sc(30))});
  std::this_thread::sleep_for(100ms);
  xdo(x.Display(), {"click", "1"});
  auto named = [](const std::vector<widget>& ws, const std::string& name) {
    return std::find_if(ws.begin(), ws.end(), [&](const widget& w) { return w.name == name; });
  };
  ASSERT_TRUE(eventually([&] {
    const auto ws = widgets(rectsFile);
    return named(ws, "delete:" + favs.back().id) != ws.end();
  })) << readAll(rectsFile);
  // The rectangles are written as a frame is drawn, a moment before it
  // reaches the screen.
  std::this_thread::sleep_for(700ms);
  const auto ws = widgets(rectsFile);
  ::mkdir("program_favorites", 0755);
  const std::string file = "program_favorites/" + std::to_string(GetParam());
  const shot s = screenshot(x.Display(), file + ".ppm");
  if (runProgram({"convert", file + ".ppm", file + ".png"}) == 0) ::unlink((file + ".ppm").c_str());
  ASSERT_GT(s.w, 0);
  ASSERT_FALSE(ws.empty());

  const area a = clientArea(x.Display(), win);
  EXPECT_EQ(a.w, sc(960)) << "window width in pixels";
  ASSERT_EQ(ws[0].w, a.w) << "the drawing surface is the window's pixels";
  // The card of the list: the container just before its title.
  const auto title = std::find_if(ws.begin(), ws.end(), [](const widget& w) { return w.label == "MIS FAVORITOS"; });
  ASSERT_TRUE(title != ws.end() && title != ws.begin()) << readAll(rectsFile);
  const widget card = *(title - 1);
  ASSERT_EQ(card.kind, "container");
  EXPECT_TRUE(card.inside(ws[0])) << describe(card) << " outside the window";

  for (const auto& f : favs) {
    SCOPED_TRACE(f.id);
    const auto edit = named(ws, "edit:" + f.id), del = named(ws, "delete:" + f.id);
    const auto connect = named(ws, "connect:" + f.id);
    ASSERT_TRUE(edit != ws.end() && del != ws.end() && connect != ws.end()) << readAll(rectsFile);
    EXPECT_TRUE(edit->inside(card)) << describe(*edit) << " outside " << describe(card);
    EXPECT_TRUE(del->inside(card)) << describe(*del) << " outside " << describe(card);
    // The name ends before the row's buttons begin.
    const auto name = std::find_if(ws.begin(), ws.end(), [&](const widget& w) {
      return w.kind == "text" && w.label == (f.alias.empty() ? f.id : f.alias + "  ·  " + f.id);
    });
    ASSERT_NE(name, ws.end());
    EXPECT_LE(name->x + name->w, connect->x) << describe(*name) << " / " << describe(*connect);
    // On the screen: the delete button's face, with the bin's strokes on it.
    const rgb face = s.at(a.x + del->x + 2, a.y + del->y + 2);
    int ink = 0;
    for (int py = del->y; py < del->y + del->h; ++py)
      for (int px = del->x; px < del->x + del->w; ++px) {
        const rgb p = s.at(a.x + px, a.y + py);
        if (std::abs(p.r - face.r) + std::abs(p.g - face.g) + std::abs(p.b - face.b) > 150) ++ink;
      }
    EXPECT_GT(ink, sc(20)) << "no bin drawn on the delete button (" << file << ".png)";
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, ProgramFavorites, ::testing::Values(96, 144),
                         [](const auto& info) { return std::string(info.param == 96 ? "Escala100" : "Escala150"); });

}  // namespace
}  // namespace talvo::app::assembly
