// Two installations as two `talvo` processes, each with its own settings
// folder and X display, meeting through the test signalling server. The
// host's display shows a test window of four coloured quarters that records
// the clicks and keys it gets; the viewer is driven with xdotool through its
// window as a person would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/assembly/program_test_util.h"
#include "base/format.h"
#include "client/client.h"
#include "protocol/protocol.h"
#include "signalserver/signal_server.h"
#include "tests/support/drop.h"
#include "tests/support/netem.h"
#include "tests/support/scratch.h"
#include "tests/support/x_text_field.h"
#include "tests/support/xvfb.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace talvo::app::assembly {
namespace {

using namespace std::chrono_literals;
using namespace e2e;
using testsupport::runProgram;

constexpr const char* kHostID = "200000002";
constexpr const char* kViewerID = "200000001";
constexpr const char* kPassword = "482913";

struct installation {
  std::filesystem::path dir;
  std::string display;
  std::unique_ptr<child> proc;
  std::filesystem::path rectsFile() const { return dir / "rects"; }
  std::filesystem::path audit() const { return dir / "Talvo" / "audit.log"; }
  std::filesystem::path log() const { return dir / "talvo.log"; }
};

void start(installation& in) {
  in.proc = std::make_unique<child>(std::vector<std::string>{TALVO_PROGRAM},
                                    std::map<std::string, std::string>{{"DISPLAY", in.display},
                                                                       {"APPDATA", in.dir.string()},
                                                                       {"HOME", in.dir.string()},
                                                                       {"TALVO_UI_RECTS", in.rectsFile().string()}},
                                    in.log());
}

// Clicks the centre of a widget of the viewer's window and types.
void clickAndType(const installation& v, const std::string& wid, const std::string& label, const std::string& text) {
  std::string failure;
  e2e::clickAndType(v.display, v.rectsFile(), wid, label, text, &failure);
  ASSERT_EQ(failure, "");
}

// Two installations on their own displays, both registered and on their
// home screens; the host's display shows the test window, focused.
class ProgramEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostX.Ok() && viewerX.Ok());
    auto started = testserver::SignalServer::Start();
    ASSERT_TRUE(started) << started.error().text();
    srv = std::move(*started);
    ASSERT_EQ(writeSettings(host.dir, kHostID, "Oficina", srv->URL(), kPassword), "");
    ASSERT_EQ(writeSettings(viewer.dir, kViewerID, "Portátil", srv->URL(), ""), "");

    const auto script = tmp.path() / "pattern.tcl";
    std::ofstream(script) << kPattern;
    pattern = std::make_unique<child>(std::vector<std::string>{"wish", script.string(), events.string()},
                                      std::map<std::string, std::string>{{"DISPLAY", host.display}});
    ASSERT_TRUE(pattern->ok());

    start(host);
    start(viewer);
    ASSERT_TRUE(srv->WaitOnline(kHostID, 15s)) << readAll(host.log());
    ASSERT_TRUE(srv->WaitOnline(kViewerID, 15s)) << readAll(viewer.log());
    vwin = findWindow(viewer.display, "^Talvo v");
    hwin = findWindow(host.display, "^Talvo v");
    ASSERT_FALSE(vwin.empty());
    ASSERT_FALSE(hwin.empty());
    // The host's window would hide the pattern; it goes to a corner.
    // The keyboard focus goes to the test window, which the program's window took.
    xdo(host.display, {"windowmove", hwin, "2000", "2000"});
    pwin = findWindow(host.display, "pattern");
    ASSERT_FALSE(pwin.empty());
    xdo(host.display, {"windowfocus", pwin});
    ASSERT_TRUE(eventually([&] { return rects(viewer.rectsFile()).count("Conectar") == 1; }));
    ASSERT_TRUE(eventually([&] { return hasLine(host.audit(), "conectado al servidor " + srv->URL()); }))
        << readAll(host.audit());

    auto g = geometry(viewer.display, vwin);
    cx = g["X"] + g["WIDTH"] / 2;
    cy = g["Y"] + g["HEIGHT"] / 2;
    probes = quarterProbes(cx, cy);
  }

  // Asks for a session from the viewer's home screen with a password; the ID
  // field, once filled, keeps the host's ID.
  void connectWithPassword(const std::string& password) {
    if (!rects(viewer.rectsFile()).count(kHostID)) clickAndType(viewer, vwin, "ID del equipo remoto", kHostID);
    clickAndType(viewer, vwin, "Contraseña (opcional)", password);
    clickAndType(viewer, vwin, "Conectar", "");
  }

  // Whether the viewer's screen shows the host's four quarters; `s` keeps the
  // last screenshot.
  bool showsPattern(shot& s) {
    s = screenshot(viewer.display, tmp.path() / "viewer.ppm");
    return showsQuarters(s, probes);
  }
  std::string probed(const shot& s) const { return e2e::probed(s, probes); }

  // Connects, drops a file of 4 GiB named `name` on the viewer's window and
  // waits until the host has written 8 MiB of it.
  void startLargeFile(const std::string& name) {
    connectWithPassword(kPassword);
    shot s;
    ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
    sendLargeFile(name);
  }
  // The same in a session that is up.
  void sendLargeFile(const std::string& name) {
    const auto dropped = tmp.path() / name;
    std::ofstream(dropped, std::ios::binary).close();
    std::filesystem::resize_file(dropped, 4ull << 30);
    dropOnViewer(dropped);
    const auto part = host.dir / "Downloads" / "Talvo" / (name + ".part");
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(part, ec) > (8 << 20) && !ec;
    }))
        << readAll(host.log()) << readAll(viewer.log());
  }

  // Drags the file from another program's window onto the middle of the
  // viewer's window and lets it go there; the source stays until the test's end.
  void dropOnViewer(const std::filesystem::path& file) { dropOn(viewer.display, file, {1160, 720}, {cx, cy}); }
  // The same on the host's window, brought from its corner to the screen.
  void dropOnHost(const std::filesystem::path& file) {
    xdo(host.display, {"windowmove", hwin, "0", "0"});
    // The drop aims at the window where it stands: wait for the move.
    std::map<std::string, int> g;
    ASSERT_TRUE(eventually([&] { return (g = geometry(host.display, hwin))["X"] == 0 && g["Y"] == 0; }, 5s))
        << "the host's window is at " << g["X"] << "," << g["Y"];
    dropOn(host.display, file, {900, 680}, {g["X"] + g["WIDTH"] / 2, g["Y"] + g["HEIGHT"] / 2});
  }
  // `from`: a point of the source window, which lies in the lower right
  // corner of the 1280x800 screen, or of the 1024x768 one when it starts there.
  void dropOn(const std::string& display, const std::filesystem::path& file, std::pair<int, int> from,
              std::pair<int, int> to) {
    const auto script = tmp.path() / "source.tcl";
    std::string text = testsupport::kDragSource;
    if (from.first < 1024) text.replace(text.find("+1060+660"), 9, "+800+620");
    std::ofstream(script) << text;
    source = std::make_unique<child>(std::vector<std::string>{"wish", script.string(), file.string()},
                                     std::map<std::string, std::string>{{"DISPLAY", display}});
    ASSERT_TRUE(source->ok());
    ASSERT_FALSE(findWindow(display, "^source").empty()) << "no drag source window";
    std::this_thread::sleep_for(500ms);
    const auto [fx, fy] = from;
    const auto [tx, ty] = to;
    xdo(display, {"mousemove", std::to_string(fx), std::to_string(fy)});
    std::this_thread::sleep_for(200ms);
    xdo(display, {"mousedown", "1"});
    for (auto [px, py] : std::vector<std::pair<int, int>>{
             {fx - 10, fy - 10}, {fx - 60, fy - 70}, {(fx + tx) / 2, (fy + ty) / 2}, {tx + 20, ty + 20}}) {
      xdo(display, {"mousemove", std::to_string(px), std::to_string(py)});
      std::this_thread::sleep_for(100ms);
    }
    xdo(display, {"mousemove", std::to_string(tx), std::to_string(ty)});
    std::this_thread::sleep_for(300ms);
    xdo(display, {"mouseup", "1"});
  }

  testsupport::Xvfb hostX{"1024x768x24"};
  testsupport::Xvfb viewerX{"1280x800x24"};
  std::unique_ptr<testserver::SignalServer> srv;
  testsupport::TempDir tmp;
  installation host{tmp.path() / "anfitrion", hostX.Display()};
  installation viewer{tmp.path() / "visor", viewerX.Display()};
  const std::filesystem::path events = tmp.path() / "events.txt";
  std::unique_ptr<child> pattern;
  std::unique_ptr<child> source;  // the drag source, once a file is dropped
  std::string vwin, hwin, pwin;
  int cx = 0, cy = 0;  // the middle of the viewer's window
  std::array<std::pair<int, int>, 4> probes;
};

