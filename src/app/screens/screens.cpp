/*
 * Builds the app's home, favourites, settings and first-steps screens plus the sidebar that
 * switches between them, and ties them to core::App. install() makes the widget trees first and
 * then sets the hooks through which the app updates, draws and refreshes them. State shared with
 * other threads lives in the app behind app_.mu_: methods copy what they need under the lock and
 * work on widgets after releasing it. Settings travel from the config to form and the inputs, and
 * back again on save. Activation runs as a background task whose messages reach the screen through
 * pendingMsg_, and the destructor waits for it.
 */
#include "app/screens/screens.h"

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cwctype>
#include <locale>

#include "app/core/text.h"
#include "app/screens/enroll.h"
#include "app/viewer/scene.h"
#include "base/format.h"
#include "base/log.h"
#include "codecs/factory.h"
#include "config/config.h"
#include "icons/icons.h"
#include "ui/game.h"

namespace talvo::app::screens {

using core::kFavorites;
using core::kFirstSteps;
using core::kHome;
using core::kSettings;
using core::ToastKind;
using core::trimSpace;

namespace {

// Serves as the default for svc_.hostname. A failed system call gives an empty string, which
// suggestName passes on as an empty suggestion.
std::string machineName() {
#ifdef _WIN32
  wchar_t buf[256] = {0};
  // The count goes in as the room available and comes back as the length without the terminator,
  // so the conversions below take exactly n characters and no zero ends up in the result.
  DWORD n = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  // The first call has no output buffer and only returns the size in UTF-8 bytes, which can be
  // larger than n: "ñ" is one wide character but two bytes. The second call fills a string of that
  // size.
  const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(len, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
#else
  char buf[256] = {0};
  // One byte less than the buffer is offered, so the zero in the last place ends the string even
  // when a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
#endif
}

// Decodes UTF-8 (invalid bytes pass as themselves), lower-cases every code
// point and encodes again.
std::string lowerUnicode(std::string_view s) {
#ifndef _WIN32
  // Looked up once and kept. The locale is static too, because the facet's address is good only
  // while a locale holding it lives. If the system lacks C.UTF-8 the constructor throws, ct is
  // null, and only ASCII letters are lower-cased.
  static const std::ctype<wchar_t>* ct = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
#endif
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4. A
    // stray continuation byte gets 0 and is copied as it is. "É" is C3 89, and C3 >> 5 is 6, so
    // its length is 2.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = 0;
    // The length is checked against the end of the text before the continuation bytes are read, so
    // a sequence cut short at the end is treated as invalid instead of being read past the view.
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    if (ok) {
      // Strips the length marker from the lead byte; each continuation byte then adds six bits.
      // For C3 89 this starts at 3 and becomes (3 << 6) | 9 = 0xC9.
      cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((cc >> 6) != 2) ok = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (!ok) {
      // Only one byte is skipped, not the whole supposed sequence, so a valid character that
      // starts right after a bad lead byte is still decoded.
      out += s[i];
      ++i;
      continue;
    }
    i += static_cast<size_t>(len);
    if (cp < 0x80) cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
#ifdef _WIN32
    // The C library of Windows has no UTF-8 locale: the system lower-cases
    // one character of the basic plane given as the pointer's value.
    else if (cp < 0x10000)
      cp = static_cast<char32_t>(reinterpret_cast<uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(cp)))));
#else
    else if (ct) cp = static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(cp)));
#endif
    // The length is chosen anew from the lowered code point, since lower-casing may move it to
    // another range. In the example 0xC9 became 0xE9, which is written as C3 A9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The column is already attached to root on return, so callers only add children to it. Aligning
// to the start on both axes keeps it at the top left instead of stretching it.
std::shared_ptr<ui::Container> mainColumn(ui::Container& root) {
  auto c = std::make_shared<ui::Container>(ui::RowLayout{true, ui::sc(16), ui::Insets::All(ui::sc(28))});
  c->SetLayoutData({.h = ui::Align::Start, .v = ui::Align::Start});
  root.AddChild(c);
  return c;
}

// The inset of sc(60) keeps the content clear of the sidebar. The same width is written in
// sidebar::layout, sidebar::draw and Screens::handleSidebarClick, so all of them must change
// together.
std::shared_ptr<ui::Container> screenRoot(const ui::theme& th) {
  return std::make_shared<ui::Container>(ui::AnchorLayout{ui::Insets{0, ui::sc(60), 0, 0}}, th.bg);
}

}  // namespace

// A name made only of spaces counts as missing, while any other name comes back untouched, outer
// spaces included. With current "  " and a hostname of "pc-1" the result is "pc-1"; without a
// hostname function it is empty.
std::string suggestName(const std::string& current, const std::function<std::string()>& hostname) {
  if (!trimSpace(current).empty()) return current;
  return hostname ? hostname() : std::string();
}

// ---- Sidebar ----------------------------------------------------------------

void sidebar::layout(int h) {
  // Items are squares as wide as the bar, stacked from sc(70) down. Where sc leaves numbers
  // unchanged, the first three tops are 70, 130 and 190.
  const int w = ui::sc(60);
  for (size_t i = 0; i < items.size(); ++i) {
    const int top = ui::sc(70) + static_cast<int>(i) * w;
    items[i].rect = base::Rect{{0, top}, {w, top + w}};
  }
  // The last item leaves the stack and sits at the bottom edge: with h = 720 and w = 60 it spans
  // 660 to 720. The order in which rebuildSidebar adds items therefore decides which one goes
  // there.
  if (!items.empty()) items.back().rect = base::Rect{{0, h - w}, {w, h}};
}

