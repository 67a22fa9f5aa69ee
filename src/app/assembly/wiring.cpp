/*
 * Turns what the components report into changes of the application object, calls through Parts and
 * messages to peers. Received bytes enter at onData, which splits them by channel label; "meta"
 * text is decoded there and handed to routeMeta, which picks the target by message type. In the
 * other direction onOpen, onCursor and onMetrics build a control::Msg and pass it to sendMeta. The
 * application's peer sets and viewed peer, guarded by app_.mu_, decide how a message counts: input
 * needs its sender in incoming_, while cursor, metrics and view-only need it to be the viewed
 * peer.
 */
#include "app/assembly/wiring.h"

#include "app/core/text.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"

namespace talvo::app::assembly {

using core::ToastKind;

Wiring::Wiring(core::App& app, Parts parts, std::stop_token ctx)
    : app_(app), parts_(std::move(parts)), ctx_(std::move(ctx)) {
  // The earlier hook is moved into the new one and runs first, so joining here loses no handler.
  // The lambda captures this, so the Wiring must outlive the last call of the hook; a plain
  // assignment to the hook later on would cut off dropTransfers.
  auto prev = std::move(app_.hooks.sessionEnded);
  app_.hooks.sessionEnded = [this, prev = std::move(prev)](const std::string& peer) {
    if (prev) prev(peer);
    if (parts_.dropTransfers) parts_.dropTransfers(peer);
  };
}

void Wiring::toast(ToastKind k, const std::string& text) {
  if (app_.toasts_) app_.toasts_->Push(k, text);
}

void Wiring::audit(const std::string& line) {
  if (app_.auditLog_) app_.auditLog_->Write(line);
}

// Returns a copy, so callers compare it with the lock already released; the viewed peer may change
// right after.
std::string Wiring::viewPeer() {
  std::lock_guard lock(app_.mu_);
  return app_.viewPeer_;
}

void Wiring::sendMeta(const std::string& peer, const control::Msg& m) {
  if (!app_.lnk_) return;
  const std::string text = control::Encode(m);
  // A message that encodes to nothing is not sent. The status of Send is discarded, so callers do
  // not learn of a failed send.
  if (text.empty()) return;
  (void)app_.lnk_->Send(peer, "meta", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ---- Signalling client ------------------------------------------------------

void Wiring::onRegistered(const std::vector<protocol::ICEServer>& ice) {
  if (parts_.setICEServers) parts_.setICEServers(ice);
  app_.setServerStatus("Conectado. Comparte tu ID y contraseña, o conecta a otro equipo.");
  toast(ToastKind::Success, "Conectado al servidor");
  audit(base::Sprintf("conectado al servidor %s", parts_.serverURL ? parts_.serverURL() : std::string()));
  // exchange returns the former value, so the block runs for the first registration alone. A
  // reconnect still refreshes the ICE servers, the status, the toast and the audit line, but does
  // not move the user to another scene.
  if (!app_.registered_.exchange(true)) {
    app_.sidebarDirty_ = true;
    std::lock_guard lock(app_.mu_);
    // A name of blanks counts as none: "Oficina" leaves the first steps for home, "  " stays
    // there. Other scenes are left as they are.
    if (app_.scene_ == core::kFirstSteps && !core::trimSpace(app_.cfg_.name).empty()) app_.scene_ = core::kHome;
  }
}

void Wiring::onStatus(const std::string& text) { app_.setServerStatus(text); }

// ---- Peer-link manager ------------------------------------------------------

void Wiring::onVideoSend(const std::string& peer, std::shared_ptr<rtc::VideoOut> out) {
  {
    // The peer joins incoming_ before sharing starts, because onData injects input from members of
    // that set and drops the rest.
    std::lock_guard lock(app_.mu_);
    app_.incoming_.insert(peer);
    app_.sessDirty_ = true;
  }
  if (parts_.shareStart) parts_.shareStart(ctx_, peer, std::move(out));
  audit(base::Sprintf("sesión entrante: %s", peer));
  app_.notifyTray("Talvo — sesión iniciada", app_.peerLabel(peer) + " está controlando tu equipo");
}

std::string Wiring::codecOfMime(std::string_view mime) {
  // Two exact spellings give "h264"; anything else, "video/AV1" and an empty type included, falls
  // to "vp9".
  return mime == "video/H264" || mime == "video/h264" ? "h264" : "vp9";
}

void Wiring::onVideoCodec(const std::string&, const std::string& mime) {
  const std::string codec = codecOfMime(mime);
  if (!app_.ensureDecoder(codec)) base::Logf("no se pudo crear el decoder para el códec %s (%s)", codec, mime);
}

void Wiring::onVideoFrame(const std::string& peer, std::vector<uint8_t> frame) {
  // submitFrame reads the viewed peer and the sharpening setting under the
  // lock and drops frames of any other peer.
  app_.submitFrame(peer, std::move(frame));
}

void Wiring::onOpen(const std::string& peer, const std::string& label) {
  // The first message depends on the peer's role and travels on "meta", so the opening of another
  // channel triggers nothing.
  if (label != "meta") return;
  bool viewing;
  int quality;
  {
    std::lock_guard lock(app_.mu_);
    viewing = app_.controlling_.count(peer) > 0;
    quality = app_.cfg_.quality;
  }
  control::Msg m;
  if (viewing) {
    m.type = control::type::kQuality;
    // A setting of -2 asks for the width of the view and is resolved here, at sending time: a view
    // 1003 wide gives a cap of 1000. Other values, -1 among them, go out unchanged.
    m.quality_cap = quality == -2 ? app_.vw().fitWidth() : quality;
  } else {
    m.type = control::type::kDisplays;
    if (parts_.displays) m.displays = parts_.displays();
  }
  sendMeta(peer, m);
}

void Wiring::onPath(const std::string& peer, bool relayed, const std::string& detail) {
  if (peer != viewPeer()) return;
  app_.vw().setPath(relayed ? "  ·  vía relay (TURN)" : "  ·  P2P directo");
  app_.windowTitle(app_.peerLabel(peer));
  audit(base::Sprintf("sesión establecida con %s (%s)", peer, detail));
}

void Wiring::onRejected(const std::string& peer, const std::string& reason) {
  app_.setStatus("conexión rechazada por %s: %s", peer, reason);
  toast(ToastKind::Error, "Conexión rechazada por " + peer);
  app_.backHome();
}

void Wiring::onFailed(const std::string& peer, const std::string& reason) {
  bool viewed;
  {
    std::lock_guard lock(app_.mu_);
    app_.controlling_.erase(peer);
    app_.incoming_.erase(peer);
    // Noted in the same locked block that removes the peer, before the sessionEnded hooks run, so
    // the return home below rests on the state at the moment of failure. A failed controller thus
    // leaves the viewer on screen.
    viewed = app_.viewPeer_ == peer;
    app_.sessDirty_ = true;
  }
  if (parts_.shareStop) parts_.shareStop(peer);
  app_.setStatus("no se pudo conectar con %s: %s", peer, reason);
  toast(ToastKind::Error, "No se pudo conectar con " + peer + ": " + reason);
  audit(base::Sprintf("conexión fallida con %s (%s)", peer, reason));
  app_.sessionEnded(peer);
  if (viewed) app_.backHome();
}

void Wiring::onConnectionLost(const std::string& peer) {
  if (parts_.shareRelease) parts_.shareRelease(peer);
}

void Wiring::onChannelClosed(const std::string& peer, const std::string& label) {
  // Input travels on "control" alone, so closing "file" or "meta" lets go of nothing.
  if (label == "control" && parts_.shareRelease) parts_.shareRelease(peer);
}

// ---- Router -----------------------------------------------------------------

void Wiring::onData(const std::string& peer, const std::string& label, std::span<const uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (label == "file") {
    if (parts_.receiveFile) parts_.receiveFile(peer, data);
    return;
  }
  if (label == "control") {
    auto events = input::DecodeBatch(text);
    // A batch that does not decode is dropped whole, with no log line and no answer.
    if (!events) return;
    bool controller;
    {
      std::lock_guard lock(app_.mu_);
      // Membership is read once for the whole batch and the lock is released before the first
      // inject. The events then go in batch order, which keeps a move ahead of the press that
      // depends on its position.
      controller = app_.incoming_.count(peer) > 0;
    }
    if (!controller || !parts_.inject) return;
    for (const auto& e : *events) parts_.inject(peer, e);
    return;
  }
  if (label == "meta") {
    auto m = control::Decode(text);
    if (!m) return;
    routeMeta(peer, *m);
  }
}

void Wiring::routeMeta(const std::string& peer, const control::Msg& m) {
  const std::string& t = m.type;
  if (t == control::type::kCursor) {
    if (peer == viewPeer()) app_.vw().setCursor(m.cursor_x, m.cursor_y, m.cursor_visible);
  } else if (t == control::type::kSelect) {
    if (parts_.selectDisplay) parts_.selectDisplay(peer, m.display);
  } else if (t == control::type::kMetrics) {
    // A message without its record is ignored, which also keeps the dereference below valid.
    if (m.metrics && peer == viewPeer()) {
      control::MetricsInfo mi = *m.metrics;
      // The copy keeps the host's figures except the round trip, replaced by the one measured
      // here, or by 0 without rttMs. A reported 99 with 12.5 measured here shows 12.5.
      mi.rtt = parts_.rttMs ? parts_.rttMs(peer) : 0;
      app_.vw().setMetrics(mi);
    }
  } else if (t == control::type::kQuality) {
    if (parts_.setQuality) parts_.setQuality(peer, m.quality_cap);
  } else if (t == control::type::kDisplays) {
    app_.setDisplays(peer, m.displays);
  } else if (t == control::type::kClipboard) {
    if (parts_.onClipboard) parts_.onClipboard(peer, m);
  } else if (t == control::type::kViewOnly) {
    // Only the viewed peer may switch this machine's input to it; the
    // scene's flag follows the application's.
    {
      std::lock_guard lock(app_.mu_);
      if (peer != app_.viewPeer_) return;
      app_.viewOnly_ = m.view_only;
    }
    app_.vw().setViewOnly(m.view_only);
  } else if (t == control::type::kScreenshot) {
    toast(ToastKind::Info, "Captura de pantalla recibida del remoto");
  } else if (t == control::type::kCursorShape) {
    if (peer == viewPeer()) app_.vw().setCursorShape(m.cursor_shape);
  }
}

// ---- Sharing engine ---------------------------------------------------------

void Wiring::onCursor(const std::string& peer, int x, int y, bool visible) {
  control::Msg m;
  m.type = control::type::kCursor;
  m.cursor_x = x;
  m.cursor_y = y;
  m.cursor_visible = visible;
  sendMeta(peer, m);
}

void Wiring::onMetrics(const std::string& peer, const control::MetricsInfo& metrics) {
  control::Msg m;
  m.type = control::type::kMetrics;
  m.metrics = metrics;
  sendMeta(peer, m);
}

// ---- File receiver ----------------------------------------------------------

std::string Wiring::receivingText(const std::string& name, int64_t received, int64_t size) {
  // Multiplying before the integer division keeps the percentage: 16000 of 300000 is 1600000 /
  // 300000 = 5, while dividing first would give 0. A size of zero or less has no percentage and
  // shows "…" instead.
  if (size > 0) return base::Sprintf("Recibiendo %s %d%%", name, received * 100 / size);
  return base::Sprintf("Recibiendo %s %s", name, "…");
}

void Wiring::onProgress(uint32_t, const std::string& name, int64_t received, int64_t size) {
  if (parts_.setXfer) parts_.setXfer(receivingText(name, received, size));
}

void Wiring::onDone(uint32_t, const std::string& name, const std::filesystem::path& path) {
  if (parts_.setXfer) parts_.setXfer(base::Sprintf("Recibido %s", name));
  base::Logf("fichero recibido: %s", base::PathToUTF8(path));
  toast(ToastKind::Success, "Archivo recibido: " + name);
}

// A transfer cut short (its sender gone, a write failure) does not leave its
// last progress line standing.
void Wiring::onReceiveFailed(uint32_t, const std::string& name, const std::string& why) {
  if (parts_.setXfer) parts_.setXfer(base::Sprintf("error recibiendo %s: %s", name, why));
}

}  // namespace talvo::app::assembly