TEST_F(ProgramEndToEnd, ViewerSeesAndControlsTheHostThenBothCloseCleanly) {
  // A wrong password is refused.
  connectWithPassword("000000");
  const std::string refused = std::string("conexión rechazada por ") + kHostID + ": ";
  EXPECT_TRUE(eventually([&] {
    for (const auto& [label, r] : rects(viewer.rectsFile()))
      if (label.find(refused) != std::string::npos) return true;
    return false;
  })) << readAll(viewer.log());

  // The right one opens the session, and the host's screen shows in the viewer.
  connectWithPassword(kPassword);
  ASSERT_TRUE(eventually([&] { return hasLine(host.audit(), std::string("sesión entrante: ") + kViewerID); }))
      << readAll(host.log()) << readAll(viewer.log());

  // Text copied on either side as the session begins, while its channels may
  // still be opening, appears on the other, whichever direction goes first.
  auto copy = [](const std::string& display, const std::string& text) {
    return runProgram({"sh", "-c", "printf %s \"$1\" | xclip -display \"$2\" -selection clipboard >/dev/null 2>&1", "sh",
                       text, display});
  };
  auto pasted = [](const std::string& display) {
    std::string out;
    runProgram({"xclip", "-display", display, "-selection", "clipboard", "-o"}, &out);
    return out;
  };
  const struct {
    const installation* from;
    const installation* to;
    std::string text;
  } copies[] = {{&viewer, &host, "del visor: ñandú"}, {&host, &viewer, "del anfitrión: 42"}};
  for (const auto& c : copies) {
    ASSERT_EQ(copy(c.from->display, c.text), 0);
    EXPECT_TRUE(eventually([&] { return pasted(c.to->display) == c.text; }, 10s))
        << c.text << " never arrived: " << pasted(c.to->display) << "\n" << readAll(host.log()) << readAll(viewer.log());
  }

  shot s;
  EXPECT_TRUE(eventually([&] { return showsPattern(s); }))
      << "the viewer's window does not show the host's four quarters: " << probed(s);
  runProgram({"cp", (tmp.path() / "viewer.ppm").string(), "/tmp/asm_viewer.ppm"});

  // A click in the middle and typed text reach the test window on the host.
  xdo(viewer.display, {"mousemove", std::to_string(cx + 40), std::to_string(cy + 30)});
  std::this_thread::sleep_for(300ms);
  xdo(viewer.display, {"click", "1"});
  std::this_thread::sleep_for(300ms);
  xdo(host.display, {"windowfocus", pwin});
  xdo(viewer.display, {"type", "--delay", "60", "hola"});
  EXPECT_TRUE(eventually([&] { return hasLine(events, "key a"); }, 10s)) << readAll(events);
  const auto got = recorded(events, 512, 384, 680, 540);  // just right of and below the middle
  EXPECT_TRUE(got.clicked) << readAll(events);
  EXPECT_EQ(got.typed, "hola") << readAll(events);

  runProgram({"cp", host.log().string(), "/tmp/asm_host.log"});
  runProgram({"cp", viewer.log().string(), "/tmp/asm_viewer.log"});
  // F8 returns home, and the host sees its controller leave.
  xdo(viewer.display, {"key", "F8"});
  EXPECT_TRUE(eventually([&] {
    s = screenshot(viewer.display, tmp.path() / "viewer.ppm");
    return s.w > 0 && !near(s.at(probes[0].first, probes[0].second), kQuarters[0]);
  })) << "still viewing after F8";
  // Home again, the status bar shows the server's state, not the refusal of
  // the attempt before this session.
  EXPECT_TRUE(eventually([&] {
    for (const auto& [label, r] : rects(viewer.rectsFile()))
      if (label.starts_with("Servidor: "))
        return label.find(refused) == std::string::npos && label.find("Conectado.") != std::string::npos;
    return false;
  })) << readAll(viewer.rectsFile());
  EXPECT_TRUE(eventually([&] { return hasLine(host.audit(), std::string("controlador desconectado: ") + kViewerID); }))
      << readAll(host.audit());
  const std::string audit = readAll(viewer.audit());
  EXPECT_NE(audit.find(std::string("sesión establecida con ") + kHostID), std::string::npos) << audit;

  // Without a password the host's request screen asks; a click accepts.
  clickAndType(viewer, vwin, "Contraseña (opcional)", "");
  {
    std::vector<std::string> erase{"key", "--delay", "10", "End"};
    for (int i = 0; i < 16; i++) erase.push_back("BackSpace");
    xdo(viewer.display, erase);
  }
  clickAndType(viewer, vwin, "Conectar", "");
  ASSERT_TRUE(eventually([&] { return rects(host.rectsFile()).count("Aceptar") == 1; }))
      << "no request screen on the host";
  xdo(host.display, {"windowmove", hwin, "0", "0"});
  std::this_thread::sleep_for(300ms);
  {
    const auto [x, y, w, h] = rects(host.rectsFile())["Aceptar"];
    xdo(host.display, {"mousemove", "--window", hwin, std::to_string(x + w / 2), std::to_string(y + h / 2)});
    xdo(host.display, {"click", "1"});
  }
  ASSERT_TRUE(eventually([&] {
    const std::string a = readAll(host.audit());
    size_t n = 0;
    for (size_t at = 0; (at = a.find(std::string("sesión entrante: ") + kViewerID, at)) != std::string::npos; ++at) n++;
    return n == 2;
  })) << readAll(host.audit());
  xdo(host.display, {"windowmove", hwin, "2000", "2000"});

  // Closing each window ends its sessions within a second: the host sees the
  // viewer leave as soon as its goodbye arrives. The process then exits with
  // code 0 after its shutdown steps (the goodbyes' 250 ms among them), which
  // a loaded machine stretches past the second now and then.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) n++;
    return n;
  };
  const std::string left = std::string("controlador desconectado: ") + kViewerID;
  const size_t leftBefore = count(readAll(host.audit()), left);
  for (auto* in : {&viewer, &host}) {
    const std::string wid = in == &viewer ? vwin : hwin;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(closeWindow(in->display, wid));
    int code = -1;
    std::optional<std::chrono::steady_clock::duration> exited, seen;  // since the window closed
    const bool viewerLeaves = in == &viewer;
    eventually(
        [&] {
          if (!exited && (code = in->proc->waitExit(0ms)) >= 0) exited = std::chrono::steady_clock::now() - t0;
          if (viewerLeaves && !seen && count(readAll(host.audit()), left) == leftBefore + 1)
            seen = std::chrono::steady_clock::now() - t0;
          return exited && (!viewerLeaves || seen);
        },
        4s, 10ms);
    EXPECT_EQ(code, 0) << readAll(in->log());
    EXPECT_LT(exited.value_or(4s), 2s) << "slow to exit";
    if (viewerLeaves) {
      EXPECT_TRUE(seen) << "the host never saw the viewer leave\n" << readAll(host.audit());
      EXPECT_LT(seen.value_or(4s), 1s) << "the host saw the viewer leave late\n" << readAll(host.log());
    }
  }
}