// Positions are worked out again on each draw from the surface's height, so hitTest answers for
// the bar as it was last drawn. Items that have just been replaced get their place at the next
// draw.
void sidebar::draw(ui::Surface& s, ui::Color bg, ui::Color fg, ui::Color accent, const std::string& active) {
  const int w = ui::sc(60), icon = ui::sc(28);
  s.FillRect(0, 0, static_cast<float>(w), static_cast<float>(s.Height()), bg, false);
  layout(s.Height());
  for (const auto& it : items) {
    ui::Color c = fg;
    // An empty tag means that no item is marked, even if an item's own tag were empty.
    if (!active.empty() && it.tag == active) {
      s.FillRect(0, static_cast<float>(it.rect.min.y), static_cast<float>(ui::sc(3)),
                 static_cast<float>(it.rect.Dy()), accent, false);
      c = accent;
    }
    // An item without an icon still keeps its slot and its click area; only the picture is left
    // out.
    if (!it.icon) continue;
    ui::Image img = it.icon(icon, c);
    // Centres the icon in its square: with a width of 60 and an icon of 28 the margin is 16 on
    // each side.
    s.DrawImage(img, static_cast<float>(it.rect.min.x + (w - icon) / 2), static_cast<float>(it.rect.min.y + (w - icon) / 2));
  }
}

std::optional<size_t> sidebar::hitTest(int x, int y) const {
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& r = items[i].rect;
    // The upper bounds are exclusive, so a point on the border of two stacked items belongs to the
    // lower one only: with tops at 70 and 130, y = 130 hits the second.
    if (x >= r.min.x && x < r.max.x && y >= r.min.y && y < r.max.y) return i;
  }
  return std::nullopt;
}

// ---- Screens ----------------------------------------------------------------

struct Screens::settingsInputs {
  // Holds only the text inputs, whose contents inputsToForm must copy into form. Toggles and
  // cycles have no entry because they are given pointers to members of form when they are built.
  std::shared_ptr<ui::TextInput> name, server_url, panel_url, token, stun, turn, turn_user, turn_cred, fps,
      bitrate, maxwidth, cpuused, display, sharpen, unattended, inactivity, priority;
};

// Fills in the services that have a local default, so the code may call those without a test. The
// others, such as setName or reconnect, can stay empty and are checked before each call.
Screens::Screens(core::App& app, ui::theme th, Services s) : app_(app), th_(std::move(th)), svc_(std::move(s)) {
  if (!svc_.kick) svc_.kick = [this](const std::string& p) {
    if (app_.lnk_) app_.lnk_->Disconnect(p);
  };
  if (!svc_.kickAll) svc_.kickAll = [this] {
    // The peers are copied under the lock and disconnected after it is released, so that kick runs
    // without app_.mu_ held and changes to incoming_ cannot disturb the loop. It goes through
    // svc_.kick, so a kick supplied by the caller is used here too.
    std::vector<std::string> peers;
    {
      std::lock_guard lock(app_.mu_);
      peers.assign(app_.incoming_.begin(), app_.incoming_.end());
    }
    for (const auto& p : peers) svc_.kick(p);
  };
  if (!svc_.resolveCodec) svc_.resolveCodec = [](const std::string& c) {
    auto r = codecs::Resolve(c);
    return std::pair{r.name, r.ok};
  };
  if (!svc_.setVsync) svc_.setVsync = [](bool on) { ui::SetVsync(on); };
  if (!svc_.hostname) svc_.hostname = machineName;
  if (!svc_.clipboardText) svc_.clipboardText = [] { return ui::ClipboardText(); };
  if (!svc_.setClipboardText) svc_.setClipboardText = [](const std::string& t) { ui::SetClipboardText(t); };
  // Collects the text inputs that handleGlobalPaste searches for the focused one. It has to be in
  // place before install() builds the screens, or their inputs would not be in the list.
  th_.register_ = [this](const std::shared_ptr<ui::TextInput>& in) { inputs.push_back(in); };
}

// Enrollment tasks capture this and use app_ and svc_, so they must finish before the members go
// away. Destruction can therefore wait for a panel request still under way.
Screens::~Screens() { waitEnroll(); }

void Screens::toast(ToastKind k, const std::string& text) {
  if (app_.toasts_) app_.toasts_->Push(k, text);
}

// The trees come before the hooks, so a hook never finds a screen that has not been built. Hooks
// that keep prev extend what was installed earlier; the rest replace it.
void Screens::install() {
  ui::SetKitPaste(false);  // Ctrl+V is served for every input by handleGlobalPaste
  home_ = std::make_unique<ui::UI>(buildHome());
  fav_ = std::make_unique<ui::UI>(buildFavorites());
  settings_ = std::make_unique<ui::UI>(buildSettings());
  enroll_ = std::make_unique<ui::UI>(buildEnroll());
  buildSidebar();

  auto& h = app_.hooks;
  // prev copies the old hook before the assignment takes effect. Capturing h by reference instead
  // would make the new hook call itself without end.
  h.refreshLabels = [this, prev = h.refreshLabels](const core::App::Labels& l) {
    refreshLabels(l);
    if (prev) prev(l);
  };
  h.rebuildFavorites = [this] { rebuildFavorites(); };
  h.rebuildSessions = [this] { rebuildSessions(); };
  h.rebuildSidebar = [this] { rebuildSidebar(); };
  h.pasteShortcut = [this] {
    if (app_.uiInput_) handleGlobalPaste(*app_.uiInput_);
  };
  h.settingsSync = [this] { settingsSync(); };
  h.updateScreen = [this, prev = h.updateScreen](int scene, const viewer::TickInput& in) {
    // A scene that has a tree here is handled here alone; prev gets only the scenes for which
    // screenUI returns null.
    if (screenUI(scene)) {
      if (app_.uiInput_) updateScreen(scene, *app_.uiInput_);
    } else if (prev) {
      prev(scene, in);
    }
  };
  h.drawScreen = [this, prev = h.drawScreen](int scene, ui::Surface& s) {
    if (screenUI(scene)) drawScreen(scene, s);
    else if (prev) prev(scene, s);
  };
  h.drawSidebar = [this](ui::Surface& s) { drawSidebar(s); };
}

