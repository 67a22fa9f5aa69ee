// The tray on Linux: an XEmbed icon docked into the freedesktop system tray
// and balloons as desktop notifications. (First stage: no tray.)
#include "ui/tray.h"

namespace talvo::ui {

struct sysTray::Impl {
  std::string tooltip;
  std::function<void()> onQuit;
};

sysTray::sysTray(std::string tooltip, std::function<void()> onQuit) : impl_(std::make_unique<Impl>()) {
  impl_->tooltip = std::move(tooltip);
  impl_->onQuit = std::move(onQuit);
}
sysTray::~sysTray() { stop(); }
void sysTray::start() {}
void sysTray::stop() {}
void sysTray::notify(const std::string&, const std::string&) {}
void sysTray::pollWindow() {}
void sysTray::restoreMain() {}
bool sysTray::ready() const { return false; }

}  // namespace talvo::ui