// The host's program restarts after a password session; the viewer, which
// kept that session's key, connects again without a password: one "Aceptar"
// at the host gives the session, and its person is asked nothing more.
TEST_F(ProgramEndToEnd, AfterAHostRestartOneAcceptanceGivesTheSession) {
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) n++;
    return n;
  };
  const std::string incoming = std::string("sesión entrante: ") + kViewerID;
  connectWithPassword(kPassword);
  ASSERT_TRUE(eventually([&] { return hasLine(host.audit(), incoming); })) << readAll(host.log()) << readAll(viewer.log());
  xdo(viewer.display, {"key", "F8"});
  ASSERT_TRUE(eventually([&] { return hasLine(host.audit(), std::string("controlador desconectado: ") + kViewerID); }))
      << readAll(host.audit());

  ASSERT_TRUE(closeWindow(host.display, hwin));
  ASSERT_EQ(host.proc->waitExit(10s), 0) << readAll(host.log());
  start(host);
  const std::string registered = "conectado al servidor " + srv->URL();
  ASSERT_TRUE(eventually([&] { return count(readAll(host.audit()), registered) == 2; })) << readAll(host.log());
  hwin = findWindow(host.display, "^Talvo v");
  ASSERT_FALSE(hwin.empty());

  clickAndType(viewer, vwin, "Contraseña (opcional)", "");
  {
    std::vector<std::string> erase{"key", "--delay", "10", "End"};
    for (int i = 0; i < 16; i++) erase.push_back("BackSpace");
    xdo(viewer.display, erase);
  }
  clickAndType(viewer, vwin, "Conectar", "");
  ASSERT_TRUE(eventually([&] { return rects(host.rectsFile()).count("Aceptar") == 1; }))
      << "no request screen on the host\n" << readAll(host.log());
  std::this_thread::sleep_for(300ms);
  {
    const auto [x, y, w, h] = rects(host.rectsFile())["Aceptar"];
    xdo(host.display, {"mousemove", "--window", hwin, std::to_string(x + w / 2), std::to_string(y + h / 2)});
    xdo(host.display, {"click", "1"});
  }
  EXPECT_TRUE(eventually([&] { return count(readAll(host.audit()), incoming) == 2; }))
      << "no session after one acceptance\n" << readAll(host.log()) << readAll(viewer.log());
  EXPECT_EQ(count(readAll(host.log()), std::string("link: ") + kViewerID + " solicita acceso (sin contraseña)"), 1u)
      << readAll(host.log());
  xdo(host.display, {"windowmove", hwin, "2000", "2000"});
  xdo(host.display, {"windowfocus", pwin});
  shot s;
  EXPECT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
}

// Registered as a test of its own, which lasts over two minutes: the video
// watchdog's rounds take their real time.
TEST_F(ProgramEndToEnd, AFileDroppedOnTheViewerArrivesWholeThenAKilledHostSendsTheViewerHome) {
  connectWithPassword(kPassword);
  shot s;
  ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());

  // Several chunks of bytes of every value, under a name that is not ASCII.
  const std::string content = testsupport::DropContent();
  const std::string name = "informe ñ.bin";
  const auto dropped = tmp.path() / name;
  std::ofstream(dropped, std::ios::binary) << content;
  dropOnViewer(dropped);

  // The host's settings folder is also its profile folder here. The viewer
  // tells the end of the sending with a toast.
  const auto arrived = host.dir / "Downloads" / "Talvo" / name;
  bool sent = false;
  EXPECT_TRUE(eventually([&] {
    sent = sent || rects(viewer.rectsFile()).count("Archivo " + name + " enviado");
    return sent && hasLine(host.log(), "fichero recibido: " + arrived.string());
  })) << "sent: " << sent << "\n" << readAll(host.log()) << readAll(viewer.log());
  EXPECT_TRUE(readAll(arrived) == content) << "the received file differs: " << readAll(arrived).size() << " bytes";

  // The host's machine dies. Its picture stays frozen on the viewer while the
  // user keeps working there; after three rounds of repairs of 40 s each the
  // viewer gives the session up and goes home with an error toast.
  host.proc->kill9();
  const std::string lost = std::string("Se perdió la imagen de Oficina (") + kHostID + "): vuelve a conectar";
  bool toasted = false;
  int step = 0;
  EXPECT_TRUE(eventually(
      [&] {
        xdo(viewer.display, {"mousemove", std::to_string(cx + (++step % 2) * 8), std::to_string(cy)});
        const auto r = rects(viewer.rectsFile());
        toasted = toasted || r.count(lost);
        return toasted && r.count("Conectar");
      },
      170s))
      << "toast seen: " << toasted << "\n" << readAll(viewer.rectsFile()) << readAll(viewer.log());
  // The rectangles are written as the home screen is drawn, a moment before
  // it reaches the screen.
  EXPECT_TRUE(eventually([&] { return !showsPattern(s); }, 2s)) << "still showing the host's screen";
  EXPECT_TRUE(hasLine(viewer.audit(), std::string("sesión cerrada con ") + kHostID + ": vídeo irrecuperable"))
      << readAll(viewer.audit());
}