// The returned pointer stays owned by this object. Null is a normal answer meaning that the scene
// is drawn elsewhere, and the update and draw hooks rely on it to choose their path.
ui::UI* Screens::screenUI(int scene) {
  switch (scene) {
    case kHome: return home_.get();
    case kFavorites: return fav_.get();
    case kSettings: return settings_.get();
    case kFirstSteps: return enroll_.get();
    default: return nullptr;
  }
}

void Screens::updateScreen(int scene, const ui::Input& in) {
  ui::UI* u = screenUI(scene);
  if (!u) return;
  if (in.Pressed(ui::MouseButton::Left)) {
    const auto p = in.Cursor();
    // The sidebar gets the click first. When it takes it, the screen skips this update, so the
    // same press cannot also reach a widget of a scene the action has just left.
    if (handleSidebarClick(p.x, p.y)) return;
  }
  u->Update(in);
}

void Screens::drawScreen(int scene, ui::Surface& s) {
  if (ui::UI* u = screenUI(scene)) {
    u->Draw(s);
    ui::ReportRects(*u->Root());
  }
}

// Copies the app's current texts into the labels and then delivers a waiting enrollment message.
// Each label is tested because its screen may not have been built.
void Screens::refreshLabels(const core::App::Labels& l) {
  if (idLabel) idLabel->SetText(l.id);
  if (nameLabel) nameLabel->SetText(l.name);
  if (passLabel) passLabel->SetText(l.pass);
  if (statusLabel) statusLabel->SetText(l.status);
  if (enrollNote) {
    // Once activated the note takes no line of the card.
    enrollNote->SetText(l.activeMsg);
    enrollNote->SetHidden(l.activeMsg.empty());
  }
  std::optional<std::string> msg;
  {
    std::lock_guard lock(msgMu_);
    // Taking the message out means it is shown once. If it stayed, each refresh would overwrite
    // the texts that saveIdentity and doEnroll write to the same label.
    msg = std::exchange(pendingMsg_, std::nullopt);
  }
  if (msg && enrollMsg) enrollMsg->SetText(*msg);
}

// Lets the enrollment task report without touching a widget: the text waits here until
// refreshLabels picks it up, and the redraw request wakes the window. A second message before that
// replaces the first.
void Screens::setEnrollMsg(std::string text) {
  {
    std::lock_guard lock(msgMu_);
    pendingMsg_ = std::move(text);
  }
  ui::RequestRedraw();
}

// ---- Sidebar of the application -------------------------------------------

void Screens::buildSidebar() {
  bar = std::make_unique<sidebar>();
  rebuildSidebar();
}

// Chooses the items from the activation and registration state. Not activated: enroll and
// settings. Activated but not registered: home, fav, enroll and settings. Activated and
// registered: enroll drops out.
void Screens::rebuildSidebar() {
  if (!bar) return;
  const bool act = app_.activated();
  const bool reg = app_.registered_.load();
  std::vector<sidebarItem> items;
  if (act) {
    items.push_back({icons::Home, {}, "home", [this] {
                       std::lock_guard lock(app_.mu_);
                       app_.scene_ = kHome;
                     }});
    items.push_back({icons::Star, {}, "fav", [this] {
                       {
                         // The lock covers only the scene change and is released before the input
                         // is focused. Since the actions take app_.mu_ themselves, they must not
                         // be called by code that holds it.
                         std::lock_guard lock(app_.mu_);
                         app_.scene_ = kFavorites;
                       }
                       if (favSearchIn) favSearchIn->Focus(true);
                     }});
  }
  if (!act || !reg) {
    items.push_back({icons::Plus, {}, "enroll", [this] {
                       std::string name;
                       {
                         std::lock_guard lock(app_.mu_);
                         app_.scene_ = kFirstSteps;
                         name = app_.cfg_.name;
                       }
                       // Puts the cursor on the first thing still missing: the name if the config
                       // has none, otherwise the activation code.
                       if (trimSpace(name).empty() && enrollName) enrollName->Focus(true);
                       else if (enrollCode) enrollCode->Focus(true);
                     }});
  }
  // Must stay the last item added, because sidebar::layout pins the last one to the bottom of the
  // bar.
  items.push_back({icons::Settings, {}, "settings", [this] { app_.showSettings(); }});
  bar->items = std::move(items);
}

void Screens::drawSidebar(ui::Surface& s) {
  if (!bar) return;
  int scene;
  {
    std::lock_guard lock(app_.mu_);
    scene = app_.scene_;
  }
  std::string active;
  switch (scene) {
    // The viewer and the confirmation have no item of their own and are shown as part of home. A
    // scene not listed leaves the tag empty, and nothing is marked.
    case kHome:
    case core::kViewer:
    case core::kConfirm: active = "home"; break;
    case kSettings: active = "settings"; break;
    case kFavorites: active = "fav"; break;
    case kFirstSteps: active = "enroll"; break;
    default: break;
  }
  bar->draw(s, th_.sideBg, th_.sideFg, th_.accent, active);
}

bool Screens::handleSidebarClick(int x, int y) {
  if (!bar || x > ui::sc(60)) return false;
  const auto i = bar->hitTest(x, y);
  // A press on the bar's empty space is not taken, so updateScreen passes it on to the screen as
  // usual.
  if (!i) return false;
  if (auto action = bar->items[*i].action) action();  // a copy: the action may rebuild the bar
  return true;
}

// ---- Password ---------------------------------------------------------------

std::string Screens::currentPassword() {
  std::lock_guard lock(app_.mu_);
  return app_.password_;
}

void Screens::regeneratePassword() {
  // Generated into a local first, so the lock is held only for the swap and a bad result cannot
  // replace the current password.
  std::string fresh = config::NewOTP();
  if (fresh.size() != 6) return;  // the generator failed: the password in force stays
  std::lock_guard lock(app_.mu_);
  app_.password_ = std::move(fresh);
}

// ---- Home -------------------------------------------------------------------

