// The screens driven through their widgets and operations on an application
// object without a window: sidebar, sessions box, favourites, paste, first
// steps with the enrolment against the test panel, and the settings save.
#include "app/screens/screens.h"

#include <gtest/gtest.h>

#include <map>

#include "app/viewer/scene.h"
#include "panelserver/panel_server.h"

namespace talvo::app::screens {
namespace {

using namespace std::chrono_literals;
using core::App;

// Stands in for the peer connection. Calls succeed without doing anything, apart from Disconnect,
// which records the peer, and Name, which answers from the map a test fills. Nothing is reported
// back to the application, so a disconnected peer stays in its session state.
class FakeLink : public core::PeerLink {
 public:
  base::Status Connect(const std::string&, const std::string&, std::vector<std::string>) override { return {}; }
  void Accept(const std::string&) override {}
  void Reject(const std::string&, const std::string&) override {}
  void Disconnect(const std::string& p) override {
    std::lock_guard lock(mu);
    disconnected.push_back(p);
  }
  base::Status Send(const std::string&, const std::string&, std::span<const uint8_t>) override { return {}; }
  bool RequestKeyframe(const std::string&) override { return false; }
  void RestartICE(const std::string&) override {}
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override { return {0, 0}; }
  bool VideoAlive(const std::string&) override { return true; }
  // An unknown peer gives an empty name; the sessions box then shows the bare ID, as it does for
  // 700000000 in SessionsBox.
  std::string Name(const std::string& p) override { return names.contains(p) ? names.at(p) : ""; }