// Registered as a test of its own, which lasts over a minute. The host dies
// in the middle of a large file from an idle viewer, whose session stays up
// and retries: the sending ends with its error once the channel has taken
// nothing for a minute, and the viewer's home shows that line.
TEST_F(ProgramEndToEnd, AFileSentToAKilledReceiverEndsWithTheSendingError) {
  const std::string name = "grande.bin";
  ASSERT_NO_FATAL_FAILURE(startLargeFile(name));
  host.proc->kill9();

  const std::string toast = "Error enviando " + name;
  EXPECT_TRUE(eventually([&] { return rects(viewer.rectsFile()).count(toast) == 1; }, 100s))
      << readAll(viewer.rectsFile()) << readAll(viewer.log());
  xdo(viewer.display, {"key", "F8"});
  const std::string line = "error enviando " + name + ": el canal no envió nada durante 1m0s";
  EXPECT_TRUE(eventually([&] {
    for (const auto& [label, r] : rects(viewer.rectsFile()))
      if (label.find(line) != std::string::npos) return true;
    return false;
  })) << readAll(viewer.rectsFile());
}

// The host sends its controller a large file; the viewer goes home (F8) in
// the middle of it: the half-received file is gone at once, not after the
// minute in which a file that stopped arriving is given up.
TEST_F(ProgramEndToEnd, AViewerGoingHomeDropsTheHalfReceivedFileAtOnce) {
  connectWithPassword(kPassword);
  shot s;
  ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
  const std::string name = "grande.bin";
  const auto dropped = tmp.path() / name;
  std::ofstream(dropped, std::ios::binary).close();
  std::filesystem::resize_file(dropped, 4ull << 30);
  ASSERT_NO_FATAL_FAILURE(dropOnHost(dropped));
  const auto part = viewer.dir / "Downloads" / "Talvo" / (name + ".part");
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(part, ec) > (8 << 20) && !ec;
  })) << readAll(viewer.log()) << readAll(host.log());

  xdo(viewer.display, {"key", "F8"});
  ASSERT_TRUE(eventually([&] { return rects(viewer.rectsFile()).count("Conectar") == 1; }, 5s));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(part); }, 10s)) << readAll(viewer.log());
}

// The host's window is closed in the middle of a large file from the viewer:
// its goodbye ends the session, the sending ends at once with its error and
// the viewer's home shows that line.
TEST_F(ProgramEndToEnd, AFileSentToAReceiverThatClosesEndsWithTheSendingError) {
  const std::string name = "grande.bin";
  ASSERT_NO_FATAL_FAILURE(startLargeFile(name));
  ASSERT_TRUE(closeWindow(host.display, hwin));
  bool toasted = false;
  EXPECT_TRUE(eventually(
      [&] {
        const auto r = rects(viewer.rectsFile());
        toasted = toasted || r.count("Error enviando " + name);
        for (const auto& [label, rect] : r)
          if (toasted && label.find("error enviando " + name + ": ") != std::string::npos) return true;
        return false;
      },
      20s))
      << "toast: " << toasted << "\n" << readAll(viewer.rectsFile()) << readAll(viewer.log());
}

// Both displays get the Spanish layout, as a person's session sets it before
// the programs start.
void spanishLayouts(const std::vector<std::string>& displays) {
  for (const auto& display : displays)
    ASSERT_EQ(runProgram({"setxkbmap", "-display", display, "es"}), 0) << display;
}

// Both installations with the Spanish layout.
class ProgramSpanishKeyboards : public ProgramEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostX.Ok() && viewerX.Ok());
    ASSERT_NO_FATAL_FAILURE(spanishLayouts({hostX.Display(), viewerX.Display()}));
    ProgramEndToEnd::SetUp();
  }
};

// The keys of a Spanish keyboard pressed in the viewer, dead accents and AltGr
// included, type on the host what they show on the keyboard.
TEST_F(ProgramSpanishKeyboards, TheKeysTypeOnTheHostWhatTheyShow) {
  connectWithPassword(kPassword);
  shot s;
  ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
  testsupport::XTextField field(host.display);
  ASSERT_TRUE(field.Ok()) << "no input method";
  // By the keysyms of the viewer's layout, as its keys are marked.
  xdo(viewer.display, {"key", "--delay", "12",
                       "ntilde", "shift+ntilde", "ccedilla", "masculine", "exclamdown", "questiondown",
                       "dead_acute", "a", "dead_acute", "e", "dead_acute", "i", "dead_acute", "o", "dead_acute", "u",
                       "shift+dead_acute", "u", "ISO_Level3_Shift+e"});
  EXPECT_EQ(field.Text("ñÑçº¡¿áéíóúü€", 10s), "ñÑçº¡¿áéíóúü€") << readAll(host.log());
}

// The key left of Z ("<", and ">" with Shift, on a Spanish keyboard) and
// numeric-pad Enter, pressed in the viewer, type on the host.
TEST_F(ProgramSpanishKeyboards, TheKeyLeftOfZAndNumericPadEnterTypeOnTheHost) {
  connectWithPassword(kPassword);
  shot s;
  ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
  testsupport::XTextField field(host.display);
  ASSERT_TRUE(field.Ok()) << "no input method";
  // By their X keycodes (evdev's, as these servers have them): 94 is the
  // key left of Z (<LSGT>), 104 numeric-pad Enter (<KPEN>). By keysym,
  // xdotool would type "<" with other keys of the layout.
  xdo(viewer.display, {"key", "--delay", "12", "94", "shift+94", "104", "94"});
  EXPECT_EQ(field.Text("<>\r<", 10s), "<>\r<") << readAll(host.log());
}