std::shared_ptr<ui::Container> Screens::buildHome() {
  auto root = screenRoot(th_);
  auto col = mainColumn(*root);
  col->AddChild(th_.text("Talvo", th_.big, th_.accent));
  bool insecure;
  {
    std::lock_guard lock(app_.mu_);
    insecure = app_.cfg_.insecure;
  }
  if (insecure)
    col->AddChild(th_.text("⚠ TLS inseguro: certificado sin verificar (MITM posible). Desactiva 'TLS inseguro' en Ajustes.",
                           th_.bold, th_.warn));

  auto me = th_.card("ESTE EQUIPO");
  nameLabel = th_.text("", th_.bold, th_.white);
  idLabel = th_.text("", th_.mono, th_.accent);
  passLabel = th_.text("", th_.mono, th_.white);
  me->AddChild(nameLabel);
  me->AddChild(th_.row(10, {th_.text("ID:", th_.bold, th_.dim), idLabel, th_.buttonSecondary("Copiar", [this] {
                              std::string id;
                              {
                                std::lock_guard lock(app_.mu_);
                                id = app_.selfID_;
                              }
                              svc_.setClipboardText(id);
                              toast(ToastKind::Info, "ID copiado al portapapeles");
                            })}));
  me->AddChild(th_.row(10, {th_.text("Contraseña:", th_.bold, th_.dim), passLabel,
                            th_.buttonSecondary("Nueva", [this] { regeneratePassword(); })}));
  col->AddChild(me);

  auto remote = th_.card("EQUIPO REMOTO");
  remoteIDIn = th_.input("ID del equipo remoto", 220, false, nullptr);
  // The password input's handler and the button start the same connection. The ID is read when the
  // handler runs, not now, so it is the text typed by then.
  remotePassIn = th_.input("Contraseña (opcional)", 200, true, [this](const std::string& pass) {
    app_.startControl(remoteIDIn->GetText(), pass);
  });
  remote->AddChild(th_.row(10, {remoteIDIn, remotePassIn, th_.button("Conectar", [this] {
                                  app_.startControl(remoteIDIn->GetText(), remotePassIn->GetText());
                                })}));
  remote->AddChild(th_.text("Sin contraseña, el otro equipo deberá aceptar la conexión.", th_.small, th_.dim));
  col->AddChild(remote);

  sessBox = th_.col(6, {});
  col->AddChild(sessBox);

  // A column of one line: the line is cut to the bar's width.
  auto status = std::make_shared<ui::Container>(ui::RowLayout{true, 0, ui::Insets::All(ui::sc(8))}, th_.barBg);
  status->SetLayoutData({.h = ui::Align::Start, .v = ui::Align::End, .stretch_h = true});
  statusLabel = th_.text("", th_.small, th_.dim);
  status->AddChild(statusLabel);
  root->AddChild(status);

  std::lock_guard lock(app_.mu_);
  // The new session box is empty, and the favourites list is marked along with it: the flags,
  // guarded by app_.mu_, say that both need a rebuild.
  app_.favDirty_ = true;
  app_.sessDirty_ = true;
  return root;
}

// Takes a snapshot under the lock and builds the rows from it afterwards. The box is emptied
// first, so it can be called any number of times without doubling rows.
void Screens::rebuildSessions() {
  if (!sessBox) return;
  sessBox->RemoveChildren();
  std::string view;
  std::vector<std::string> in;
  {
    std::lock_guard lock(app_.mu_);
    view = app_.viewPeer_;
    in.assign(app_.incoming_.begin(), app_.incoming_.end());
  }
  // A fixed order keeps each peer's row and its close button from depending on how incoming_
  // happens to store them.
  std::sort(in.begin(), in.end());
  if (view.empty() && in.empty()) {
    sessBox->AddChild(th_.text("Sin sesiones activas.", th_.small, th_.dim));
    return;
  }
  // A peer's label gives way, cut with "…", so that its button stays in the box.
  auto label = [this](const std::string& peer) {
    auto t = th_.text(app_.peerLabel(peer), th_.face, th_.white);
    t->SetLayoutData({.shrink = true});
    return t;
  };
  if (!view.empty()) sessBox->AddChild(th_.row(8, {th_.text("Controlando a", th_.bold, th_.dim), label(view)}));
  for (const auto& p : in) {
    // The peer's ID is captured by value, since the list it comes from is gone by the time the
    // button is pressed.
    auto kick = th_.iconButton(icons::Close, [this, p] { svc_.kick(p); });
    kick->SetName("kick:" + p);
    sessBox->AddChild(th_.row(8, {th_.text("Te controla", th_.bold, th_.dim), label(p), kick}));
  }
  // With a single incoming peer its own close button is enough, so the button for all appears from
  // two up.
  if (in.size() >= 2) sessBox->AddChild(th_.buttonSecondary("Desconectar a todos", [this] { svc_.kickAll(); }));
}

// ---- Favourites -------------------------------------------------------------

std::shared_ptr<ui::Container> Screens::buildFavorites() {
  auto root = screenRoot(th_);
  auto col = mainColumn(*root);
  col->AddChild(th_.text("FAVORITOS", th_.big, th_.accent));
  auto edit = th_.card("AÑADIR / EDITAR");
  favEditID = th_.input("ID del equipo", 200, false, nullptr);
  favEditAlias = th_.input("Apodo (opcional)", 200, false, nullptr);
  edit->AddChild(th_.row(10, {favEditID, favEditAlias, th_.button("Guardar", [this] {
                                app_.addFavorite(favEditID->GetText(), favEditAlias->GetText());
                                favEditID->SetText("");
                                favEditAlias->SetText("");
                              })}));
  col->AddChild(edit);
  auto mine = th_.card("MIS FAVORITOS");
  // Only stores the filter and marks the list. The rows are redone later by rebuildFavorites,
  // which reads the filter back under the same lock.
  favSearchIn = th_.input("Buscar favorito...", 260, false, [this](const std::string& text) {
    std::lock_guard lock(app_.mu_);
    app_.favFilter_ = text;
    app_.favDirty_ = true;
  });
  mine->AddChild(favSearchIn);
  favBox = th_.col(6, {});
  mine->AddChild(favBox);
  col->AddChild(mine);
  std::lock_guard lock(app_.mu_);
  app_.favDirty_ = true;
  return root;
}

