// The smallest window the program allows holds every screen: home with two
// controllers, favourites, every settings tab, first steps
// with its longest message, the connection request and the update dialog
// with its longest body, at the UI scales a monitor has. Each laid out at the
// smallest window of its scale: every widget inside it, and no button or
// input squeezed below the size it asks for.
#include <gtest/gtest.h>

#include <map>

#include "app/core/app.h"
#include "app/host/host.h"
#include "app/screens/screens.h"
#include "app/update/update_dialog.h"
#include "tests/app/quiet_peer_link.h"
#include "ui/theme.h"

namespace talvo::app {
namespace {

// What does not fit a window of w x h: widgets reaching past it, and buttons
// and inputs given less than they ask for (texts may be cut, the kit's way).
std::string misfits(ui::Widget& root, int w, int h) {
  ui::UI u(std::dynamic_pointer_cast<ui::Container>(root.shared_from_this()));
  u.DoLayout(w, h);
  std::string out;
  std::function<void(const ui::Widget&)> walk = [&](const ui::Widget& x) {
    if (x.Hidden()) return;
    const auto* c = dynamic_cast<const ui::Container*>(&x);
    const base::Rect& r = x.Bounds();
    const std::string what = std::string(x.Kind()) + " \"" + x.Label() + "\"";
    if (!c && (r.min.x < 0 || r.min.y < 0 || r.max.x > w || r.max.y > h))
      out += "\n  " + what + " outside, at " + std::to_string(r.min.x) + "," + std::to_string(r.min.y) + " " +
             std::to_string(r.Dx()) + "x" + std::to_string(r.Dy());
    if ((x.Kind() == "button" || x.Kind() == "input") &&
        (r.Dx() < x.PreferredSize().x || r.Dy() < x.PreferredSize().y))
      out += "\n  " + what + " squeezed";
    if (c)
      for (const auto& k : c->Children()) walk(*k);
  };
  walk(root);
  // Nor two widgets on top of each other (a column run into the status bar).
  const auto rs = ui::CollectRects(root);
  for (size_t i = 0; i < rs.size(); ++i)
    for (size_t j = i + 1; j < rs.size(); ++j) {
      const auto &p = rs[i], &q = rs[j];
      if (p.kind == "container" || q.kind == "container") continue;
      auto at = [](const base::Rect& r) {
        return " (" + std::to_string(r.min.x) + "," + std::to_string(r.min.y) + " " + std::to_string(r.Dx()) + "x" +
               std::to_string(r.Dy()) + ")";
      };
      if (!p.rect.Intersect(q.rect).Empty())
        out += "\n  \"" + p.label + "\"" + at(p.rect) + " on \"" + q.label + "\"" + at(q.rect);
    }
  return out;
}

TEST(MinWindow, HoldsEveryScreenAtEveryScale) {
  for (const double scale : {1.0, 1.25, 1.42, 1.5, 1.75, 2.0}) {
    SCOPED_TRACE(scale);
    ui::setMonitorScaleSource([scale] { return scale; });
    ui::initUIScale(true);
    const int W = ui::sc(core::kMinWindow.x), H = ui::sc(core::kMinWindow.y);
    const ui::theme th = ui::newTheme(false);
    testing::QuietPeerLink peers("Oficina del segundo piso");
    core::Deps d;
    d.lnk = &peers;
    d.save = [](config::Config) -> base::Status { return {}; };
    d.setTitle = [](const std::string&) {};
    config::Config cfg;
    cfg.name = "Oficina del segundo piso";
    cfg.token = "token";
    cfg.favorites = {{"300000002", "Oficina del segundo piso", ""}, {"300000009", "", ""}, {"300000011", "Casa", ""}};
    core::App app(std::move(d), cfg);
    screens::Services svc;
    svc.hostname = [] { return std::string("pc-prueba"); };
    svc.resolveCodec = [](const std::string& c) { return std::pair{c, true}; };
    svc.setVsync = [](bool) {};
    screens::Screens scr(app, th, std::move(svc));
    scr.install();
    {
      std::lock_guard lock(app.mu_);
      app.selfID_ = "300000001";
      app.incoming_ = {"300000002", "300000003"};
    }
    (void)app.Tick(viewer::TickInput{});
    scr.rebuildSessions();
    scr.rebuildFavorites();
    scr.passLabel->SetText("482913");
    scr.statusLabel->SetText(
        "Servidor: wss://senal.example.com/ws      ·      Conectado. Comparte tu ID y contraseña, o conecta a otro equipo.");

    EXPECT_EQ(misfits(*scr.screenUI(core::kHome)->Root(), W, H), "") << "home";
    EXPECT_EQ(misfits(*scr.screenUI(core::kFavorites)->Root(), W, H), "") << "favourites";
    for (int tab = 0; tab < 6; ++tab) {
      scr.showTab(tab);
      EXPECT_EQ(misfits(*scr.screenUI(core::kSettings)->Root(), W, H), "") << "settings tab " << tab;
    }
    scr.enrollNote->SetText("⚠ Este equipo aún no está activado.");
    scr.enrollNote->SetHidden(false);
    scr.enrollMsg->SetText("El panel respondió 500 en POST http://127.0.0.1:40000/api/enroll");
    EXPECT_EQ(misfits(*scr.screenUI(core::kFirstSteps)->Root(), W, H), "") << "first steps";

    host::Host host(app, host::Deps{});
    auto confirm = host.buildConfirm(th);
    host.requestLabel()->SetText(
        host::Host::requestText("300000002", "Oficina del segundo piso", base::Clock::TimePoint{} + std::chrono::seconds(30),
                                base::Clock::TimePoint{}));
    EXPECT_EQ(misfits(*confirm, W, H), "") << "request";

    Updater upd(app, th);
    auto dialog = upd.buildUpdate();
    std::string changelog;
    for (int i = 0; i < 40; ++i) changelog += "Arreglos pequeños en todas las pantallas. ";
    upd.updateBody->SetText(updateBodyText(
        UpdateView{.actual = "1.0.14",
                   .rel = update::Release{.version = "1.0.15", .mandatory = true, .changelog = changelog}}));
    EXPECT_EQ(misfits(*dialog, W, H), "") << "update dialog";
  }
  ui::initUIScale(false);
  ui::setMonitorScaleSource({});
}

}  // namespace
}  // namespace talvo::app