// What an X server has down: the symbols of its keys (a keycode without one
// by its number) and whether a mouse button is.
struct downNow {
  std::set<std::string> keys;
  bool button = false;
  bool none() const { return keys.empty() && !button; }
  std::string text() const {
    std::string t = button ? "a button," : "no button,";
    for (const auto& k : keys) t += " " + k;
    return t;
  }
};

downNow downOn(const std::string& display) {
  downNow h;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return h;
  char keys[32];
  XQueryKeymap(d, keys);
  for (int kc = 8; kc < 256; ++kc) {
    if (!((static_cast<unsigned char>(keys[kc / 8]) >> (kc % 8)) & 1)) continue;
    const KeySym ks = XkbKeycodeToKeysym(d, static_cast<KeyCode>(kc), 0, 0);
    const char* name = ks ? XKeysymToString(ks) : nullptr;
    h.keys.insert(name ? name : std::to_string(kc));
  }
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  h.button = (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
  XCloseDisplay(d);
  return h;
}

// The presses and releases of mouse buttons the test window recorded after
// the first `from` bytes of its file, with the modifier state of each press.
struct buttonEvent {
  bool press = false;
  int b = 0, x = 0, y = 0;
  unsigned state = 0;
};
std::vector<buttonEvent> buttonsAfter(const std::filesystem::path& file, size_t from) {
  std::vector<buttonEvent> out;
  std::istringstream in(readAll(file).substr(from));
  for (std::string line; std::getline(in, line);) {
    buttonEvent e;
    if (std::sscanf(line.c_str(), "click %d %d %d %u", &e.b, &e.x, &e.y, &e.state) == 4) {
      e.press = true;
      out.push_back(e);
    } else if (std::sscanf(line.c_str(), "release %d %d %d", &e.b, &e.x, &e.y) == 3) {
      out.push_back(e);
    }
  }
  return out;
}

// The keys with a symbol that the test window saw go down and up with no
// other key pressed between (taps), after the first `from` bytes of its file.
std::vector<std::string> tapsAfter(const std::filesystem::path& file, size_t from) {
  std::vector<std::pair<bool, std::string>> keys;
  std::istringstream in(readAll(file).substr(from));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("down ")) keys.emplace_back(true, line.substr(5));
    if (line.starts_with("up ")) keys.emplace_back(false, line.substr(3));
  }
  std::vector<std::string> taps;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].first || keys[i].second == "??") continue;
    for (size_t j = i + 1; j < keys.size() && !keys[j].first; ++j)
      if (keys[j].second == keys[i].second) {
        taps.push_back(keys[i].second);
        break;
      }
  }
  return taps;
}

// A person holds modifiers and buttons for as long as they like, and the
// viewer repeats neither: the host keeps them down through a pause of 6 s.
// Whatever is still held when the session ends goes up on the host at once,
// however it ends, and a modifier let go there reads as no tap.
TEST_F(ProgramSpanishKeyboards, WhatTheViewerHoldsStaysHeldUntilItLetsGoOrItsSessionEnds) {
  connectWithPassword(kPassword);
  shot s;
  ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
  auto held = [&](const std::string& key, bool button) {
    const downNow d = downOn(host.display);
    return d.keys.count(key) && d.button == button;
  };
  auto at = [](int x, int y) { return std::vector<std::string>{"mousemove", std::to_string(x), std::to_string(y)}; };
  // The picture's size settles first: each new size moves the viewer's
  // pointer on the picture by a fraction, which it sends as a move, and a
  // pause with moves in it would be no pause.
  {
    auto encoders = [&] {
      const std::string log = readAll(host.log());
      size_t n = 0;
      for (size_t i = 0; (i = log.find(" encoder ", i)) != std::string::npos; ++i) n++;
      return n;
    };
    const auto end = std::chrono::steady_clock::now() + 15s;
    size_t n = encoders();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < 2s && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      if (const size_t now = encoders(); now != n) {
        n = now;
        since = std::chrono::steady_clock::now();
      }
    }
  }

  // Ctrl held for 6 s, then a click: a Ctrl-click.
  {
    SCOPED_TRACE("Ctrl held 6 s, then a click");
    xdo(viewer.display, at(cx + 40, cy + 30));
    xdo(viewer.display, {"keydown", "Control_L"});
    ASSERT_TRUE(eventually([&] { return held("Control_L", false); }, 5s, 20ms)) << downOn(host.display).text();
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(held("Control_L", false)) << "let go while held: " << downOn(host.display).text() << "\n"
                                          << readAll(host.log());
    const size_t mark = readAll(events).size();
    xdo(viewer.display, {"click", "1"});
    ASSERT_TRUE(eventually([&] { return buttonsAfter(events, mark).size() == 2; }, 5s)) << readAll(events);
    const auto clicks = buttonsAfter(events, mark);
    EXPECT_TRUE(clicks[0].press && clicks[0].b == 1 && (clicks[0].state & ControlMask))
        << "not a Ctrl-click: state " << clicks[0].state;
    xdo(viewer.display, {"keyup", "Control_L"});
    ASSERT_TRUE(eventually([&] { return downOn(host.display).none(); }, 5s, 20ms)) << downOn(host.display).text();
  }

  // A drag from the upper left quarter that rests 6 s before it goes on to
  // the lower right: one press, one release where it ends.
  {
    SCOPED_TRACE("a drag paused 6 s");
    const size_t mark = readAll(events).size();
    xdo(viewer.display, at(cx - 100, cy - 80));
    std::this_thread::sleep_for(200ms);
    xdo(viewer.display, {"mousedown", "1"});
    xdo(viewer.display, at(cx - 90, cy - 70));
    ASSERT_TRUE(eventually([&] { return downOn(host.display).button; }, 5s, 20ms));
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(downOn(host.display).button) << "the drag was dropped\n" << readAll(host.log());
    for (int i = 1; i <= 4; ++i) {
      xdo(viewer.display, at(cx - 90 + 35 * i, cy - 70 + 28 * i));
      std::this_thread::sleep_for(100ms);
    }
    xdo(viewer.display, {"mouseup", "1"});
    ASSERT_TRUE(eventually([&] { return !downOn(host.display).button; }, 5s, 20ms));
    std::this_thread::sleep_for(300ms);
    const auto drag = buttonsAfter(events, mark);
    ASSERT_EQ(drag.size(), 2u) << readAll(events).substr(mark);
    EXPECT_TRUE(drag[0].press && drag[0].x < 512 && drag[0].y < 384) << drag[0].x << "," << drag[0].y;
    EXPECT_TRUE(!drag[1].press && drag[1].x > 512 && drag[1].y > 384)
        << "released at " << drag[1].x << "," << drag[1].y;
  }

  // The ways a session ends with keys or a button held in the viewer.
  auto holdAndWait = [&](const std::vector<std::string>& keys, bool button) {
    xdo(viewer.display, at(cx + 40, cy + 30));
    for (const auto& k : keys) xdo(viewer.display, {"keydown", k});
    if (button) xdo(viewer.display, {"mousedown", "1"});
    return eventually(
        [&] {
          const downNow d = downOn(host.display);
          for (const auto& k : keys)
            if (!d.keys.count(k)) return false;
          return d.button == button;
        },
        5s, 20ms);
  };
  auto reconnect = [&] {
    connectWithPassword(kPassword);
    return eventually([&] { return showsPattern(s); });
  };

  {
    SCOPED_TRACE("F8");
    const size_t mark = readAll(events).size();
    ASSERT_TRUE(holdAndWait({"Alt_L"}, false)) << downOn(host.display).text();
    xdo(viewer.display, {"key", "F8"});
    EXPECT_TRUE(eventually([&] { return downOn(host.display).none(); }, 3s, 20ms)) << downOn(host.display).text();
    // Alt went up with a key between: no tap.
    EXPECT_TRUE(eventually([&] { return hasLine(events, "up Alt_L"); }, 2s)) << readAll(events).substr(mark);
    EXPECT_EQ(tapsAfter(events, mark), std::vector<std::string>{}) << readAll(events).substr(mark);
    xdo(viewer.display, {"keyup", "Alt_L"});
    EXPECT_TRUE(eventually([&] { return hasLine(host.audit(), std::string("controlador desconectado: ") + kViewerID); }))
        << readAll(host.audit());
  }
  {
    SCOPED_TRACE("closed window");
    ASSERT_TRUE(reconnect()) << probed(s) << readAll(viewer.log());
    ASSERT_TRUE(holdAndWait({"Control_L"}, true)) << downOn(host.display).text();
    ASSERT_TRUE(closeWindow(viewer.display, vwin));
    EXPECT_TRUE(eventually([&] { return downOn(host.display).none(); }, 3s, 20ms)) << downOn(host.display).text();
    EXPECT_EQ(viewer.proc->waitExit(5s), 0) << readAll(viewer.log());
    xdo(viewer.display, {"keyup", "Control_L"});
    xdo(viewer.display, {"mouseup", "1"});
  }
  {
    SCOPED_TRACE("killed viewer");
    start(viewer);
    ASSERT_TRUE(srv->WaitOnline(kViewerID, 15s)) << readAll(viewer.log());
    vwin = findWindow(viewer.display, "^Talvo v");
    ASSERT_FALSE(vwin.empty());
    ASSERT_TRUE(eventually([&] { return rects(viewer.rectsFile()).count("Conectar") == 1; }));
    ASSERT_TRUE(reconnect()) << probed(s) << readAll(viewer.log());
    ASSERT_TRUE(holdAndWait({"Alt_L"}, true)) << downOn(host.display).text();
    const auto killed = std::chrono::steady_clock::now();
    viewer.proc->kill9();
    // The host's connection is "disconnected" some 7 s later (no answer to
    // its checks), long before "failed".
    EXPECT_TRUE(eventually([&] { return downOn(host.display).none(); }, 15s, 50ms)) << downOn(host.display).text();
    std::printf("killed viewer: its keys and button went up %.1f s later\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_TRUE(hasLine(host.log(), std::string("input remoto de ") + kViewerID +
                                        ": 1 teclas y 1 botones que seguían pulsados, soltados (conexión perdida)"))
        << readAll(host.log());
    xdo(viewer.display, {"keyup", "Alt_L"});
    xdo(viewer.display, {"mouseup", "1"});
  }
}