void Screens::rebuildFavorites() {
  if (!favBox) return;
  std::vector<config::Favorite> favs;
  std::set<std::string> online;
  std::string filter;
  {
    std::lock_guard lock(app_.mu_);
    favs = app_.cfg_.favorites;
    online = app_.online_;
    filter = app_.favFilter_;
  }
  // A rebuild replaces the rows' buttons, which loses a click pressed before
  // it and released after: rows that would look the same are kept.
  std::string sig = filter + '\0';
  // The zero bytes keep neighbouring fields apart: without them ID "ab" with alias "c" and ID "a"
  // with alias "bc" would give the same text. Only favourites are looked up in online, so other
  // peers coming and going cause no rebuild.
  for (const auto& f : favs) sig += f.id + '\0' + f.alias + '\0' + (online.contains(f.id) ? '1' : '0');
  // An unset signature means nothing was ever built, so the first call goes through even when the
  // list is empty and the hint text has to be shown.
  if (favSig_ && *favSig_ == sig) return;
  favSig_ = sig;
  favBox->RemoveChildren();
  if (favs.empty()) {
    favBox->AddChild(th_.text("Sin favoritos. Escribe un ID y pulsa «Guardar».", th_.small, th_.dim));
    return;
  }
  const std::string needle = lowerUnicode(filter);
  for (const auto& f : favs) {
    // Alias and ID are searched as one text joined by a space, without regard to case. For alias
    // "Ático" and ID "42", the filters "ÁTICO", "42" and "o 4" all match, given a lower-casing
    // that covers accents.
    if (!filter.empty() && lowerUnicode(f.alias + " " + f.id).find(needle) == std::string::npos) continue;
    const ui::Color dot = online.contains(f.id) ? th_.online : th_.offline;
    const std::string shown = f.alias.empty() ? f.id : f.alias + "  ·  " + f.id;
    auto dotText = th_.text("●", th_.bold, dot);
    dotText->SetName("dot:" + f.id);
    // f is captured by value because favs ends with this call. The empty password means the other
    // side has to accept the connection, as the note on the home screen says.
    auto connect = th_.button("Conectar", [this, f] { app_.startControl(f.id, ""); });
    connect->SetName("connect:" + f.id);
    // Only copies the entry into the inputs above the list; nothing is stored until "Guardar" is
    // pressed there.
    auto editB = th_.buttonSecondary("Editar", [this, f] {
      favEditID->SetText(f.id);
      favEditAlias->SetText(f.alias);
    });
    editB->SetName("edit:" + f.id);
    auto del = th_.iconButton(icons::Trash, [this, f] { app_.removeFavorite(f.id); });
    del->SetName("delete:" + f.id);
    // The name gives way, cut with "…", so that the buttons stay in the card.
    auto name = th_.text(shown, th_.face, th_.white);
    name->SetLayoutData({.shrink = true});
    favBox->AddChild(th_.row(8, {dotText, name, connect, editB, del}));
  }
}

// ---- Settings ---------------------------------------------------------------

