// Frame time of a full screen of widgets with five toasts on this machine's
// GL, the cost of an open window where nothing changes, and the cost of
// cutting one long line to a width. Starts its own Xvfb when no display is
// set.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include "app/core/app.h"
#include "app/screens/screens.h"
#include "icons/icons.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/theme.h"
#include "ui/toast.h"
#include "ui/widget.h"

namespace talvo::ui {
namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times any thread of the process went to sleep (and so woke up again).
long wakeUps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// A home-like screen: title, two cards of labels, inputs and buttons, a
// sessions list of eight rows with icon buttons, a status bar and a sidebar.
struct HomeScreen {
  theme t = newTheme(false);
  std::unique_ptr<UI> ui;
  std::vector<Image> side;
  toastManager toasts;
  bool show_toasts = true;

  HomeScreen() {
    auto root = std::make_shared<Container>(AnchorLayout{Insets{0, 60, 0, 0}}, t.bg);
    auto main = std::make_shared<Container>(RowLayout{true, 16, Insets::All(28)});
    main->AddChild(t.text("Talvo", t.big, t.accent));
    auto me = t.card("ESTE EQUIPO");
    me->AddChild(t.text("oficina-3", t.bold, t.white));
    me->AddChild(t.row(10, {t.text("ID:", t.bold, t.dim), t.text("123 456 789", t.mono, t.accent),
                            t.buttonSecondary("Copiar", nullptr)}));
    me->AddChild(t.row(10, {t.text("Contraseña:", t.bold, t.dim), t.text("482913", t.mono, t.white),
                            t.buttonSecondary("Nueva", nullptr)}));
    auto remote = t.card("EQUIPO REMOTO");
    remote->AddChild(t.row(10, {t.input("ID del equipo remoto", 220, false, nullptr),
                                t.input("Contraseña (opcional)", 200, true, nullptr), t.button("Conectar", nullptr)}));
    remote->AddChild(t.text("Sin contraseña, el otro equipo deberá aceptar la conexión.", t.small, t.dim));
    auto sessions = t.col(6, {});
    for (int i = 0; i < 8; i++)
      sessions->AddChild(t.row(8, {t.text("Te controla", t.bold, t.dim), t.text("equipo " + std::to_string(i), t.face, t.white),
                                   t.iconButton(icons::Close, nullptr)}));
    sessions->AddChild(t.buttonSecondary("Desconectar a todos", nullptr));
    main->AddChild(t.row(16, {t.col(16, {me, remote}), sessions}));
    root->AddChild(main);
    auto bar = std::make_shared<Container>(RowLayout{false, 0, Insets::All(8)}, t.barBg);
    bar->SetLayoutData(LayoutData{.v = Align::End, .stretch_h = true});
    bar->AddChild(t.text("Servidor: wss://señal.example      ·      Conectado", t.small, t.dim));
    root->AddChild(bar);
    ui = std::make_unique<UI>(root);
    for (int i = 0; i < 5; i++) toasts.push("Aviso número " + std::to_string(i), static_cast<toastLevel>(i % 4));
  }
  void draw(Surface& s) {
    ui->Draw(s);
    s.FillRect(0, 0, 60, static_cast<float>(s.Height()), t.sideBg, false);
    // The sidebar makes its icons in every frame.
    IconFunc fns[] = {icons::Home, icons::Star, icons::Plus, icons::Settings};
    for (int i = 0; i < 4; i++) s.DrawImage(fns[i](28, t.sideFg), 16, static_cast<float>(86 + 60 * i));
    if (show_toasts) toasts.draw(s, t.face);
  }
};

class BenchGame : public Game {
 public:
  HomeScreen screen;
  std::function<bool(long long)> tick;
  base::Status Update(const Input& in) override {
    screen.ui->Update(in);
    if (!tick(ticks_++)) return base::Fail(Termination());
    return {};
  }
  void Draw(Surface& s) override { screen.draw(s); }
  std::pair<int, int> Layout(int w, int h) override { return {w, h}; }

