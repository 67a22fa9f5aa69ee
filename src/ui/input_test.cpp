// The window driven from outside as a person would: xdotool moves, clicks
// and types, xclip holds the clipboard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"
#include "ui/theme.h"

namespace talvo::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::runProgram;
using testsupport::Xvfb;

struct Screen {
  theme t = newTheme(false);
  int clicks = 0;
  std::string submitted;
  std::shared_ptr<Button> button;
  std::shared_ptr<TextInput> id, pass;
  std::unique_ptr<UI> ui;

  Screen() {
    auto root = std::make_shared<Container>(AnchorLayout{Insets::All(20)}, t.bg);
    button = t.button("Conectar", [this] { clicks++; });
    id = t.input("ID del equipo remoto", 220, false, nullptr);
    pass = t.input("Contraseña (opcional)", 200, true, [this](const std::string& s) { submitted = s; });
    root->AddChild(t.col(10, {id, pass, button}));
    ui = std::make_unique<UI>(root);
  }
};

// Runs the screen in a window while `drive` acts on it from another thread;
// `drive` gets the window id and a function that runs a check on the game
// loop's thread.
// With `slow` set, every tick takes 400 ms, as on a loaded machine, so that
// what the driver does in that time reaches the window at once.
void runDriven(Screen& sc, const std::function<void(const std::string& win, std::function<void(std::function<void()>)>)>& drive,
               const std::atomic<bool>* slow = nullptr) {
  testing::ScriptGame g;
  std::atomic<bool> shown{false}, done{false};
  std::mutex mu;
  std::vector<std::function<void()>> calls;
  g.draw = [&](Surface& s) {
    sc.ui->Draw(s);
    shown = true;
  };
  g.tick = [&](long long t, const Input& in) {
    if (slow && *slow) std::this_thread::sleep_for(400ms);
    sc.ui->Update(in);
    std::vector<std::function<void()>> now;
    {
      std::lock_guard l(mu);
      now.swap(calls);
    }
    for (auto& f : now) f();
    return !done && t < 120 * 30;
  };
  std::jthread driver([&] {
    while (!shown) std::this_thread::sleep_for(10ms);
    std::string out;
    runProgram({"xdotool", "search", "--sync", "--name", "^talvo-input-test$"}, &out);
    std::string win = out.substr(0, out.find('\n'));
    auto onLoop = [&](std::function<void()> f) {
      std::atomic<bool> ran{false};
      {
        std::lock_guard l(mu);
        calls.push_back([&] {
          f();
          ran = true;
        });
      }
      while (!ran && !done) std::this_thread::sleep_for(2ms);
    };
    drive(win, onLoop);
    done = true;
  });
  auto r = RunGame(g, WindowOptions{.title = "talvo-input-test", .width = 640, .height = 400});
  done = true;
  ASSERT_TRUE(r) << r.error().text();
}