std::shared_ptr<ui::Container> Screens::buildSettings() {
  config::Config c;
  {
    std::lock_guard lock(app_.mu_);
    c = app_.cfg_;
  }
  // form is filled before any widget exists, because the inputs take their first text from it and
  // the toggles and cycles keep pointers into it. It must stay at the same address as long as they
  // live.
  form = FormFromConfig(c);
  si_ = std::make_unique<settingsInputs>();
  auto root = screenRoot(th_);
  auto panel = std::make_shared<ui::Container>(ui::RowLayout{true, ui::sc(10), ui::Insets::All(ui::sc(24))}, th_.panelBg);
  panel->SetLayoutData({.stretch_h = true, .stretch_v = true});
  root->AddChild(panel);
  panel->AddChild(th_.row(10, {th_.text("AJUSTES", th_.bold, th_.white),
                               th_.text(std::string("v") + core::kVersion, th_.small, th_.dim),
                               th_.buttonSecondaryCompact("Buscar actualizaciones", [this] {
                                 if (svc_.checkForUpdate) svc_.checkForUpdate();
                               })}));
  static const std::array<const char*, 6> names{"Servidor", "Red", "Vídeo", "Seguridad", "Apariencia", "Avanzado"};
  auto tabBar = std::make_shared<ui::Container>(ui::RowLayout{false, ui::sc(8), {}});
  tabButtons_.clear();
  for (int i = 0; i < 6; ++i) {
    // tabButtons_ and tabs_ share one index, which showTab uses for both, so a new tab needs its
    // name, its button and its container at the same position.
    tabButtons_.push_back(th_.buttonTabCompact(names[static_cast<size_t>(i)], [this, i] { showTab(i); }));
    tabBar->AddChild(tabButtons_.back());
  }
  panel->AddChild(tabBar);
  tabArea_ = std::make_shared<ui::Container>(ui::AnchorLayout{});
  tabArea_->SetMinSize(0, ui::sc(300));
  panel->AddChild(tabArea_);
  panel->AddChild(th_.row(12, {th_.buttonCompact("Guardar", [this] { saveSettings(); }),
                               th_.buttonSecondaryCompact("Cancelar", [this] { app_.closeSettings(); })}));

  tabs_.clear();
  for (int i = 0; i < 6; ++i) {
    // Tabs stack their contents vertically except number 2, which sets its two columns side by
    // side with a wider gap of 24.
    auto t = std::make_shared<ui::Container>(ui::RowLayout{i != 2, ui::sc(i == 2 ? 24 : 6), ui::Insets::All(ui::sc(6))});
    t->SetLayoutData({.h = ui::Align::Start, .v = ui::Align::Start});
    tabs_.push_back(t);
  }
  // The video tab's thirteen settings in one column would push "Guardar"
  // below a window of the default size: they stand in two, the numbers
  // first, read down the first column and then the second.
  auto vidNumbers = std::make_shared<ui::Container>(ui::RowLayout{true, ui::sc(6), {}});
  auto vidChoices = std::make_shared<ui::Container>(ui::RowLayout{true, ui::sc(6), {}});
  tabs_[2]->AddChild(vidNumbers);
  tabs_[2]->AddChild(vidChoices);
  // Adds a small caption with its input below it, sets the starting text and returns the input so
  // that it can be kept in si_. A field not kept there would never be read back on save.
  auto addField = [this](ui::Container& tab, const std::string& label, const std::string& initial, int width,
                         bool masked) {
    auto in = th_.inputCompact(label, width, masked);
    in->SetText(initial);
    tab.AddChild(th_.col(1, {th_.text(label, th_.small, th_.dim), in}));
    return in;
  };
  auto& S = *si_;
  auto& srv = *tabs_[0];
  S.name = addField(srv, "Tu nombre", form.name, 280, false);
  S.server_url = addField(srv, "URL servidor", form.server_url, 280, false);
  S.panel_url = addField(srv, "URL panel (alta por código)", form.panel_url, 280, false);
  S.token = addField(srv, "Token", form.token, 280, true);
  srv.AddChild(th_.toggleCompact("TLS inseguro", &form.insecure));
  srv.AddChild(th_.toggleCompact("Forzar relay", &form.relay));
  auto& net = *tabs_[1];
  S.stun = addField(net, "STUN", form.stun, 260, false);
  S.turn = addField(net, "TURN", form.turn, 260, false);
  S.turn_user = addField(net, "Usuario TURN", form.turn_user, 260, false);
  S.turn_cred = addField(net, "Credencial TURN", form.turn_cred, 260, true);
  auto& vidN = *vidNumbers;
  S.fps = addField(vidN, "FPS", form.fps, 120, false);
  S.bitrate = addField(vidN, "Bitrate (kbps, 0=auto)", form.bitrate, 120, false);
  S.maxwidth = addField(vidN, "Ancho máx (0=nativo)", form.maxwidth, 120, false);
  S.cpuused = addField(vidN, "VP9 cpu-used (5-9)", form.cpuused, 120, false);
  S.display = addField(vidN, "Pantalla a compartir (0..)", form.display, 120, false);
  auto& vid = *vidChoices;
  vid.AddChild(th_.cycleCompact("Códec de vídeo", {kCodecNames[0], kCodecNames[1]}, &form.codec));
  std::vector<std::string> qnames;
  for (const auto& q : viewer::qualityCaps) qnames.emplace_back(q.name);
  vid.AddChild(th_.cycleCompact("Calidad por defecto", qnames, &form.quality));
  S.sharpen = addField(vid, "Realce nitidez 1-100 (-1=off)", form.sharpen, 120, false);
  vid.AddChild(th_.toggleCompact("VP9 4:4:4 (color más nítido)", &form.chroma444));
  vid.AddChild(th_.toggleCompact("Vsync (off = menos latencia)", &form.vsync));
  vid.AddChild(th_.toggleCompact("HiDPI (píxel exacto; requiere reiniciar)", &form.hidpi));
  auto& sec = *tabs_[3];
  S.unattended = addField(sec, "Contraseña desatendida", form.unattended_password, 220, true);
  sec.AddChild(th_.toggleCompact("Auto-reconectar", &form.auto_reconnect));
  S.inactivity = addField(sec, "Timeout inactividad (min, 0=off)", form.inactivity_timeout, 120, false);
  S.priority = addField(sec, "Prioridad de host (ms, 0=off)", form.host_priority_ms, 120, false);
  tabs_[4]->AddChild(th_.toggleCompact("Modo oscuro", &form.dark_mode));
  tabs_[5]->AddChild(th_.toggleCompact("Consola de log al arrancar", &form.console));
  tabs_[5]->AddChild(th_.text("(la consola se aplica al reiniciar la app)", th_.small, th_.dim));
  // Comes last because showTab needs the area, the buttons and the tab containers to be filled.
  showTab(0);
  return root;
}

// Swaps the single child of the tab area. Hidden tabs are still owned by tabs_, so what was typed
// in them survives the switch and is saved as well. An index outside the list changes nothing.
void Screens::showTab(int i) {
  if (!tabArea_ || i < 0 || i >= static_cast<int>(tabs_.size())) return;
  tabArea_->RemoveChildren();
  tabArea_->AddChild(tabs_[static_cast<size_t>(i)]);
  for (size_t k = 0; k < tabButtons_.size(); ++k)
    tabButtons_[k]->SetImage(static_cast<int>(k) == i ? th_.btnImg : th_.btnTabImg);
}

// Refreshes just the fields that saveIdentity and doEnroll can change from outside the settings
// screen. The other inputs keep what they show.
void Screens::settingsSync() {
  if (!si_) return;
  std::string name, panel, server, token, stun, turn;
  {
    std::lock_guard lock(app_.mu_);
    name = app_.cfg_.name;
    panel = app_.cfg_.panel_url;
    server = app_.cfg_.server_url;
    token = app_.cfg_.token;
    stun = app_.cfg_.stun;
    turn = app_.cfg_.turn;
  }
  si_->name->SetText(name);
  si_->panel_url->SetText(panel);
  si_->server_url->SetText(server);
  si_->token->SetText(token);
  si_->stun->SetText(stun);
  si_->turn->SetText(turn);
}

// Needs si_ to exist, which saveSettings checks. Toggles and cycles are missing here because form
// already has their values. Numbers stay as text until ConfigFromForm reads them.
void Screens::inputsToForm() {
  auto& S = *si_;
  form.name = S.name->GetText();
  form.server_url = S.server_url->GetText();
  form.panel_url = S.panel_url->GetText();
  form.token = S.token->GetText();
  form.stun = S.stun->GetText();
  form.turn = S.turn->GetText();
  form.turn_user = S.turn_user->GetText();
  form.turn_cred = S.turn_cred->GetText();
  form.fps = S.fps->GetText();
  form.bitrate = S.bitrate->GetText();
  form.maxwidth = S.maxwidth->GetText();
  form.cpuused = S.cpuused->GetText();
  form.display = S.display->GetText();
  form.sharpen = S.sharpen->GetText();
  form.unattended_password = S.unattended->GetText();
  form.inactivity_timeout = S.inactivity->GetText();
  form.host_priority_ms = S.priority->GetText();
}