// One installation with its settings written, on an X screen of its own,
// and a signalling server; each case starts the program once.
class ProgramStartOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.Ok());
    auto started = testserver::SignalServer::Start();
    ASSERT_TRUE(started) << started.error().text();
    srv = std::move(*started);
    ASSERT_EQ(writeSettings(in.dir, kHostID, "Oficina", srv->URL(), kPassword), "");
  }

  testsupport::Xvfb x{"1024x768x24"};
  std::unique_ptr<testserver::SignalServer> srv;
  testsupport::TempDir tmp;
  installation in{tmp.path() / "equipo", x.Display()};
};

// What a save cut short left behind is gone once the program is up again,
// and its log says so; the rest stays, the files of the received-files folder
// whose names end in ".part" too: nothing marks them as the program's.
TEST_F(ProgramStartOnce, RemovesTheSaveTemporariesThatInterruptedRunsLeftAndNoFileOfTheUser) {

  // Written an hour before the program starts.
  auto aged = [](const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - 1h);
  };
  const auto downloads = in.dir / "Downloads" / "Talvo";
  const auto part = downloads / "informe ñ.bin.part";
  const auto received = downloads / "informe.pdf";
  const auto temp = in.dir / "Talvo" / "config.json.1a2b3c4d.tmp";
  aged(part, std::string(1 << 20, 'x'));
  aged(received, "%PDF");
  aged(temp, readAll(in.dir / "Talvo" / "config.json"));

  start(in);
  ASSERT_TRUE(srv->WaitOnline(kHostID, 15s)) << readAll(in.log());
  EXPECT_FALSE(findWindow(in.display, "^Talvo v").empty()) << readAll(in.log());

  EXPECT_TRUE(readAll(part) == std::string(1 << 20, 'x')) << readAll(part).size() << " bytes";
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(readAll(received), "%PDF");
  EXPECT_TRUE(std::filesystem::exists(in.dir / "Talvo" / "config.json"));
  const std::string log = readAll(in.log());
  EXPECT_EQ(log.find("filexfer:"), std::string::npos) << log;
  EXPECT_NE(log.find("config: eliminado " + temp.string() + ", fichero temporal de un guardado interrumpido"),
            std::string::npos)
      << log;
}

// A plain token of 64 Base64 characters, as a panel may hand one out, put in
// the settings file by hand: the program starts, registers with it and saves
// it protected.
TEST_F(ProgramStartOnce, ALongPlainTokenLoads) {
  const std::string token = "n+MrEinvBYlWQP5/9Hm3jBJffdfL+qAm4jTV8P3JejDWwdXMJIlsHHMg0pae9rre";
  const auto settings = in.dir / "Talvo" / "config.json";
  std::string text = readAll(settings);
  const size_t at = text.find("\"token\": \"");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t from = at + 10;
  text.replace(from, text.find('"', from) - from, token);
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;
  srv->SetRefusedTokens({"", "token-" + std::string(kHostID)});

  start(in);
  ASSERT_TRUE(srv->WaitOnline(kHostID, 15s)) << readAll(in.log());
  EXPECT_EQ(readAll(settings).find(token), std::string::npos) << "saved in the clear";
}