void clickAt(const std::string& win, const base::Rect& r) {
  int x = (r.min.x + r.max.x) / 2, y = (r.min.y + r.max.y) / 2;
  runProgram({"xdotool", "mousemove", "--window", win, std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(30ms);
  runProgram({"xdotool", "click", "1"});
  std::this_thread::sleep_for(60ms);
}

// What xclip reads from the clipboard.
std::string clipboard() {
  std::string out;
  runProgram({"xclip", "-o", "-selection", "clipboard"}, &out);
  return out;
}

// Waits, at most 3 s, until pred holds; what is asked of the window (a
// paste, a new owner of the clipboard) may take a while on a loaded machine.
bool within3s(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void keys(const std::vector<std::string>& ks) {
  std::vector<std::string> argv{"xdotool", "key", "--delay", "20"};
  argv.insert(argv.end(), ks.begin(), ks.end());
  runProgram(argv);
  std::this_thread::sleep_for(80ms);
}

TEST(DrivenWindow, ClickTypePasteSelect) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  Screen sc;
  int clicks = -1;
  std::string typed, pasted, afterSelect, clipAfterMaskedCopy, submitted;
  std::pair<size_t, size_t> sel;
  bool passFocused = false;
  runDriven(sc, [&](const std::string& win, auto onLoop) {
    base::Rect br, ir, pr;
    onLoop([&] {
      br = sc.button->Bounds();
      ir = sc.id->Bounds();
      pr = sc.pass->Bounds();
    });
    clickAt(win, br);
    clickAt(win, br);
    onLoop([&] { clicks = sc.clicks; });

    clickAt(win, ir);
    runProgram({"xdotool", "type", "--delay", "20", "12345"});
    within3s([&] {
      onLoop([&] { typed = sc.id->GetText(); });
      return typed == "12345";
    });

    // xclip takes the clipboard in a child of its own, after it returns.
    runProgram({"sh", "-c", "printf 987 | xclip -selection clipboard"});
    EXPECT_TRUE(within3s([] { return clipboard() == "987"; }));
    keys({"ctrl+v"});
    within3s([&] {
      onLoop([&] { pasted = sc.id->GetText(); });
      return pasted == "12345987";
    });

    keys({"shift+Left", "shift+Left"});
    onLoop([&] {
      afterSelect = sc.id->GetText();
      sel = sc.id->Selection();
    });
    keys({"ctrl+x"});  // the selection ("87") goes to the clipboard
    EXPECT_TRUE(within3s([] { return clipboard() == "87"; }));

    clickAt(win, pr);
    runProgram({"xdotool", "type", "--delay", "20", "secreto"});
    keys({"ctrl+a", "ctrl+c"});  // refused in a masked input
    clipAfterMaskedCopy = clipboard();
    keys({"Return"});
    onLoop([&] {
      submitted = sc.submitted;
      passFocused = sc.pass->Focused();
    });
  });
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(typed, "12345");
  EXPECT_EQ(pasted, "12345987");
  EXPECT_EQ(afterSelect, "12345987");
  EXPECT_EQ(sel, (std::pair<size_t, size_t>{6, 8}));
  EXPECT_EQ(sc.id->GetText(), "123459");
  EXPECT_EQ(clipAfterMaskedCopy, "87");
  EXPECT_EQ(submitted, "secreto");
  EXPECT_TRUE(passFocused);
}

// Text typed just before a click in another field stays in the field it was
// typed into, however late the window gets to both.
TEST(DrivenWindow, TextTypedBeforeAClickStaysInItsField) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  Screen sc;
  std::atomic<bool> slow{false};
  std::string id, pass;
  bool passFocused = false;
  runDriven(
      sc,
      [&](const std::string& win, auto onLoop) {
        base::Rect ir, pr;
        onLoop([&] {
          ir = sc.id->Bounds();
          pr = sc.pass->Bounds();
        });
        clickAt(win, ir);
        slow = true;
        runProgram({"xdotool", "type", "--delay", "10", "200000002"});
        runProgram({"xdotool", "mousemove", "--window", win, std::to_string((pr.min.x + pr.max.x) / 2),
                    std::to_string((pr.min.y + pr.max.y) / 2), "click", "1"});
        std::this_thread::sleep_for(1500ms);
        slow = false;
        onLoop([&] {
          id = sc.id->GetText();
          pass = sc.pass->GetText();
          passFocused = sc.pass->Focused();
        });
      },
      &slow);
  EXPECT_EQ(id, "200000002");
  EXPECT_EQ(pass, "");
  EXPECT_TRUE(passFocused);
}

// Shift+Left twice and Ctrl+C typed within one slow tick: each key acts with
// the modifier it was pressed with, though every modifier is up again by the
// time the window gets to them.
TEST(DrivenWindow, KeysOfASlowTickKeepTheirModifiers) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  Screen sc;
  std::atomic<bool> slow{false};
  std::pair<size_t, size_t> sel;
  std::string text, clip;
  runDriven(
      sc,
      [&](const std::string& win, auto onLoop) {
        base::Rect ir;
        onLoop([&] { ir = sc.id->Bounds(); });
        clickAt(win, ir);
        runProgram({"xdotool", "type", "--delay", "20", "12345"});
        within3s([&] {
          onLoop([&] { text = sc.id->GetText(); });
          return text == "12345";
        });
        slow = true;
        runProgram({"xdotool", "key", "--delay", "20", "shift+Left", "shift+Left", "ctrl+c"});
        within3s([] { return clipboard() == "45"; });
        slow = false;
        onLoop([&] {
          sel = sc.id->Selection();
          text = sc.id->GetText();
        });
        clip = clipboard();
      },
      &slow);
  EXPECT_EQ(sel, (std::pair<size_t, size_t>{3, 5}));
  EXPECT_EQ(text, "12345");
  EXPECT_EQ(clip, "45");
}

TEST(DrivenWindow, ButtonsLightUpUnderThePointerAndDarkenWhilePressed) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  Screen sc;
  Color idle, hover, pressed;
  auto grab = [&](auto onLoop, Color& out) {
    base::RGBAImage shot;
    onLoop([] {
      RequestRedraw();
      CaptureNextFrame();
    });
    std::this_thread::sleep_for(150ms);
    onLoop([&] { shot = ReadScreen(); });
    base::Rect r = sc.button->Bounds();
    out = testing::pixel(shot, r.min.x + 2, r.min.y + 2);
  };
  runDriven(sc, [&](const std::string& win, auto onLoop) {
    runProgram({"xdotool", "mousemove", "--window", win, "600", "380"});
    std::this_thread::sleep_for(100ms);
    grab(onLoop, idle);
    base::Rect r;
    onLoop([&] { r = sc.button->Bounds(); });
    runProgram({"xdotool", "mousemove", "--window", win, std::to_string(r.min.x + 5), std::to_string(r.min.y + 5)});
    std::this_thread::sleep_for(100ms);
    grab(onLoop, hover);
    runProgram({"xdotool", "mousedown", "1"});
    std::this_thread::sleep_for(100ms);
    grab(onLoop, pressed);
    runProgram({"xdotool", "mouseup", "1"});
    std::this_thread::sleep_for(100ms);
  });
  EXPECT_TRUE(testing::near(idle, *sc.t.btnImg.idle, 1));
  EXPECT_TRUE(testing::near(hover, *sc.t.btnImg.hover, 1));
  EXPECT_TRUE(testing::near(pressed, *sc.t.btnImg.pressed, 1));
  EXPECT_EQ(sc.clicks, 1);
}

}  // namespace
}  // namespace talvo::ui