void Screens::saveSettings() {
  if (!si_) return;
  inputsToForm();
  config::Config next;
  {
    std::lock_guard lock(app_.mu_);
    // Starts from the live config rather than the copy taken when the screen was built, so later
    // changes made elsewhere are part of the base.
    next = ConfigFromForm(app_.cfg_, form);
  }
  auto [codecName, usable] = svc_.resolveCodec(next.codec);
  if (!usable) {
    toast(ToastKind::Warning, "H.264 no disponible en este equipo: se usará VP9");
    // An unusable codec does not stop the save: VP9 is stored in its place, and the calls below
    // that set the codec get that value too.
    codecName = "vp9";
  }
  next.codec = codecName;
  // The file is written before anything else changes. On failure the config in memory, the
  // password and the services stay as they were, and the settings screen remains open.
  if (auto st = app_.saveConfig(next); !st) {
    app_.setStatus("error guardando ajustes: %v", st.error());
    return;
  }
  base::LogLine("ajustes guardados en config.json");
  {
    std::lock_guard lock(app_.mu_);
    app_.cfg_ = next;
    // An unattended password takes effect at once. With the field empty, the password now in force
    // stays instead of being cleared.
    if (!next.unattended_password.empty()) app_.password_ = next.unattended_password;
  }
  if (svc_.setName) svc_.setName(next.name);
  app_.sidebarDirty_ = true;
  if (svc_.setForceRelay) svc_.setForceRelay(next.relay);
  if (svc_.setLocalICEServers) svc_.setLocalICEServers(next.stun, next.turn, next.turn_user, next.turn_cred);
  if (svc_.setVideoCodec) svc_.setVideoCodec(next.codec == "h264" ? "video/H264" : "video/VP9");
  if (svc_.shareSetCodec) svc_.shareSetCodec(next.codec);
  if (svc_.shareSetChroma444) svc_.shareSetChroma444(next.chroma444.value_or(true));
  // The fallback applies only when the setting is absent: an explicit 0, which the screen labels
  // as off, is passed on as 0, while no value gives 250. Chroma and vsync follow the same pattern
  // with true.
  if (svc_.shareSetHostPriorityMs) svc_.shareSetHostPriorityMs(next.host_priority_ms.value_or(250));
  // Called without a test because the constructor guarantees a function here.
  svc_.setVsync(next.vsync.value_or(true));
  app_.setQualityCap(next.quality);
  app_.vw().setQualityIdx(viewer::qualityIndexOf(next.quality));
  // Comes after the name, relay, ICE and codec calls, so the new connection starts once those
  // settings have been handed over.
  if (svc_.reconnect) svc_.reconnect(next.server_url, next.token, next.insecure);
  app_.closeSettings();
  toast(ToastKind::Success, "Ajustes guardados");
}

// ---- First steps ------------------------------------------------------------

std::string Screens::panelBase() {
  std::string panel, server;
  {
    std::lock_guard lock(app_.mu_);
    panel = app_.cfg_.panel_url;
    server = app_.cfg_.server_url;
  }
  return PanelBase(panel, server);
}

std::shared_ptr<ui::Container> Screens::buildEnroll() {
  auto root = screenRoot(th_);
  auto col = mainColumn(*root);
  col->AddChild(th_.text("PRIMEROS PASOS", th_.big, th_.accent));
  std::string name;
  {
    std::lock_guard lock(app_.mu_);
    name = app_.cfg_.name;
  }
  auto me = th_.card("ESTE EQUIPO");
  enrollName = th_.input("Nombre de este equipo", 280, false, [this](const std::string&) { saveIdentity(); });
  // Shows the configured name or, failing that, the machine's. The suggestion is only text in the
  // input until saveIdentity stores it.
  enrollName->SetText(suggestName(name, svc_.hostname));
  me->AddChild(th_.col(4, {th_.text("Nombre (así te verán los demás equipos)", th_.small, th_.dim), enrollName}));
  enrollPanel = th_.input(config::kDefaultPanelURL, 280, false, [this](const std::string&) { saveIdentity(); });
  enrollPanel->SetText(panelBase());
  me->AddChild(th_.col(4, {th_.text("URL del panel", th_.small, th_.dim), enrollPanel}));
  me->AddChild(th_.button("Guardar", [this] {
    if (saveIdentity()) toast(ToastKind::Success, "Datos de este equipo guardados");
  }));
  col->AddChild(me);

  auto act = th_.card("ACTIVAR ESTE EQUIPO");
  enrollNote = th_.text("", th_.bold, th_.warn);
  act->AddChild(enrollNote);
  act->AddChild(th_.text("Pega el código de activación que te ha dado el administrador.", th_.small, th_.dim));
  enrollCode = th_.input("Código de activación", 280, false, [this](const std::string& code) { doEnroll(code); });
  act->AddChild(th_.row(10, {enrollCode, th_.button("Activar", [this] { doEnroll(enrollCode->GetText()); })}));
  enrollMsg = th_.text("Al activarlo, este equipo quedará autorizado y se conectará al servidor.", th_.small, th_.dim);
  act->AddChild(enrollMsg);
  col->AddChild(act);
  return root;
}