 private:
  long long ticks_ = 0;
};

std::optional<testsupport::Xvfb> g_x;

void ensureDisplay() {
  if (!std::getenv("DISPLAY") && !g_x) g_x.emplace("1920x1080x24");
}

// Frames drawn as fast as the loop allows (a redraw asked every tick).
void BM_FullScreenFrame(benchmark::State& state) {
  ensureDisplay();
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  for (auto _ : state) {
    BenchGame g;
    const long long kFrames = 240;
    LoopStats start;
    bool started = false;
    auto t0 = std::chrono::steady_clock::now();
    g.tick = [&](long long) {
      RequestRedraw();
      LoopStats s = Stats();
      // The first frames pay for software GL compiling its shaders: measure after them.
      if (!started && s.frames >= 60) {
        start = s;
        started = true;
        t0 = std::chrono::steady_clock::now();
      }
      return !(started && s.frames - start.frames >= kFrames);
    };
    auto r = RunGame(g, WindowOptions{.title = "ui_bench", .width = w, .height = h, .vsync = false, .frame_cap = 0});
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    LoopStats end = Stats();
    double frames = static_cast<double>(end.frames - start.frames);
    double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["draw_ms"] = (end.draw_ms_total - start.draw_ms_total) / frames;
    state.counters["swap_ms"] = (end.swap_ms_total - start.swap_ms_total) / frames;
    state.counters["wall_ms_per_frame"] = wall / frames;
    state.SetIterationTime(wall / 1000);
  }
}
BENCHMARK(BM_FullScreenFrame)->Args({960, 640})->Args({1920, 1080})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// An open window where nothing changes: CPU time of the process per second.
void BM_IdleWindow(benchmark::State& state) {
  ensureDisplay();
  for (auto _ : state) {
    BenchGame g;
    double cpu0 = 0;
    long wake0 = 0;
    LoopStats s0;
    auto t0 = std::chrono::steady_clock::now();
    // Five seconds from the second one, counted in time: an idle loop ticks slower.
    g.tick = [&](long long t) {
      const auto now = std::chrono::steady_clock::now();
      if (t == 0) t0 = now + std::chrono::seconds(1);
      if (s0.ticks == 0 && now >= t0) {
        cpu0 = cpuSeconds();
        wake0 = wakeUps();
        s0 = Stats();
        t0 = now;
      }
      return s0.ticks == 0 || now - t0 < std::chrono::seconds(5);
    };
    // Toasts would fade: an idle window shows none.
    g.screen.show_toasts = false;
    auto r = RunGame(g, WindowOptions{.title = "ui_bench", .width = 960, .height = 640});
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    long wakes = wakeUps() - wake0;
    LoopStats s1 = Stats();
    state.counters["cpu_percent_of_a_core"] = 100 * cpu / wall;
    state.counters["wakeups_per_s"] = static_cast<double>(wakes) / wall;
    state.counters["frames_per_s"] = static_cast<double>(s1.frames - s0.frames) / wall;
    state.counters["ticks_per_s"] = static_cast<double>(s1.ticks - s0.ticks) / wall;
    state.SetIterationTime(wall);
  }
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The program's own application object on the home screen, with its screens
// and sidebar as the program builds them, while nothing changes: CPU time of
// the process per second and frames drawn per second. With caret:1 the
// remote ID field has the focus, and its caret blinks.
void BM_IdleHomeScreen(benchmark::State& state) {
  ensureDisplay();
  for (auto _ : state) {
    toastManager toasts;
    static theme th = newTheme(false);
    config::Config cfg;
    cfg.self_id = "100000011";
    cfg.name = "Oficina";
    cfg.token = "tok";
    cfg.server_url = "wss://señal.example/ws";
    app::core::Deps d;
    d.toastList = &toasts;
    d.th = &th;
    d.save = [](config::Config) -> base::Status { return {}; };
    app::core::App app(std::move(d), cfg);
    {
      std::lock_guard lock(app.mu_);
      app.password_ = "482913";
      app.registered_ = true;
    }
    app::screens::Services svc;
    svc.resolveCodec = [](const std::string& c) { return std::pair{c, true}; };
    svc.hostname = [] { return std::string("oficina-3"); };
    app::screens::Screens scr(app, th, std::move(svc));
    scr.install();
    if (state.range(0)) scr.remoteIDIn->Focus(true);

    double cpu0 = 0, wall = 0, cpu = 0;
    long wake0 = 0, wakes = 0;
    LoopStats s0, s1;
    std::jthread meter([&](std::stop_token st) {
      // Sleeps in one wait: the meter itself must not wake the process.
      std::mutex mu;
      std::condition_variable_any cv;
      auto waitFor = [&](std::chrono::milliseconds ms) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, st, ms, [] { return false; });
      };
      waitFor(std::chrono::milliseconds(1500));  // the first frames compile shaders and fill the atlas
      cpu0 = cpuSeconds();
      wake0 = wakeUps();
      s0 = Stats();
      auto t0 = std::chrono::steady_clock::now();
      waitFor(std::chrono::seconds(5));
      cpu = cpuSeconds() - cpu0;
      wakes = wakeUps() - wake0;
      s1 = Stats();
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      app.quit_ = true;
    });
    auto r = RunGame(app, WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
    meter.join();
    if (!r && !IsTermination(r.error())) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    state.counters["cpu_percent_of_a_core"] = 100 * cpu / wall;
    state.counters["wakeups_per_s"] = static_cast<double>(wakes) / wall;
    state.counters["frames_per_s"] = static_cast<double>(s1.frames - s0.frames) / wall;
    state.counters["ticks_per_s"] = static_cast<double>(s1.ticks - s0.ticks) / wall;
    state.SetIterationTime(wall);
  }
}
BENCHMARK(BM_IdleHomeScreen)->ArgName("caret")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One cut of a line of 1,000 and one of 16,000 characters to a toast's
// width, and how much longer the long one takes: a cost in proportion to the
// length gives a ratio of about 16.
void BM_CutLongLine(benchmark::State& state) {
  const Face face(FontStyle::Regular, 16);
  // Spanish words, some characters of two or three bytes.
  auto line = [](size_t chars) {
    static constexpr std::string_view kText = "Oficina del segundo piso, año 2024: 3 € por WWW. ";
    std::string s;
    for (size_t n = 0, i = 0; n < chars; ++n) {
      size_t len = 1;
      while ((static_cast<unsigned char>(kText[(i + len) % kText.size()]) & 0xC0) == 0x80) ++len;
      for (size_t k = 0; k < len; ++k) s.push_back(kText[(i + k) % kText.size()]);
      i = (i + len) % kText.size();
    }
    return s;
  };
  const std::string short_ = line(1000), long_ = line(16000);
  auto once = [&](const std::string& text) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CutLines(face, text, 300));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  double shortMs = 0, longMs = 0;
  for (auto _ : state) {
    const double s = once(short_), l = once(long_);
    shortMs += s;
    longMs += l;
    state.SetIterationTime((s + l) / 1000);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cut_1000_ms"] = shortMs / n;
  state.counters["cut_16000_ms"] = longMs / n;
  state.counters["ratio"] = longMs / shortMs;
}
BENCHMARK(BM_CutLongLine)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo::ui
