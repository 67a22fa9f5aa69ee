// The handlers that join the program's components: what the signalling
// client, the peer-link manager, the sharing engine and the file receiver
// report, and the router of the messages received on the "file", "control"
// and "meta" channels.
//
// Every handler takes the application's lock only for short reads and
// writes and releases it before calling a component, a toast, the audit log
// or the tray.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.h"
#include "control/msg.h"
#include "input/event.h"
#include "protocol/protocol.h"

namespace talvo::rtc {
class VideoOut;
}

namespace talvo::app::assembly {

// The operations of the components around the application object that the
// handlers call. Empty ones are skipped.
struct Parts {
  // File receiver.
  std::function<void(const std::string& peer, std::span<const uint8_t> msg)> receiveFile;
  // Ends the peer's transfers not yet received whole, removing their files.
  std::function<void(const std::string& peer)> dropTransfers;
  // Sharing engine.
  std::function<void(std::stop_token ctx, const std::string& peer, std::shared_ptr<rtc::VideoOut> out)> shareStart;
  std::function<void(const std::string& peer)> shareStop;
  // Lets go of what the peer holds down on this machine, its session kept.
  std::function<void(const std::string& peer)> shareRelease;
  std::function<void(const std::string& peer, const input::Event& e)> inject;
  std::function<void(const std::string& peer, int display)> selectDisplay;
  std::function<void(const std::string& peer, int cap)> setQuality;
  std::function<std::vector<control::DisplayInfo>()> displays;
  // Peer-link manager.
  std::function<double(const std::string& peer)> rttMs;
  std::function<void(const std::vector<protocol::ICEServer>&)> setICEServers;
  // The server address the signalling client uses now.
  std::function<std::string()> serverURL;
  // Clipboard messages of a peer.
  std::function<void(const std::string& peer, const control::Msg& m)> onClipboard;
  // The transfer line of the file drop.
  std::function<void(const std::string& text)> setXfer;
};

class Wiring {
 public:
  // Joins the application's sessionEnded hook: the end of a session, however
  // it came (closed, failed, the controller kicked, the viewer gone home),
  // ends the transfers its peer had not finished.
  Wiring(core::App& app, Parts parts, std::stop_token ctx);

  // ---- Signalling client ----------------------------------------------
  void onRegistered(const std::vector<protocol::ICEServer>& ice);
  void onStatus(const std::string& text);

  // ---- Peer-link manager ----------------------------------------------
  void onVideoSend(const std::string& peer, std::shared_ptr<rtc::VideoOut> out);
  void onVideoCodec(const std::string& peer, const std::string& mime);
  void onVideoFrame(const std::string& peer, std::vector<uint8_t> frame);
  void onOpen(const std::string& peer, const std::string& label);
  void onPath(const std::string& peer, bool relayed, const std::string& detail);
  void onRejected(const std::string& peer, const std::string& reason);
  void onFailed(const std::string& peer, const std::string& reason);
  // The peer's input can no longer arrive, for now or for good: what it
  // holds down on this machine is let go.
  void onConnectionLost(const std::string& peer);
  void onChannelClosed(const std::string& peer, const std::string& label);
  // The router of received channel messages.
  void onData(const std::string& peer, const std::string& label, std::span<const uint8_t> data);

  // ---- Sharing engine ----------------------------------------------------
  void onCursor(const std::string& peer, int x, int y, bool visible);
  void onMetrics(const std::string& peer, const control::MetricsInfo& m);

  // ---- File receiver -----------------------------------------------------
  void onProgress(uint32_t id, const std::string& name, int64_t received, int64_t size);
  void onDone(uint32_t id, const std::string& name, const std::filesystem::path& path);
  void onReceiveFailed(uint32_t id, const std::string& name, const std::string& why);

  // The codec of a video MIME type: "h264" or "vp9".
  static std::string codecOfMime(std::string_view mime);
  // The transfer line of a file being received.
  static std::string receivingText(const std::string& name, int64_t received, int64_t size);

 private:
  void routeMeta(const std::string& peer, const control::Msg& m);
  void sendMeta(const std::string& peer, const control::Msg& m);
  void toast(core::ToastKind k, const std::string& text);
  void audit(const std::string& line);
  std::string viewPeer();

  core::App& app_;
  Parts parts_;
  std::stop_token ctx_;
};

}  // namespace talvo::app::assembly