// Checks and stores the name and panel address, and returns true only when both are on disk and in
// memory. doEnroll uses it as its first step and stops on false.
bool Screens::saveIdentity() {
  // enrollMsg is used below without a test of its own, because buildEnroll creates it in the same
  // call as these two inputs.
  if (!enrollName || !enrollPanel) return false;
  const std::string name = trimSpace(enrollName->GetText());
  if (name.empty()) {
    enrollMsg->SetText("Escribe un nombre para este equipo.");
    toast(ToastKind::Warning, "Falta el nombre de este equipo");
    enrollName->Focus(true);
    return false;
  }
  const std::string panel = config::normalizePanelURL(enrollPanel->GetText());
  // The normalised address goes back into the input, so the user sees exactly what is saved.
  enrollPanel->SetText(panel);
  config::Config copy;
  {
    std::lock_guard lock(app_.mu_);
    copy = app_.cfg_;
  }
  copy.name = name;
  copy.panel_url = panel;
  if (auto st = app_.saveConfig(copy); !st) {
    // Nothing changes in memory either: the file and the settings copy stay alike.
    enrollMsg->SetText("No se pudo guardar la configuración: " + st.error().text());
    return false;
  }
  {
    std::lock_guard lock(app_.mu_);
    // Only the two fields edited here are written, not the whole copy, so other settings changed
    // in memory during the save keep their values.
    app_.cfg_.name = name;
    app_.cfg_.panel_url = panel;
  }
  if (svc_.setName) svc_.setName(name);
  app_.sidebarDirty_ = true;
  // A registered machine has nothing left to do here and goes home, unless the user has already
  // moved to another scene. One that is not activated is led on to the code. One that is activated
  // but not yet registered stays where it is.
  if (app_.registered_.load()) {
    std::lock_guard lock(app_.mu_);
    if (app_.scene_ == kFirstSteps) app_.scene_ = kHome;
  } else if (!app_.activated() && enrollCode) {
    enrollMsg->SetText("Ahora introduce el código de activación.");
    enrollCode->Focus(true);
  }
  return true;
}

void Screens::doEnroll(const std::string& rawCode) {
  const std::string code = trimSpace(rawCode);
  if (code.empty()) {
    if (enrollMsg) enrollMsg->SetText("Introduce el código de activación.");
    toast(ToastKind::Warning, "Falta el código de activación");
    if (enrollCode) enrollCode->Focus(true);
    return;
  }
  // The name and panel address must be stored first, because the request below takes them from the
  // config and not from the inputs.
  if (!saveIdentity()) return;
  EnrollRequest req;
  {
    std::lock_guard lock(app_.mu_);
    req.token = trimSpace(app_.cfg_.token);
    req.deviceID = app_.selfID_;
    req.name = app_.cfg_.name;
  }
  // panelBase takes app_.mu_ itself, so it is called after the block above has released it.
  req.base = panelBase();
  req.code = code;
  req.caPEM = svc_.panelCA;
  if (enrollMsg) enrollMsg->SetText("Activando en " + req.base + "…");

  // The task gets its own copy of the request, since this function returns while it runs. The
  // lambda is mutable because the hostname is filled in there, which keeps both that lookup and
  // the network call away from the caller.
  enrollTasks_.Spawn([this, req]() mutable {
    req.hostname = svc_.hostname ? svc_.hostname() : std::string();
    const EnrollResult r = PostEnroll(req);
    // Each failure leaves its message and returns, so only Ok reaches the code below and a failed
    // attempt changes neither the config nor the scene.
    switch (r.kind) {
      case EnrollResult::BadURL: setEnrollMsg("URL de panel inválida."); return;
      case EnrollResult::Unreachable:
        setEnrollMsg("No se pudo contactar con el panel: " + r.url);
        toast(ToastKind::Error, "Activación fallida: panel no accesible");
        return;
      case EnrollResult::Conflict:
        setEnrollMsg("Código no válido, inactivo o ya usado.");
        toast(ToastKind::Error, "Código no válido o ya usado");
        return;
      case EnrollResult::BadStatus:
        setEnrollMsg(base::Sprintf("El panel respondió %d en POST %s", r.status, r.url));
        toast(ToastKind::Error, "Activación fallida");
        return;
      case EnrollResult::Unreadable: setEnrollMsg("Respuesta del panel ilegible."); return;
      case EnrollResult::Ok: break;
    }
    config::Config copy;
    {
      std::lock_guard lock(app_.mu_);
      // An empty field in the reply keeps the present value: a reply with just a token changes the
      // token and leaves the server URL, STUN and TURN alone.
      if (!r.serverURL.empty()) app_.cfg_.server_url = r.serverURL;
      if (!r.token.empty()) app_.cfg_.token = r.token;
      if (!r.stun.empty()) app_.cfg_.stun = r.stun;
      if (!r.turn.empty()) app_.cfg_.turn = r.turn;
      app_.cfg_.panel_url = req.base;
      // Copied within the same lock as the changes, so the file and the reconnect below work from
      // one consistent state.
      copy = app_.cfg_;
      app_.scene_ = kHome;
    }
    // A failed save is reported in the status but does not stop the connection, because the new
    // values are already in memory.
    if (auto st = app_.saveConfig(copy); !st) app_.setStatus("error guardando config: %v", st.error());
    app_.sidebarDirty_ = true;
    toast(ToastKind::Success, "Equipo activado. Conectando…");
    if (svc_.reconnect) svc_.reconnect(copy.server_url, copy.token, copy.insecure);
    ui::RequestRedraw();
  });
}

// Must not be called from an enrollment task, which would then wait for itself.
void Screens::waitEnroll() { enrollTasks_.JoinAll(); }

// The single place where a paste is served, since install() turns off the kit's own handling; with
// both active the text would go in twice. Ctrl and Meta both count, which covers the Mac keyboard.
void Screens::handleGlobalPaste(const ui::Input& in) {
  if (!(in.Ctrl() || in.Meta()) || !in.KeyPressed(ui::Key::V)) return;
  // Trimming drops the line break or spaces that often come along with a copied code or ID. A
  // clipboard with only blanks pastes nothing.
  const std::string text = trimSpace(svc_.clipboardText());
  if (text.empty()) return;
  for (const auto& i : inputs) {
    if (i && i->Focused()) {
      i->Insert(text);
      // Stops at the first focused input, so one key press inserts the text once.
      return;
    }
  }
}

}  // namespace talvo::app::screens