  std::mutex mu;
  std::vector<std::string> disconnected;
  std::map<std::string, std::string> names;
};

// Keeps each toast's text and drops its kind. Entries are not removed, so Has() also finds a toast
// pushed much earlier in the same fixture.
class Toasts : public core::Toaster {
 public:
  void Push(core::ToastKind, const std::string& text) override {
    std::lock_guard lock(mu);
    texts.push_back(text);
  }
  // Compares the whole text, so an expected toast has to be spelled exactly, accents included.
  bool Has(const std::string& t) {
    std::lock_guard lock(mu);
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

// An application with the screens installed; saves go to `saved` (or fail
// while `failSave` is set).
struct Fixture {
  // Builds in a fixed order: the application first, then registered_, then the screens, so the
  // first sidebar is already made for the wanted registration state. The closing tick leaves the
  // widgets filled before the test's first check.
  explicit Fixture(config::Config cfg, bool registered = false) {
    core::Deps d;
    d.lnk = &link;
    d.toasts = &toasts;
    d.save = [this](config::Config c) -> base::Status {
      std::lock_guard lock(mu);
      // A failing save stores nothing, and its error text reappears at the end of the messages
      // that the failure tests expect.
      if (failSave) return base::Fail("disco lleno");
      saved.push_back(std::move(c));
      return {};
    };
    d.setTitle = [](const std::string&) {};
    app = std::make_unique<App>(std::move(d), std::move(cfg));
    app->registered_ = registered;
    Services s;
    s.hostname = [] { return std::string("pc-prueba"); };
    s.clipboardText = [this] { return clip; };
    s.setClipboardText = [this](const std::string& t) { clip = t; };
    // The codec comes back unchanged with true, meaning usable as chosen. UnusableH264SavesVP9
    // installs the opposite answer.
    s.resolveCodec = [](const std::string& c) { return std::pair{c, true}; };
    s.setVsync = [](bool) {};
    s.reconnect = [this](const std::string& url, const std::string& token, bool insecure) {
      std::lock_guard lock(mu);
      // One string per reconnect, "url token", with " insecure" added only when the flag is set,
      // so one comparison covers all three arguments.
      reconnects.push_back(url + " " + token + (insecure ? " insecure" : ""));
    };
    s.setName = [this](const std::string& n) {
      std::lock_guard lock(mu);
      names.push_back(n);
    };
    scr = std::make_unique<Screens>(*app, ui::newTheme(false), std::move(s));
    scr->install();
    tick();
  }
  // The screens hold callbacks that use mu, reconnects, names and clip. Those members are declared
  // after scr and would be destroyed before it, so the screens are released here while they still
  // exist.
  ~Fixture() { scr.reset(); }
  // Runs one pass of the game loop with no input. Changes to application state reach labels, rows
  // and sidebar items here, which is why tests tick between a change and its check.
  void tick() { (void)app->Tick(viewer::TickInput{}); }
  // Takes app->mu_ itself, so call it before locking that mutex in a test, not while holding it.
  int scene() {
    std::lock_guard lock(app->mu_);
    return app->scene_;
  }
  std::vector<std::string> tags() {
    std::vector<std::string> t;
    for (auto& i : scr->bar->items) t.push_back(i.tag);
    return t;
  }
  // The texts of a container's descendants, in order.
  static std::vector<std::string> texts(const ui::Widget& root) {
    // Entries with an empty label are kept as "", so positions in the result stay fixed. The
    // favourites test relies on this when it steps through rows by index.
    std::vector<std::string> out;
    for (auto& r : ui::CollectRects(root))
      if (r.kind == "text" || r.kind == "button") out.push_back(r.label);
    return out;
  }
  // Searches depth first and returns the first match, by visible text or by widget name; names
  // such as "kick:400000000" reach one row's button. With duplicate IDs the upper row wins. The
  // result is null when nothing matches, and callers click it directly, so the label must exist on
  // that screen.
  static std::shared_ptr<ui::Button> findButton(const ui::Container& c, const std::string& label) {
    for (auto& ch : c.Children()) {
      if (auto b = std::dynamic_pointer_cast<ui::Button>(ch); b && (b->GetText() == label || b->Name() == label)) return b;
      if (auto cc = std::dynamic_pointer_cast<ui::Container>(ch))
        if (auto b = findButton(*cc, label)) return b;
    }
    return nullptr;
  }
  std::shared_ptr<ui::Button> button(int scene, const std::string& label) {
    return findButton(*scr->screenUI(scene)->Root(), label);
  }
  size_t savedCount() {
    std::lock_guard lock(mu);
    return saved.size();
  }

  // The application keeps pointers to link and toasts, so both are declared before app and outlive
  // it.
  FakeLink link;
  Toasts toasts;
  std::unique_ptr<App> app;
  std::unique_ptr<Screens> scr;
  // Guards saved, reconnects and names, which the callbacks fill. It is separate from the
  // application's own mu_.
  std::mutex mu;
  std::vector<config::Config> saved;
  std::vector<std::string> reconnects, names;
  // Read at each save, so a test can build the fixture normally and switch failure on afterwards.
  bool failSave = false;
  std::string clip;
};

// Name and token are both set, which is enough for the home and favourites items. Registration is
// a separate flag, given to Fixture.
config::Config activatedConfig() {
  config::Config c;
  c.self_id = "123456789";
  c.name = "Oficina";
  c.token = "tok";
  return c;
}

// The table fixes two rules. Home and favourites need a non-blank name plus either a non-blank
// token or a registration. The first steps item goes away only when there is a name and the device
// is registered. Spaces count as blank, so a name of "  " with a token still gives just enroll and
// settings.
TEST(Sidebar, ItemsFollowActivationAndRegistration) {
  struct Case {
    const char* name;
    const char* token;
    bool registered;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"Oficina", "tok", false, {"home", "fav", "enroll", "settings"}},
      {"Oficina", "tok", true, {"home", "fav", "settings"}},
      {"Oficina", "", true, {"home", "fav", "settings"}},
      {"", "tok", true, {"enroll", "settings"}},
      {"  ", "tok", false, {"enroll", "settings"}},
      {"Oficina", " ", false, {"enroll", "settings"}},
  };
  for (const Case& c : kCases) {
    config::Config cfg;
    cfg.name = c.name;
    cfg.token = c.token;
    Fixture f(cfg, c.registered);
    EXPECT_EQ(f.tags(), c.want) << c.name << "/" << c.token << "/" << c.registered;
  }
}

// Items are rebuilt during a tick and on request: setting registered_ is paired with
// sidebarDirty_, and the tick then takes the four items down to three.
TEST(Sidebar, FirstRegistrationDropsTheFirstStepsItem) {
  Fixture f(activatedConfig());
  EXPECT_EQ(f.tags().size(), 4u);
  f.app->registered_ = true;
  f.app->sidebarDirty_ = true;
  f.tick();
  EXPECT_EQ(f.tags(), (std::vector<std::string>{"home", "fav", "settings"}));
}

// Items are 60 by 60 and stack downwards from y = 70, while settings sits at the bottom edge: with
// a height of 640 it starts at 640 - 60 = 580.
TEST(Sidebar, LayoutAndClicks) {
  Fixture f(activatedConfig(), true);
  f.scr->bar->layout(640);
  auto& it = f.scr->bar->items;
  ASSERT_EQ(it.size(), 3u);
  EXPECT_EQ(it[0].rect, (base::Rect{{0, 70}, {60, 130}}));
  EXPECT_EQ(it[1].rect, (base::Rect{{0, 130}, {60, 190}}));
  EXPECT_EQ(it[2].rect, (base::Rect{{0, 580}, {60, 640}}));
  struct Case {
    int x, y;
    bool handled;
    int scene;
  };
  // Rows run in order on one fixture, and an unhandled click must leave the scene of the row
  // before it. After the third row opens settings, the remaining misses all expect settings.
  // Rectangles exclude their right and bottom edges: (59, 639) hits, x = 60 misses. y = 69 is just
  // above the first item and y = 300 lies in the gap between 190 and 580.
  const Case kCases[] = {
      {30, 150, true, core::kFavorites},  {0, 70, true, core::kHome},      {59, 639, true, core::kSettings},
      {60, 100, false, core::kSettings},  {61, 100, false, core::kSettings}, {30, 69, false, core::kSettings},
      {30, 300, false, core::kSettings},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(f.scr->handleSidebarClick(c.x, c.y), c.handled) << c.x << "," << c.y;
    EXPECT_EQ(f.scene(), c.scene) << c.x << "," << c.y;
  }
  // The star item puts the focus in the search input.
  f.scr->handleSidebarClick(30, 150);
  EXPECT_TRUE(f.scr->favSearchIn->Focused());
}

// Without a token the enroll item comes first, so it occupies y 70 to 130 and the click at y = 80
// lands on it. Focus goes to the first thing still lacking: the name if it is empty, otherwise the
// code.
TEST(Sidebar, FirstStepsItemFocusesNameOrCode) {
  for (const char* name : {"", "Oficina"}) {
    config::Config c;
    c.name = name;
    Fixture f(c);
    // Item rectangles come from layout(), so it has to run before a click can be matched.
    f.scr->bar->layout(640);
    ASSERT_EQ(f.scr->bar->items[0].tag, "enroll");
    ASSERT_TRUE(f.scr->handleSidebarClick(10, 80));
    EXPECT_EQ(f.scene(), core::kFirstSteps);
    EXPECT_EQ(f.scr->enrollName->Focused(), std::string(name).empty()) << name;
    EXPECT_EQ(f.scr->enrollCode->Focused(), !std::string(name).empty()) << name;
  }
}

// Empty name and server address are shown as placeholders in parentheses. The labels follow the
// application's fields only after a tick, so both the password set by hand and the generated one
// are checked after ticking.
TEST(Home, LabelsAndPassword) {
  config::Config c = activatedConfig();
  c.name = "";
  c.server_url = "";
  Fixture f(c);
  {
    std::lock_guard lock(f.app->mu_);
    f.app->password_ = "111111";
    f.app->status_ = "conectado";
  }
  f.tick();
  EXPECT_EQ(f.scr->nameLabel->GetText(), "(sin nombre)");
  EXPECT_EQ(f.scr->idLabel->GetText(), "123456789");
  EXPECT_EQ(f.scr->passLabel->GetText(), "111111");
  EXPECT_EQ(f.scr->statusLabel->GetText(), "Servidor: (sin servidor configurado)      ·      conectado");
  EXPECT_EQ(f.scr->currentPassword(), "111111");
  f.button(core::kHome, "Nueva")->Click();
  f.tick();
  const std::string fresh = f.scr->currentPassword();
  EXPECT_EQ(fresh.size(), 6u);
  EXPECT_NE(fresh, "111111");
  EXPECT_EQ(f.scr->passLabel->GetText(), fresh);
  // Copies the plain ID, without separators, through the clipboard service, which here writes to
  // clip.
  f.button(core::kHome, "Copiar")->Click();
  EXPECT_EQ(f.clip, "123456789");
  EXPECT_TRUE(f.toasts.Has("ID copiado al portapapeles"));
}

TEST(Home, InsecureWarningOnlyWhenBuiltInsecure) {
  const std::string warning =
      "⚠ TLS inseguro: certificado sin verificar (MITM posible). Desactiva 'TLS inseguro' en Ajustes.";
  // Comparing the search result with the flag itself covers both directions: the warning must be
  // there when insecure is set and must be absent when it is not.
  for (bool insecure : {false, true}) {
    config::Config c = activatedConfig();
    c.insecure = insecure;
    Fixture f(c, true);
    const auto t = Fixture::texts(*f.scr->screenUI(core::kHome)->Root());
    EXPECT_EQ(std::find(t.begin(), t.end(), warning) != t.end(), insecure);
  }
}

// An ID of spaces counts as empty: the scene stays at home and the status line carries the reason.
TEST(Home, ConnectNeedsAnID) {
  Fixture f(activatedConfig(), true);
  f.scr->remoteIDIn->SetText("   ");
  f.button(core::kHome, "Conectar")->Click();
  EXPECT_EQ(f.scene(), core::kHome);
  std::lock_guard lock(f.app->mu_);
  EXPECT_EQ(f.app->status_, "introduce el ID remoto");
}

// The box is rebuilt in a tick after sessDirty_ is set. Each incoming session gives three texts,
// the last one empty. The controlled peer comes first, and incoming peers are listed by ID:
// 100000000 appears above 400000000 although it was added later.
TEST(Home, SessionsBox) {
  Fixture f(activatedConfig(), true);
  f.link.names["400000000"] = "Casa";
  f.tick();
  EXPECT_EQ(Fixture::texts(*f.scr->sessBox), std::vector<std::string>{"Sin sesiones activas."});
  {
    std::lock_guard lock(f.app->mu_);
    f.app->incoming_ = {"400000000"};
    f.app->sessDirty_ = true;
  }
  f.tick();
  EXPECT_EQ(Fixture::texts(*f.scr->sessBox), (std::vector<std::string>{"Te controla", "Casa (400000000)", ""}));
  {
    std::lock_guard lock(f.app->mu_);
    f.app->incoming_.insert("100000000");
    f.app->viewPeer_ = "700000000";
    f.app->sessDirty_ = true;
  }
  f.tick();
  EXPECT_EQ(Fixture::texts(*f.scr->sessBox),
            (std::vector<std::string>{"Controlando a", "700000000", "Te controla", "100000000", "", "Te controla",
                                      "Casa (400000000)", "", "Desconectar a todos"}));
  // The fake link does not tell the application that the peer has gone, so 400000000 is still in
  // incoming_ after the kick. Disconnecting everyone therefore names it a second time, after
  // 100000000. The controlled peer 700000000 is not part of that list.
  Fixture::findButton(*f.scr->sessBox, "kick:400000000")->Click();
  EXPECT_EQ(f.link.disconnected, std::vector<std::string>{"400000000"});
  Fixture::findButton(*f.scr->sessBox, "Desconectar a todos")->Click();
  EXPECT_EQ(f.link.disconnected, (std::vector<std::string>{"400000000", "100000000", "400000000"}));
}

TEST(Favorites, AddSearchOnlineDelete) {
  config::Config c = activatedConfig();
  c.favorites = {{.id = "200000000", .alias = "Casa"}, {.id = "300000000", .alias = ""},
                 {.id = "200000000", .alias = "dup"}};
  Fixture f(c, true);
  auto rows = [&] { return Fixture::texts(*f.scr->favBox); };
  // A row yields five entries: the presence dot, the label and the buttons. The repeated ID
  // 200000000 keeps a row of its own, so three favourites give 15.
  EXPECT_EQ(rows().size(), 3u * 5);
  f.scr->favEditID->SetText(" 500000000 ");
  f.scr->favEditAlias->SetText("Oficina");
  f.button(core::kFavorites, "Guardar")->Click();
  EXPECT_EQ(f.scr->favEditID->GetText(), "");
  f.tick();
  // The new favourite is the fourth row, so its texts start at 15 and the label is one further.
  // The ID typed with spaces around it was stored trimmed.
  EXPECT_EQ(rows()[15 + 1], "Oficina  ·  500000000");
  EXPECT_EQ(f.savedCount(), 1u);

  struct Case {
    const char* filter;
    std::vector<std::string> shown;
  };
  // The filter is trimmed, ignores case and matches either alias or ID: " 3" finds 300000000 by
  // its ID. The empty filter comes last so that all four rows are back for the presence checks
  // below.
  const Case kCases[] = {
      {"OFI", {"Oficina  ·  500000000"}},
      {"ofi", {"Oficina  ·  500000000"}},
      {" 3", {"300000000"}},
      {"zz", {}},
      {"", {"Casa  ·  200000000", "300000000", "dup  ·  200000000", "Oficina  ·  500000000"}},
  };
  for (const Case& tc : kCases) {
    // Calls the input's submit handler directly, as if Enter had been pressed; the rows change at
    // the next tick.
    f.scr->favSearchIn->Options().on_submit(tc.filter);
    f.tick();
    std::vector<std::string> shown;
    auto t = rows();
    // Index 1 is the first row's label, and a step of 5 moves to the same place in the next row.
    for (size_t i = 1; i < t.size(); i += 5) shown.push_back(t[i]);
    EXPECT_EQ(shown, tc.shown) << '"' << tc.filter << '"';
  }

  // The collected rectangles carry a widget's name but are not used for its colour, so the
  // matching widget is looked up again among the row's children. A row hidden by the filter gives
  // a default colour.
  auto dot = [&](const std::string& id) {
    for (auto& r : ui::CollectRects(*f.scr->favBox))
      if (r.name == "dot:" + id)
        for (auto& row : f.scr->favBox->Children())
          for (auto& w : std::static_pointer_cast<ui::Container>(row)->Children())
            if (w->Name() == r.name) return std::static_pointer_cast<ui::Text>(w)->GetColor();
    return ui::Color{};
  };
  const auto th = ui::newTheme(false);
  // Each call replaces the whole online set, so the empty one below turns 500000000 back to
  // offline.
  f.app->setOnline({"500000000"});
  f.tick();
  EXPECT_EQ(dot("500000000"), th.online);
  EXPECT_EQ(dot("300000000"), th.offline);
  f.app->setOnline({});
  f.tick();
  EXPECT_EQ(dot("500000000"), th.offline);

  // Edit loads the form; delete removes every entry with that ID.
  Fixture::findButton(*f.scr->favBox, "edit:200000000")->Click();
  EXPECT_EQ(f.scr->favEditID->GetText(), "200000000");
  EXPECT_EQ(f.scr->favEditAlias->GetText(), "Casa");
  Fixture::findButton(*f.scr->favBox, "delete:200000000")->Click();
  f.tick();
  {
    std::lock_guard lock(f.app->mu_);
    // Four favourites less the two entries with 200000000 leave 300000000 and 500000000. The
    // assertion stops the test before the list is indexed if the count is wrong.
    ASSERT_EQ(f.app->cfg_.favorites.size(), 2u);
    EXPECT_EQ(f.app->cfg_.favorites[0].id, "300000000");
  }
  // Connect starts a connection without a password.
  Fixture::findButton(*f.scr->favBox, "connect:300000000")->Click();
  EXPECT_EQ(f.scene(), core::kViewer);

  // An empty ID changes nothing and clears both inputs.
  f.scr->favEditID->SetText(" ");
  f.scr->favEditAlias->SetText("x");
  f.button(core::kFavorites, "Guardar")->Click();
  EXPECT_EQ(f.scr->favEditAlias->GetText(), "");
  std::lock_guard lock(f.app->mu_);
  EXPECT_EQ(f.app->status_, "introduce el ID a guardar en favoritos");
  EXPECT_EQ(f.app->cfg_.favorites.size(), 2u);
}

// Row identity shows whether the list was rebuilt: an answer that changes no visible dot must keep
// the same widget object, while one that does must produce another.
TEST(Favorites, PresenceAnswersThatChangeNothingKeepTheRows) {
  config::Config c = activatedConfig();
  c.favorites = {{.id = "200000000", .alias = "Casa"}};
  Fixture f(c, true);
  f.app->setOnline({"200000000"});
  f.tick();
  // Holding the shared pointer keeps the old row alive, so a rebuilt row cannot land on the same
  // address and pass for the old one.
  const auto row = f.scr->favBox->Children().at(0);
  f.app->setOnline({"200000000", "999999999"});  // not a favourite: nothing shown changes
  f.tick();
  EXPECT_EQ(f.scr->favBox->Children().at(0), row);
  f.app->setOnline({});
  f.tick();
  EXPECT_NE(f.scr->favBox->Children().at(0), row);
}

TEST(Favorites, SearchLowerCasesBeyondASCII) {
  config::Config c = activatedConfig();
  c.favorites = {{.id = "200000000", .alias = "Óscar Ñandú"}, {.id = "300000000", .alias = "Oficina"}};
  Fixture f(c, true);
  struct Case {
    const char* filter;
    size_t rows;
  };
  // Case is folded beyond ASCII, but accents are not removed. "ÓSC" finds Óscar and "osc" finds
  // nothing; "o" matches only Oficina, because Óscar Ñandú has no unaccented o. "A" matches both,
  // through the a in each alias.
  const Case kCases[] = {{"ósc", 1}, {"ÓSC", 1}, {"ÑANDÚ", 1}, {"o", 1}, {"osc", 0}, {"A", 2}};
  for (const Case& tc : kCases) {
    f.scr->favSearchIn->Options().on_submit(tc.filter);
    f.tick();
    EXPECT_EQ(f.scr->favBox->Children().size(), tc.rows) << tc.filter;
  }
}

// Pasting needs V newly pressed while Control or Meta is held, and the trimmed clipboard text goes
// to the focused input alone.
TEST(GlobalPaste, OnlyTheFocusedInput) {
  Fixture f(activatedConfig());
  f.clip = "  987654321 \n";
  ui::Input in;
  in.pressed = {ui::Key::V};
  // key_ticks counts how long a key has been down; any non-zero count makes it held, as the 3 here
  // and the 1 for Meta show.
  in.key_ticks[static_cast<int>(ui::Key::ControlLeft)] = 3;
  // Focus is shared by the whole process rather than owned by a fixture, so an input focused
  // earlier has to be released before the nothing-focused check means anything.
  if (auto focused = ui::FocusedInput()) focused->Focus(false);
  // Nothing focused: nothing changes.
  f.scr->handleGlobalPaste(in);
  for (auto& i : f.scr->inputs) EXPECT_EQ(i->GetText().find("987654321"), std::string::npos);
  f.scr->remoteIDIn->Focus(true);
  f.scr->handleGlobalPaste(in);
  EXPECT_EQ(f.scr->remoteIDIn->GetText(), "987654321");
  EXPECT_EQ(f.scr->favSearchIn->GetText(), "");
  // Meta works as Control; V alone does not paste.
  ui::Input meta;
  meta.pressed = {ui::Key::V};
  meta.key_ticks[static_cast<int>(ui::Key::MetaRight)] = 1;
  f.scr->favSearchIn->Focus(true);
  f.scr->handleGlobalPaste(meta);
  EXPECT_EQ(f.scr->favSearchIn->GetText(), "987654321");
  ui::Input plain;
  plain.pressed = {ui::Key::V};
  f.scr->handleGlobalPaste(plain);
  EXPECT_EQ(f.scr->favSearchIn->GetText(), "987654321");
  // Blank clipboard text pastes nothing.
  f.clip = " \t ";
  f.scr->handleGlobalPaste(in);
  EXPECT_EQ(f.scr->favSearchIn->GetText(), "987654321");
  // Releases the shared focus so that it does not carry over into a later test.
  f.scr->favSearchIn->Focus(false);
}

// A non-blank configured name wins; otherwise the host name is used. A missing host name function,
// or one that returns an empty string, gives an empty suggestion instead of failing.
TEST(SuggestName, Table) {
  auto host = [] { return std::string("pc-1"); };
  EXPECT_EQ(suggestName("Oficina", host), "Oficina");
  EXPECT_EQ(suggestName("  ", host), "pc-1");
  EXPECT_EQ(suggestName("", nullptr), "");
  EXPECT_EQ(suggestName("", [] { return std::string(); }), "");
}

// ---- First steps --------------------------------------------------------

class FirstSteps : public ::testing::Test {
 protected:
  // Each test gets its own TLS panel, so its request log and scripted replies start empty. A fatal
  // failure here makes gtest skip the test body, so panel_ is set wherever a body runs.
  void SetUp() override {
    auto p = testserver::PanelServer::Start({.tls = true});
    ASSERT_TRUE(p) << p.error().text();
    panel_ = std::move(*p);
  }
  std::unique_ptr<testserver::PanelServer> panel_;
};

// Screens whose enrolment trusts the test panel's certificate.
struct PanelFixture : Fixture {
  // Services are handed over when the screens are constructed, and the base has already built a
  // set without the panel's certificate. A second set is therefore made with panelCA filled in.
  PanelFixture(config::Config c, const std::string& ca) : Fixture(c) {
    Services s;
    s.hostname = [] { return std::string("pc-prueba"); };
    s.resolveCodec = [](const std::string& x) { return std::pair{x, true}; };
    s.setVsync = [](bool) {};
    s.reconnect = [this](const std::string& url, const std::string& token, bool insecure) {
      std::lock_guard lock(mu);
      reconnects.push_back(url + " " + token + (insecure ? " insecure" : ""));
    };
    s.panelCA = ca;
    // The first screens are destroyed and the application's hooks emptied before the second set is
    // built, so that install() starts from a clean state and no hook refers to the destroyed
    // screens.
    scr.reset();
    app->hooks = {};
    scr = std::make_unique<Screens>(*app, ui::newTheme(false), std::move(s));
    scr->install();
    tick();
  }
  // Waits for the request to end and then ticks, since the result reaches the label only in the
  // tick. It also works when nothing was sent: the message set at once is returned.
  std::string msg() {
    scr->waitEnroll();
    tick();
    return scr->enrollMsg->GetText();
  }
};

// Both checks come before the identity is saved and before the request goes out, so a blank field
// leaves the panel's log and the saves empty. Each refusal moves the focus to the input that needs
// filling.
TEST_F(FirstSteps, EmptyCodeOrNameSendsNothing) {
  config::Config c;
  c.panel_url = panel_->URL();
  PanelFixture f(c, panel_->cert().cert_pem);
  f.scr->enrollName->SetText("Oficina");
  f.scr->doEnroll("   ");
  EXPECT_EQ(f.msg(), "Introduce el código de activación.");
  EXPECT_TRUE(f.toasts.Has("Falta el código de activación"));
  EXPECT_TRUE(f.scr->enrollCode->Focused());
  f.scr->enrollName->SetText("  ");
  f.scr->doEnroll("CODE");
  EXPECT_EQ(f.msg(), "Escribe un nombre para este equipo.");
  EXPECT_TRUE(f.toasts.Has("Falta el nombre de este equipo"));
  EXPECT_TRUE(f.scr->enrollName->Focused());
  EXPECT_TRUE(panel_->Requests().empty());
  EXPECT_EQ(f.savedCount(), 0u);
}

TEST_F(FirstSteps, Replies) {
  // Replies are scripted per activation code: a refusal, a server error, and a success status
  // whose JSON body breaks off after the brace.
  panel_->SetEnrollFor("USED", testserver::Reply{.status = 409});
  panel_->SetEnrollFor("FAIL", testserver::Reply{.status = 500});
  panel_->SetEnrollFor("BROKEN", testserver::Reply{.status = 201, .body = "{"});
  struct Case {
    const char* code;
    std::string msg;
    const char* toast;
  };
  const std::string base = panel_->URL();
  const Case kCases[] = {
      {"USED", "Código no válido, inactivo o ya usado.", "Código no válido o ya usado"},
      {"FAIL", "El panel respondió 500 en POST " + base + "/api/enroll/FAIL", "Activación fallida"},
      {"BROKEN", "Respuesta del panel ilegible.", nullptr},
  };
  for (const Case& tc : kCases) {
    config::Config c;
    c.panel_url = base;
    c.token = "";
    PanelFixture f(c, panel_->cert().cert_pem);
    {
      // Starts from the first steps scene, so the later check proves that a failed enrolment does
      // not leave it.
      std::lock_guard lock(f.app->mu_);
      f.app->scene_ = core::kFirstSteps;
    }
    f.scr->enrollName->SetText("Oficina");
    f.scr->doEnroll(tc.code);
    EXPECT_EQ(f.scr->enrollMsg->GetText(), "Activando en " + base + "…");
    // The request's message reaches the label at the game loop's next tick, not before.
    f.scr->waitEnroll();
    EXPECT_EQ(f.scr->enrollMsg->GetText(), "Activando en " + base + "…");
    EXPECT_EQ(f.msg(), tc.msg) << tc.code;
    if (tc.toast) EXPECT_TRUE(f.toasts.Has(tc.toast)) << tc.code;
    EXPECT_EQ(f.scene(), core::kFirstSteps) << tc.code;
    // Locked only after msg() and scene() have run, as scene() takes the same mutex. A failed
    // enrolment stores no token and starts no reconnect.
    std::lock_guard lock(f.app->mu_);
    EXPECT_EQ(f.app->cfg_.token, "") << tc.code;
    EXPECT_TRUE(f.reconnects.empty());
  }
}

TEST_F(FirstSteps, UnreachablePanel) {
  config::Config c;
  // The address is read while the panel still runs; stopping it afterwards leaves a well-formed
  // URL with nobody listening.
  const std::string base = panel_->URL();
  c.panel_url = base;
  panel_->Stop();
  PanelFixture f(c, panel_->cert().cert_pem);
  f.scr->enrollName->SetText("Oficina");
  // The slash and the space in the code are percent-encoded, so the code stays a single path
  // segment: "AB/C D" becomes AB%2FC%20D.
  f.scr->doEnroll("AB/C D");
  EXPECT_EQ(f.msg(), "No se pudo contactar con el panel: " + base + "/api/enroll/AB%2FC%20D");
  EXPECT_TRUE(f.toasts.Has("Activación fallida: panel no accesible"));
}

// A reply may bring a token with server settings, or a token alone. FULL replaces the address,
// STUN and TURN values; BARE keeps the old ones and changes only the token.
TEST_F(FirstSteps, SuccessWithAndWithoutServer) {
  panel_->SetEnrollFor("FULL", testserver::EnrollReply(
                                   "tok-new", testserver::EnrollServer{.url = "wss://s.example/ws", .stun = "stun:a",
                                                                       .turn = "turn:b"}));
  panel_->SetEnrollFor("BARE", testserver::EnrollReply("tok-bare"));
  for (bool full : {true, false}) {
    config::Config c;
    c.panel_url = panel_->URL();
    c.server_url = "wss://old.example/ws";
    c.stun = "stun:old";
    c.turn = "turn:old";
    c.token = " tok-old ";
    c.self_id = "123456789";
    PanelFixture f(c, panel_->cert().cert_pem);
    {
      std::lock_guard lock(f.app->mu_);
      f.app->scene_ = core::kFirstSteps;
    }
    f.scr->enrollName->SetText(" Oficina ");
    // The spaces around FULL must be trimmed before the URL is built, otherwise the reply scripted
    // for that code would not be found.
    f.scr->doEnroll(full ? " FULL " : "BARE");
    (void)f.msg();
    EXPECT_EQ(f.scene(), core::kHome);
    EXPECT_TRUE(f.toasts.Has("Equipo activado. Conectando…"));
    ASSERT_EQ(f.savedCount(), 2u);  // the identity, then the answer
    const config::Config s = f.saved.back();
    EXPECT_EQ(s.name, "Oficina");
    EXPECT_EQ(s.panel_url, panel_->URL());
    EXPECT_EQ(s.token, full ? "tok-new" : "tok-bare");
    EXPECT_EQ(s.server_url, full ? "wss://s.example/ws" : "wss://old.example/ws");
    EXPECT_EQ(s.stun, full ? "stun:a" : "stun:old");
    EXPECT_EQ(s.turn, full ? "turn:b" : "turn:old");
    // A single reconnect, made with the values just stored rather than those the device had
    // before.
    ASSERT_EQ(f.reconnects.size(), 1u);
    EXPECT_EQ(f.reconnects[0], s.server_url + " " + s.token);
    // The new token brings home and favourites, but the device is not registered yet, so the first
    // steps item is still there.
    EXPECT_EQ(f.tags(), (std::vector<std::string>{"home", "fav", "enroll", "settings"}));
    // The settings screen opens with what the enrolment stored.
    f.app->showSettings();
    // Saving an untouched form must not bring back the old token or address, which would happen if
    // the form kept the values it had before the enrolment.
    f.scr->saveSettings();
    EXPECT_EQ(f.saved.back().token, s.token);
    EXPECT_EQ(f.saved.back().server_url, s.server_url);
  }
  // Both rounds share one panel, so the log is filtered by path and FULL must have been asked for
  // exactly once.
  const auto reqs = panel_->RequestsTo("/api/enroll/FULL");
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as text, key order included. It carries the trimmed name and the previous
  // token without its spaces: " tok-old " is sent as tok-old.
  EXPECT_EQ(reqs[0].body, R"({"device_id":"123456789","hostname":"pc-prueba","name":"Oficina","token":"tok-old"})");
}

// The identity is saved before the code is sent, so when that save fails the enrolment stops
// without a request. The name in memory also stays as it was, not ahead of what is stored.
TEST_F(FirstSteps, FailedSaveOfTheIdentity) {
  config::Config c;
  c.panel_url = panel_->URL();
  PanelFixture f(c, panel_->cert().cert_pem);
  f.failSave = true;
  f.scr->enrollName->SetText("Oficina");
  EXPECT_FALSE(f.scr->saveIdentity());
  EXPECT_EQ(f.scr->enrollMsg->GetText(), "No se pudo guardar la configuración: disco lleno");
  f.scr->doEnroll("CODE");
  EXPECT_TRUE(panel_->Requests().empty());
  std::lock_guard lock(f.app->mu_);
  EXPECT_EQ(f.app->cfg_.name, "");
}

// Saving the identity completes a bare host to an https address and drops the trailing slash.
// Where it leads depends on registration: before it the screen stays and asks for the code, after
// it the same call goes home.
TEST_F(FirstSteps, IdentityAfterRegistrationGoesHome) {
  config::Config c;
  c.panel_url = panel_->URL();
  PanelFixture f(c, panel_->cert().cert_pem);
  {
    std::lock_guard lock(f.app->mu_);
    f.app->scene_ = core::kFirstSteps;
  }
  f.scr->enrollName->SetText("Oficina");
  f.scr->enrollPanel->SetText("panel.example.org/");
  EXPECT_TRUE(f.scr->saveIdentity());
  EXPECT_EQ(f.scr->enrollPanel->GetText(), "https://panel.example.org");
  EXPECT_EQ(f.scr->enrollMsg->GetText(), "Ahora introduce el código de activación.");
  EXPECT_EQ(f.scene(), core::kFirstSteps);
  f.app->registered_ = true;
  EXPECT_TRUE(f.scr->saveIdentity());
  EXPECT_EQ(f.scene(), core::kHome);
}

// ---- Settings -------------------------------------------------------------

// The activation card's note takes a line only while it says something: once
// the device has a token the next line follows the card's title.
TEST(FirstStepsCard, TheNoteTakesNoLineOnceTheDeviceIsActivated) {
  struct Case {
    std::string token;
    bool note;
  };
  // The device is unregistered in both cases, so the token alone decides whether the note is
  // shown.
  for (const Case& c : {Case{"", true}, Case{"tok", false}}) {
    config::Config cfg = activatedConfig();
    cfg.token = c.token;
    Fixture f(cfg);
    auto& u = *f.scr->screenUI(core::kFirstSteps);
    // Rectangles are meaningful only after a layout pass; the size is that of a 960 by 640 window.
    u.DoLayout(960, 640);
    std::map<std::string, base::Rect> at;
    for (const auto& r : ui::CollectRects(*u.Root())) at[r.label] = r.rect;
    ASSERT_TRUE(at.count("ACTIVAR ESTE EQUIPO") && at.count("Pega el código de activación que te ha dado el administrador."));
    // Distance from the bottom of the title to the top of the next line. Without the note it is
    // one spacing of 10. With it there are two spacings plus the note's own height, hence more
    // than 20.
    const int gap = at["Pega el código de activación que te ha dado el administrador."].min.y - at["ACTIVAR ESTE EQUIPO"].max.y;
    EXPECT_EQ(at.count("⚠ Este equipo aún no está activado."), c.note ? 1u : 0u) << c.token;
    if (c.note) EXPECT_GT(gap, 20) << "the note between them";
    else EXPECT_EQ(gap, 10) << "one spacing of the card, no empty line";
  }
}

// The save comes before any effect: when it fails, the scene stays on settings, the configuration
// in force keeps its old value and nothing reconnects. The form is edited after showSettings(),
// which opens it with the stored values.
TEST(Settings, FailedSaveChangesNothing) {
  config::Config c = activatedConfig();
  Fixture f(c, true);
  f.app->showSettings();
  f.failSave = true;
  f.scr->form.dark_mode = true;
  f.scr->saveSettings();
  EXPECT_EQ(f.scene(), core::kSettings);
  std::lock_guard lock(f.app->mu_);
  EXPECT_EQ(f.app->status_, "error guardando ajustes: disco lleno");
  EXPECT_FALSE(f.app->cfg_.dark_mode);
  EXPECT_TRUE(f.reconnects.empty());
}

// Clearing the unattended password does not change the host password in use, even over a second
// save, while a new one replaces it at once. Each of the first two saves reconnects, hence the
// count of 2.
TEST(Settings, UnattendedPasswordAndReconnects) {
  config::Config c = activatedConfig();
  c.unattended_password = "secreto";
  Fixture f(c, true);
  {
    std::lock_guard lock(f.app->mu_);
    f.app->password_ = "secreto";
  }
  f.app->showSettings();
  // Saving with the unattended password cleared keeps it as the host password.
  for (auto& in : f.scr->inputs)
    if (in->Options().placeholder == "Contraseña desatendida") in->SetText("");
  f.scr->saveSettings();
  f.app->showSettings();
  f.scr->saveSettings();
  EXPECT_EQ(f.scr->currentPassword(), "secreto");
  EXPECT_EQ(f.saved.back().unattended_password, "");
  EXPECT_EQ(f.reconnects.size(), 2u);
  EXPECT_TRUE(f.toasts.Has("Ajustes guardados"));
  for (auto& in : f.scr->inputs)
    if (in->Options().placeholder == "Contraseña desatendida") in->SetText("nueva");
  f.scr->saveSettings();
  EXPECT_EQ(f.scr->currentPassword(), "nueva");
}

// An empty name undoes the activation as far as the screens go: although token and registration
// remain, the sidebar falls back to two items and the scene to first steps.
TEST(Settings, ClearingTheNameReturnsToFirstSteps) {
  Fixture f(activatedConfig(), true);
  f.app->showSettings();
  for (auto& in : f.scr->inputs)
    if (in->Options().placeholder == "Tu nombre") in->SetText("");
  f.scr->saveSettings();
  f.tick();
  EXPECT_EQ(f.scene(), core::kFirstSteps);
  EXPECT_EQ(f.tags(), (std::vector<std::string>{"enroll", "settings"}));
}

TEST(Settings, UnusableH264SavesVP9) {
  Fixture f(activatedConfig(), true);
  Services s;
  // False marks a codec that was replaced, here h264 by vp9; other names pass through as usable.
  s.resolveCodec = [](const std::string& c) { return c == "h264" ? std::pair{std::string("vp9"), false} : std::pair{c, true}; };
  s.setVsync = [](bool) {};
  // The resolver is fixed when the screens are built, so they are replaced, in the same order as
  // in PanelFixture: release, empty the hooks, build, install.
  f.scr.reset();
  f.app->hooks = {};
  f.scr = std::make_unique<Screens>(*f.app, ui::newTheme(false), std::move(s));
  f.scr->install();
  // Index 1 is H.264. The saved record must hold the codec the resolver answered with, not the one
  // chosen, and a toast tells the user.
  f.scr->form.codec = 1;
  f.scr->saveSettings();
  EXPECT_EQ(f.saved.back().codec, "vp9");
  EXPECT_TRUE(f.toasts.Has("H.264 no disponible en este equipo: se usará VP9"));
}

}  // namespace
}  // namespace talvo::app::screens