// The X server goes away under a running program: it ends at once with exit
// code 1 and one log line, whichever of its connections finds the loss first
// (three starts, since that order is a matter of chance).
TEST(ProgramStart, TheXServersEndEndsTheProgramOnceWithALogLine) {
  auto started = testserver::SignalServer::Start();
  ASSERT_TRUE(started) << started.error().text();
  auto srv = std::move(*started);
  testsupport::TempDir tmp;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    testsupport::Xvfb x{"1024x768x24"};
    ASSERT_TRUE(x.Ok());
    installation in{tmp.path() / ("equipo" + std::to_string(round)), x.Display()};
    const std::string id = "30000000" + std::to_string(round);
    ASSERT_EQ(writeSettings(in.dir, id, "Oficina", srv->URL(), kPassword), "");
    start(in);
    ASSERT_TRUE(srv->WaitOnline(id, 15s)) << readAll(in.log());
    ASSERT_FALSE(findWindow(in.display, "^Talvo v").empty()) << readAll(in.log());

    x.Stop();
    EXPECT_EQ(in.proc->waitExit(10s), 1) << readAll(in.log());
    const std::string log = readAll(in.log());
    const std::string line = "se perdió la conexión con el servidor X " + x.Display() + ": el programa termina";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
}

// The host's received-files folder holds files of its user's before it starts.
class ProgramWithTheUsersFiles : public ProgramEndToEnd {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(downloads);
    for (const auto& [name, data] : kTheUsers) std::ofstream(downloads / name, std::ios::binary) << data;
    ProgramEndToEnd::SetUp();
  }
  const std::filesystem::path downloads = host.dir / "Downloads" / "Talvo";
  const std::map<std::string, std::string> kTheUsers = {{"notas.part", "mis notas"},
                                                        {"informe.pdf.part", "%PDF a medias"}};
};

// A file sent as "x.part" arrives as "x.part". The host is killed in the
// middle of a large file; at its next start the half-received file is gone,
// and the user's files and "x.part" are all there.
TEST_F(ProgramWithTheUsersFiles, AStartAfterAKillRemovesTheHalfReceivedFileOnly) {
  connectWithPassword(kPassword);
  shot s;
  ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
  const std::string content = testsupport::DropContent();
  std::ofstream(tmp.path() / "x.part", std::ios::binary) << content;
  dropOnViewer(tmp.path() / "x.part");
  const auto arrived = downloads / "x.part";
  ASSERT_TRUE(eventually([&] { return hasLine(host.log(), "fichero recibido: " + arrived.string()); }))
      << readAll(host.log()) << readAll(viewer.log());
  EXPECT_TRUE(readAll(arrived) == content) << "the received file differs: " << readAll(arrived).size() << " bytes";

  ASSERT_NO_FATAL_FAILURE(sendLargeFile("grande.bin"));
  host.proc->kill9();
  const auto part = downloads / "grande.bin.part";
  ASSERT_TRUE(std::filesystem::exists(part));

  start(host);
  EXPECT_TRUE(eventually([&] {
    return hasLine(host.log(), "filexfer: eliminado " + part.string() + ", resto de una transferencia interrumpida");
  })) << readAll(host.log());
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_TRUE(readAll(arrived) == content) << readAll(arrived).size() << " bytes";
  for (const auto& [name, data] : kTheUsers) EXPECT_EQ(readAll(downloads / name), data) << name;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(downloads)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"informe.pdf.part", "notas.part", "x.part"}));
}

// A peer that is no program of ours asks the host for a session without a
// password and announces a name of 80,000 characters: the host shows the
// request within a second, the name cut to a device's name.
TEST(ProgramRequest, AHugeAnnouncedNameIsShownCutWithinASecond) {
  constexpr const char* kPeerID = "200000003";
  testsupport::Xvfb x{"1024x768x24"};
  ASSERT_TRUE(x.Ok());
  auto started = testserver::SignalServer::Start();
  ASSERT_TRUE(started) << started.error().text();
  auto srv = std::move(*started);
  testsupport::TempDir tmp;
  installation host{tmp.path() / "anfitrion", x.Display()};
  ASSERT_EQ(writeSettings(host.dir, kHostID, "Oficina", srv->URL(), kPassword), "");
  start(host);
  ASSERT_TRUE(srv->WaitOnline(kHostID, 15s)) << readAll(host.log());
  const std::string win = findWindow(host.display, "^Talvo v");
  ASSERT_FALSE(win.empty()) << readAll(host.log());
  ASSERT_TRUE(eventually([&] { return rects(host.rectsFile()).count("Conectar") == 1; })) << readAll(host.log());

  client::Config cc;
  cc.URL = srv->URL();
  cc.ID = kPeerID;
  cc.Token = std::string("token-") + kPeerID;
  auto peer = client::Client::New(cc);
  std::jthread run([&](std::stop_token st) { peer->Run(st); });
  ASSERT_TRUE(srv->WaitOnline(kPeerID, 15s));
  std::string name;
  while (name.size() < 80000) name += "Oficina ";
  name.resize(80000);
  protocol::Signal req;
  req.kind = protocol::kind::kRequest;
  req.name = name;
  protocol::Envelope env;
  env.type = "connect";
  env.to = kHostID;
  env.payload = protocol::Encode(req);
  const auto sent = std::chrono::steady_clock::now();
  peer->Send(std::move(env));

  // The request label, its lines joined by blanks.
  std::string label;
  const bool shown = eventually(
      [&] {
        for (const auto& [l, r] : rects(host.rectsFile()))
          if (l.find("quiere conectarse a tu equipo.") != std::string::npos) label = l;
        return !label.empty();
      },
      5s, 20ms);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(shown) << "no request within 5 s\n" << readAll(host.log()).substr(0, 4000);
  EXPECT_LT(took, 1s);
  std::printf("the request showed %.3f s after it was sent\n", std::chrono::duration<double>(took).count());
  EXPECT_TRUE(label.starts_with(name.substr(0, 64) + " (" + kPeerID + ") quiere conectarse a tu equipo.")) << label.substr(0, 300);
  EXPECT_LT(label.size(), 200u) << label.substr(0, 300);
  // On the screen: the accept button, inside the window.
  const auto r = rects(host.rectsFile());
  ASSERT_EQ(r.count("Aceptar"), 1u) << readAll(host.rectsFile()).substr(0, 2000);
  const auto [bx, by, bw, bh] = r.at("Aceptar");
  const area a = clientArea(host.display, win);
  EXPECT_LE(bx + bw, a.w);
  std::this_thread::sleep_for(300ms);
  // Kept in the build folder, to be looked at.
  const shot s = screenshot(host.display, "program_request.ppm");
  EXPECT_TRUE(near(s.at(a.x + bx + 3, a.y + by + 3), rgb{30, 111, 217})) << "no accept button on the screen";
}

