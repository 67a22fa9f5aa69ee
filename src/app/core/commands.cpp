// The viewer's commands and the favourites, settings and goodbye operations.
#include <algorithm>
#include <string_view>

#include "app/core/app.h"
#include "app/core/text.h"
#include "base/log.h"

namespace talvo::app::core {

namespace {
// Sends one control message on "meta"; failures are ignored.
void sendMeta(PeerLink* lnk, const std::string& peer, const control::Msg& m) {
  // Without a link the message is dropped silently, so callers need no null check of their own.
  if (!lnk) return;
  const std::string s = control::Encode(m);
  (void)lnk->Send(peer, "meta", std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
}  // namespace

// Switches the window to the viewer at once and leaves the connection to a spawned task, so the
// caller never waits for Connect. An empty ID or this machine's own ID ends the call before any
// session state changes.
void App::startControl(const std::string& remoteID, const std::string& password) {
  const std::string id = trimSpace(remoteID);
  if (id.empty()) {
    setStatusText("introduce el ID remoto");
    return;
  }
  bool own;
  {
    std::lock_guard lock(mu_);
    own = id == selfID_;
  }
  if (own) {
    // This machine would ask itself for its own screen: no session is made.
    setStatusText("ese ID es el de este equipo; introduce el ID del equipo remoto");
    if (toasts_) toasts_->Push(ToastKind::Error, "No puedes conectarte a tu propio equipo");
    return;
  }
  bool fav = false;
  int quality;
  {
    std::lock_guard lock(mu_);
    fav = std::any_of(cfg_.favorites.begin(), cfg_.favorites.end(), [&](const auto& f) { return f.id == id; });
    controlling_.insert(id);
    viewPeer_ = id;
    sessDirty_ = true;
    scene_ = kViewer;
    // Both strings get the same text so that backHome can tell whether the status line is still
    // this one or has been replaced since.
    status_ = connectingStatus_ = "Conectando con " + id + "…";
    viewOnly_ = false;
    lastInput_ = clock_.Now();
  }
  vw_->setFavorite(fav);
  vw_->reset(id);
  {
    std::lock_guard lock(mu_);
    quality = cfg_.quality;
  }
  vw_->setQualityIdx(viewer::qualityIndexOf(quality));
  windowTitle(id);
  // The task outlives this call, so it captures id and password by value; the reference parameter
  // would dangle.
  tasks_.Spawn([this, id, password] {
    if (!lnk_) return;
    auto st = lnk_->Connect(id, password, {"control", "meta", "file"});
    if (st) return;
    setStatus("error llamando a %s: %v", id, st.error());
    if (toasts_) toasts_->Push(ToastKind::Error, "Error conectando a " + id);
    // Runs after setStatus: by then the line no longer equals connectingStatus_, so backHome keeps
    // the error on show.
    backHome();
  });
}

void App::backHome() {
  {
    // The pending input batch is flushed before the peer is cleared and disconnected below. inMu_
    // is released before mu_ is taken, so the two are not nested here.
    std::lock_guard lock(inMu_);
    (void)inBatch_.Flush();
  }
  std::string peer;
  {
    std::lock_guard lock(mu_);
    // Emptying viewPeer_ in the same step makes a second call find no peer, so it skips Disconnect
    // and sessionEnded.
    peer = std::exchange(viewPeer_, "");
    controlling_.erase(peer);
    sessDirty_ = true;
    scene_ = kHome;
    // Home again: a line still saying the attempt is under way would be
    // stale, and so would whatever it replaced (an older attempt's error):
    // the server's state shows. A line set since (this attempt's error, the
    // server's new state) stays.
    if (!connectingStatus_.empty() && status_ == connectingStatus_) status_ = serverStatus_;
    connectingStatus_.clear();
  }
  windowTitle("");
  if (!peer.empty() && lnk_) lnk_->Disconnect(peer);
  if (!peer.empty()) sessionEnded(peer);
}

void App::showSettings() {
  if (hooks.settingsSync) hooks.settingsSync();
  std::lock_guard lock(mu_);
  scene_ = kSettings;
}

void App::closeSettings() {
  const bool act = activated();
  std::lock_guard lock(mu_);
  scene_ = act ? kHome : kFirstSteps;
}

// The list is stored for whichever peer sent it, but reaches the window only if that peer is being
// viewed. A peer with no earlier choice gets display 0.
void App::setDisplays(const std::string& peer, std::vector<control::DisplayInfo> list) {
  bool viewed;
  int cur;
  {
    std::lock_guard lock(mu_);
    displays_[peer] = list;
    auto it = curDisplays_.find(peer);
    cur = it == curDisplays_.end() ? 0 : it->second;
    viewed = peer == viewPeer_;
  }
  if (viewed) vw_->setDisplays(std::move(list), cur);
}

// Remembers the choice per peer, so a later setDisplays for that peer keeps it. A peer with no
// stored list yields an empty one through operator[].
void App::selectDisplay(int index) {
  std::string peer;
  std::vector<control::DisplayInfo> list;
  {
    std::lock_guard lock(mu_);
    peer = viewPeer_;
    if (peer.empty()) return;
    curDisplays_[peer] = index;
    list = displays_[peer];
  }
  vw_->setDisplays(std::move(list), index);
  sendMeta(lnk_, peer, {.type = control::type::kSelect, .display = index});
}

// Only -2 is resolved here, to the window's fit width: with fitWidth() at 1280 it gives 1280, and
// at 0 or below it gives 0. Other values, such as -1, pass through unchanged.
int App::resolveQualityCap(int cap) {
  if (cap != -2) return cap;
  const int w = vw_->fitWidth();
  return w > 0 ? w : 0;
}

void App::setQualityCap(int cap) {
  std::string peer;
  {
    std::lock_guard lock(mu_);
    peer = viewPeer_;
  }
  if (peer.empty()) return;
  sendMeta(lnk_, peer, {.type = control::type::kQuality, .quality_cap = resolveQualityCap(cap)});
}

// The flag flips even when no peer is viewed; only the message and toast are skipped then.
// startControl sets it back to false for each new session.
void App::toggleViewOnly() {
  std::string peer;
  bool on;
  {
    std::lock_guard lock(mu_);
    viewOnly_ = !viewOnly_;
    on = viewOnly_;
    peer = viewPeer_;
  }
  if (peer.empty()) return;
  sendMeta(lnk_, peer, {.type = control::type::kViewOnly, .view_only = on});
  if (toasts_) toasts_->Push(ToastKind::Info, on ? "Modo solo visualización activado" : "Control remoto activado");
}

void App::requestScreenshot() {
  std::string peer;
  {
    std::lock_guard lock(mu_);
    peer = viewPeer_;
  }
  if (peer.empty()) return;
  sendMeta(lnk_, peer, {.type = control::type::kScreenshot});
  if (toasts_) toasts_->Push(ToastKind::Info, "Captura de pantalla solicitada");
}

void App::toggleFavorite() {
  std::string peer;
  bool found;
  {
    // The lock covers just the lookup, because addFavorite and removeFavorite take mu_ themselves.
    std::lock_guard lock(mu_);
    peer = viewPeer_;
    found = std::any_of(cfg_.favorites.begin(), cfg_.favorites.end(), [&](const auto& f) { return f.id == peer; });
  }
  if (found) {
    removeFavorite(peer);
    vw_->setFavorite(false);
    if (toasts_) toasts_->Push(ToastKind::Info, peer + " eliminado de favoritos");
  } else {
    addFavorite(peer, "");
    vw_->setFavorite(true);
    if (toasts_) toasts_->Push(ToastKind::Success, peer + " añadido a favoritos");
  }
}

// Adds or updates: an ID already in the list keeps its position and gets the new alias, even an
// empty one, so no duplicate arises.
void App::addFavorite(const std::string& rawID, const std::string& rawAlias) {
  const std::string id = trimSpace(rawID);
  if (id.empty()) {
    setStatusText("introduce el ID a guardar en favoritos");
    return;
  }
  const std::string alias = trimSpace(rawAlias);
  config::Config copy;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(cfg_.favorites.begin(), cfg_.favorites.end(), [&](const auto& f) { return f.id == id; });
    if (it != cfg_.favorites.end()) it->alias = alias;
    else cfg_.favorites.push_back({.id = id, .alias = alias});
    // The copy is taken under the lock and saved after its release, so a slow save doesn't hold up
    // other users of mu_. If saving fails, the change stays in memory and the status line tells of
    // it.
    copy = cfg_;
    favDirty_ = true;
  }
  if (auto st = save(std::move(copy)); !st) setStatus("error guardando favorito: %v", st.error());
}

// An unknown ID removes nothing, yet the configuration is still saved and favDirty_ set.
void App::removeFavorite(const std::string& id) {
  config::Config copy;
  {
    std::lock_guard lock(mu_);
    std::erase_if(cfg_.favorites, [&](const auto& f) { return f.id == id; });
    copy = cfg_;
    favDirty_ = true;
  }
  if (auto st = save(std::move(copy)); !st) setStatus("error guardando favoritos: %v", st.error());
}

void App::disconnectAllPeers() {
  std::vector<std::string> peers;
  {
    std::lock_guard lock(mu_);
    // Works on a snapshot so that Disconnect runs without mu_ held.
    peers = activePeersLocked();
  }
  if (!lnk_) return;
  for (const auto& p : peers) lnk_->Disconnect(p);
}

}  // namespace talvo::app::core
