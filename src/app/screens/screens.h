// The application's screens besides the viewer: home with the sidebar,
// favourites, settings and first steps with the enrolment. Each is one
// widget tree built once; only the sessions box, the favourites list and the
// sidebar are rebuilt, by the game loop, when their dirty flags ask.
//
// Everything runs on the game loop's thread except the enrolment request
// (a task of its own, which hands its message line to the game loop) and
// `currentPassword` (called by the peer-link manager's tasks).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/screens/settings_form.h"
#include "base/tasks.h"
#include "ui/image.h"
#include "ui/input.h"
#include "ui/surface.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace talvo::app::screens {

// The components the screens call besides the application object. Empty
// ones are skipped, unless a default is named.
struct Services {
  // Peer-link manager.
  std::function<void(const std::string&)> setName;
  std::function<void(bool)> setForceRelay;
  std::function<void(const std::string& stun, const std::string& turn, const std::string& user,
                     const std::string& cred)>
      setLocalICEServers;
  std::function<void(const std::string& mime)> setVideoCodec;
  // Sharing engine.
  std::function<void(const std::string&)> shareSetCodec;
  std::function<void(bool)> shareSetChroma444;
  std::function<void(int)> shareSetHostPriorityMs;
  // The signalling client's reconnect.
  std::function<void(const std::string& url, const std::string& token, bool insecure)> reconnect;
  // Expels one controlling peer; default: the peer-link manager's Disconnect.
  std::function<void(const std::string& peer)> kick;
  // Expels every controlling peer; default: kick each.
  std::function<void()> kickAll;
  // The codec that will be used and whether the choice was usable; default codecs::Resolve.
  std::function<std::pair<std::string, bool>(const std::string&)> resolveCodec;
  // The window's vsync; default ui::SetVsync.
  std::function<void(bool)> setVsync;
  // "Buscar actualizaciones".
  std::function<void()> checkForUpdate;
  // The machine's host name; default gethostname.
  std::function<std::string()> hostname;
  // Clipboard text; default the window's clipboard.
  std::function<std::string()> clipboardText;
  std::function<void(const std::string&)> setClipboardText;
  // Certificates the enrolment trusts instead of the system's (PEM); tests only.
  std::string panelCA;
};

struct sidebarItem {
  ui::IconFunc icon;
  base::Rect rect;
  std::string tag;
  std::function<void()> action;
};

struct sidebar {
  std::vector<sidebarItem> items;
  // Places the items for a surface of height h.
  void layout(int h);
  void draw(ui::Surface& s, ui::Color bg, ui::Color fg, ui::Color accent, const std::string& active);
  // The index of the first item whose rectangle holds the point.
  std::optional<size_t> hitTest(int x, int y) const;
};

// The device's name when not blank, else the host name (empty when unknown).
std::string suggestName(const std::string& current, const std::function<std::string()>& hostname);

class Screens {
 public:
  Screens(core::App& app, ui::theme th, Services s = {});
  ~Screens();
  Screens(const Screens&) = delete;
  Screens& operator=(const Screens&) = delete;

  // Builds every screen and the sidebar and plugs them into the application's
  // hooks (hooks already set are called for the scenes not handled here).
  void install();

  std::shared_ptr<ui::Container> buildHome();
  std::shared_ptr<ui::Container> buildFavorites();
  std::shared_ptr<ui::Container> buildSettings();
  std::shared_ptr<ui::Container> buildEnroll();
  void buildSidebar();
  void rebuildSidebar();
  void rebuildSessions();
  void rebuildFavorites();
  void drawSidebar(ui::Surface& s);
  bool handleSidebarClick(int x, int y);

  std::string currentPassword();
  void regeneratePassword();

  std::string panelBase();
  bool saveIdentity();
  void doEnroll(const std::string& code);
  // Waits for a running enrolment request to finish (tests).
  void waitEnroll();
  void handleGlobalPaste(const ui::Input& in);

  void settingsSync();
  void saveSettings();
  void showTab(int i);

  // One tick of the screen's widgets (after the sidebar's click test), and
  // its drawing; the label texts of the tick.
  void updateScreen(int scene, const ui::Input& in);
  void drawScreen(int scene, ui::Surface& s);
  void refreshLabels(const core::App::Labels& l);

  // The widget tree of a scene, or null.
  ui::UI* screenUI(int scene);

  // ---- Widgets the tests and the labels reach -------------------------
  std::shared_ptr<ui::Text> nameLabel, idLabel, passLabel, statusLabel;
  std::shared_ptr<ui::TextInput> remoteIDIn, remotePassIn;
  std::shared_ptr<ui::Container> sessBox;
  std::shared_ptr<ui::TextInput> favEditID, favEditAlias, favSearchIn;
  std::shared_ptr<ui::Container> favBox;
  std::shared_ptr<ui::TextInput> enrollName, enrollPanel, enrollCode;
  std::shared_ptr<ui::Text> enrollNote, enrollMsg;
  std::vector<std::shared_ptr<ui::TextInput>> inputs;  // every text input, in order of making
  std::unique_ptr<sidebar> bar;
  SettingsForm form;  // the settings screen's toggles and cycles edit it in place

 private:
  struct settingsInputs;
  std::string enrollMessage(const std::string& text);
  void setEnrollMsg(std::string text);
  void toast(core::ToastKind k, const std::string& text);
  void formToInputs();
  void inputsToForm();

  core::App& app_;
  ui::theme th_;
  Services svc_;
  std::unique_ptr<ui::UI> home_, fav_, settings_, enroll_;
  std::shared_ptr<ui::Container> tabArea_;
  std::vector<std::shared_ptr<ui::Container>> tabs_;
  std::vector<std::shared_ptr<ui::Button>> tabButtons_;  // the open one in the accent colour
  std::unique_ptr<settingsInputs> si_;
  std::optional<std::string> favSig_;  // what the favourites rows show

  std::mutex msgMu_;
  std::optional<std::string> pendingMsg_;  // [msgMu] the message line for the next tick
  base::TaskSet enrollTasks_;  // requests, each joined once it has ended
};

}  // namespace talvo::app::screens