// The same two installations and the server in a network of their own, so
// that the network between the programs can be cut while the signalling
// server stays reachable.
class ProgramNetworkCut : public ProgramEndToEnd {
 protected:
  void SetUp() override {
    if (!net.ok()) GTEST_SKIP() << "no network namespace: " << net.error();
    // The programs leave the loopback out of their candidates: they meet on
    // an address of their own (its packets still arrive through the loopback).
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
    if (std::system("ip link add tv0 type veth peer name tv1 >/dev/null 2>&1 && ip addr add 10.200.0.1/24 dev tv0 && "
                    "ip link set tv0 up && ip link set tv1 up") != 0)
      GTEST_SKIP() << "no veth interface in the namespace";
    ASSERT_TRUE(hostX.Ok() && viewerX.Ok());
    ASSERT_NO_FATAL_FAILURE(spanishLayouts({hostX.Display(), viewerX.Display()}));
    ProgramEndToEnd::SetUp();
  }
  // Every packet but the signalling server's is dropped while on. Run on the
  // test's thread, which is in the namespace.
  bool cut(bool on) {
    const std::string port = std::to_string(srv->port());
    const std::string cmd =
        on ? "iptables -A INPUT -i lo -p tcp --dport " + port + " -j ACCEPT && iptables -A INPUT -i lo -p tcp --sport " +
                 port + " -j ACCEPT && iptables -A INPUT -i lo -j DROP"
           : "iptables -F INPUT";
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Entered before SetUp starts the server and the programs.
  testsupport::NetemNamespace net{0, 0};
};

TEST_F(ProgramNetworkCut, AShortCutRecoversALongOneSendsTheViewerHomeAtOnce) {
  connectWithPassword(kPassword);
  shot s;
  ASSERT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
  const std::string ended = std::string("Sesión finalizada: ") + kHostID;

  // Cuts shorter than the stack's "failed" time: the same session carries
  // on, and the picture moves again within a second of the network's return
  // (the host's screen changed during the cut, then stayed still: only a
  // keyframe asked for by the viewer shows the change; the bound leaves half
  // a second for a loaded machine).
  for (std::chrono::seconds len : {3s, 10s}) {
    SCOPED_TRACE(std::to_string(len.count()) + " s cut");
    ASSERT_TRUE(cut(true));
    std::this_thread::sleep_for(len / 2);
    xdo(host.display, {"windowunmap", pwin});
    std::this_thread::sleep_for(len - len / 2);
    ASSERT_TRUE(cut(false));
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !showsPattern(s); }, 1s, 50ms)) << "the picture did not move after the cut\n"
                                                                        << readAll(host.log()) << readAll(viewer.log());
    const double moved = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    xdo(host.display, {"windowmap", pwin});
    EXPECT_TRUE(eventually([&] { return showsPattern(s); }, 3s, 50ms)) << probed(s);
    std::printf("%lld s cut: the picture moved %.2f s after the network came back\n",
                static_cast<long long>(len.count()), moved);
    EXPECT_EQ(rects(viewer.rectsFile()).count(ended), 0u);
    EXPECT_FALSE(hasLine(host.log(), "estado conexión = failed"));
    EXPECT_FALSE(hasLine(viewer.log(), "estado conexión = failed"));
  }

  // Ctrl and a button held in the viewer stay down on the host through a
  // pause of 6 s, and go up there once the host's connection is down
  // ("disconnected", some 3 to 6 s into the cut that follows, long before
  // "failed" ends the session).
  xdo(viewer.display, {"mousemove", std::to_string(cx + 40), std::to_string(cy + 30)});
  xdo(viewer.display, {"keydown", "Control_L"});
  xdo(viewer.display, {"mousedown", "1"});
  auto heldThere = [&] {
    const downNow d = downOn(host.display);
    return d.keys.count("Control_L") && d.button;
  };
  ASSERT_TRUE(eventually(heldThere, 5s, 20ms)) << downOn(host.display).text();
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(heldThere()) << "let go while held: " << downOn(host.display).text();

  // Long enough for "failed": the viewer is home with the session's end
  // within 5 s of the host's "failed" (or, when the viewer's came first and
  // it restarted ICE, once the host gave that restart its time).
  ASSERT_TRUE(cut(true));
  const auto cutAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return downOn(host.display).none(); }, 12s, 50ms)) << downOn(host.display).text();
  std::printf("long cut: Ctrl and the button went up on the host %.1f s into it\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - cutAt).count());
  EXPECT_TRUE(hasLine(host.log(), std::string("input remoto de ") + kViewerID +
                                      ": 1 teclas y 1 botones que seguían pulsados, soltados (conexión perdida)"))
      << readAll(host.log());
  const std::string hostFailed = std::string("rtc[") + kViewerID + "]: estado conexión = failed";
  const std::string viewerFailed = std::string("rtc[") + kHostID + "]: estado conexión = failed";
  ASSERT_TRUE(eventually([&] { return hasLine(host.log(), hostFailed) || hasLine(viewer.log(), viewerFailed); }, 60s,
                         50ms))
      << readAll(host.log()) << readAll(viewer.log());
  const auto failedAt = std::chrono::steady_clock::now();
  const bool hostFirst = hasLine(host.log(), hostFailed);
  bool toasted = false;
  EXPECT_TRUE(eventually(
      [&] {
        const auto r = rects(viewer.rectsFile());
        toasted = toasted || r.count(ended);
        return toasted && r.count("Conectar");
      },
      hostFirst ? 5s : 13s, 50ms))
      << "host first: " << hostFirst << "\n" << readAll(viewer.rectsFile()) << readAll(host.log()) << readAll(viewer.log());
  std::printf("long cut: \"failed\" %.1f s after the cut (%s first), viewer home %.1f s after it\n",
              std::chrono::duration<double>(failedAt - cutAt).count(), hostFirst ? "host" : "viewer",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - failedAt).count());
  EXPECT_TRUE(eventually([&] { return !showsPattern(s); }, 2s)) << "still showing the host's screen";
  EXPECT_TRUE(downOn(host.display).none()) << downOn(host.display).text();
  xdo(viewer.display, {"mouseup", "1"});
  xdo(viewer.display, {"keyup", "Control_L"});
  ASSERT_TRUE(cut(false));

  // A connection made by hand right after works.
  connectWithPassword(kPassword);
  EXPECT_TRUE(eventually([&] { return showsPattern(s); })) << probed(s) << readAll(viewer.log());
}

}  // namespace
}  // namespace talvo::app::assembly
