// The window's look: the UI scale and the size rule, the two palettes, the
// theme with its text faces and image sets, and the widget factories every
// screen is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/color.h"
#include "ui/fit.h"
#include "ui/font.h"
#include "ui/image.h"
#include "ui/widget.h"

namespace talvo::ui {

// Sets the UI scale from the monitor when hidpi is on (and the monitor
// reports a scale above 0), else 1. Where a layout of `fit` pixels at scale
// 1 (the program's smallest window) cannot fit the display's work area at
// the monitor's scale, the UI scale is the largest at which it fits, never
// below 1 (FitScale). Called once at start, before newTheme.
void initUIScale(bool hidpi, base::Point fit = {});
// The device scale factor of the current monitor; 0 when none is known.
double monitorScale();
// The factor from the window's outside size to its drawing surface: 1 with
// hidpi off, else the monitor's scale, read again at most once a second.
double geomScale();
// Base sizes through the UI scale: n, or n x scale + 0.5 truncated when the
// scale is above 1.
int sc(int n);
float scf(float f);
double uiScale();
bool hidpiOn();

// Test seams: where monitorScale reads the monitor and the clock geomScale
// reads (nanoseconds since the Unix epoch). Empty functions restore the real ones.
void setMonitorScaleSource(std::function<double()> f);
// Where initUIScale reads the display's work area (DisplayWorkArea).
void setWorkAreaSource(std::function<std::optional<WorkArea>()> f);
void setScaleClock(std::function<int64_t()> f);

struct palette {
  Color textCol, dimCol, accent, online, offline, bg, panelBg, barBg, sideBg, sideFg, inputBg, cardBrd, tabBg,
      danger, warn;
};

inline constexpr palette lightPalette{
    {27, 36, 48, 255},    {107, 116, 128, 255}, {30, 111, 217, 255},  {40, 167, 69, 255},  {184, 192, 203, 255},
    {238, 241, 245, 255}, {255, 255, 255, 255}, {223, 228, 234, 255}, {27, 36, 48, 255},   {200, 208, 218, 255},
    {244, 246, 249, 255}, {224, 228, 234, 255}, {20, 91, 184, 255},   {220, 53, 69, 255},  {253, 126, 20, 255}};
inline constexpr palette darkPalette{
    {232, 236, 241, 255}, {138, 148, 162, 255}, {77, 158, 245, 255}, {61, 199, 93, 255}, {80, 88, 101, 255},
    {20, 26, 36, 255},    {30, 38, 51, 255},    {17, 22, 31, 255},   {13, 17, 24, 255},  {138, 148, 162, 255},
    {37, 46, 61, 255},    {42, 52, 68, 255},    {26, 68, 128, 255},  {240, 80, 96, 255}, {253, 158, 52, 255}};

// A button image set from a base colour: idle c, hover lighten(c, step),
// pressed darken(c, step).
ButtonImage buttonImageFrom(Color c, int step);

struct theme {
  Face face, bold, big, mono, small, faceSm;
  Color white, dim, accent, online, offline;
  Color bg, panelBg, barBg, sideBg, sideFg, danger, warn;
  ButtonImage btnImg, btnGrayImg, btnTabImg, btnDangerImg;
  ButtonTextColor btnTextCol, btnGrayText, btnTabText, btnDangerTxt;
  TextInputImage inputImg;
  TextInputColor inputCol;
  // Called by input and inputCompact with every input they make, when set.
  std::function<void(const std::shared_ptr<TextInput>&)> register_;

  std::shared_ptr<Text> text(const std::string& s, const Face& f, Color c) const;
  std::shared_ptr<Button> iconButton(const IconFunc& icon, std::function<void()> onClick) const;
  std::shared_ptr<Button> buttonImg(const std::string& label, const ButtonImage& img, const ButtonTextColor& col,
                                    std::function<void()> onClick) const;
  std::shared_ptr<Button> buttonImgCompact(const std::string& label, const ButtonImage& img,
                                           const ButtonTextColor& col, std::function<void()> onClick) const;
  std::shared_ptr<Button> button(const std::string& label, std::function<void()> onClick) const;
  std::shared_ptr<Button> buttonSecondary(const std::string& label, std::function<void()> onClick) const;
  std::shared_ptr<Button> buttonDanger(const std::string& label, std::function<void()> onClick) const;
  std::shared_ptr<Button> buttonCompact(const std::string& label, std::function<void()> onClick) const;
  std::shared_ptr<Button> buttonSecondaryCompact(const std::string& label, std::function<void()> onClick) const;
  std::shared_ptr<Button> buttonTabCompact(const std::string& label, std::function<void()> onClick) const;
  // The bool and the index live with the caller and must outlive the button.
  std::shared_ptr<Button> toggleCompact(const std::string& label, bool* value) const;
  std::shared_ptr<Button> cycleCompact(const std::string& label, std::vector<std::string> options, int* index) const;
  std::shared_ptr<TextInput> input(const std::string& placeholder, int minWidth, bool masked,
                                   std::function<void(const std::string&)> onSubmit) const;
  std::shared_ptr<TextInput> inputCompact(const std::string& placeholder, int minWidth, bool masked) const;
  std::shared_ptr<Container> col(int spacing, std::vector<std::shared_ptr<Widget>> children) const;
  std::shared_ptr<Container> row(int spacing, std::vector<std::shared_ptr<Widget>> children) const;
  std::shared_ptr<Container> card(const std::string& title) const;
};

// The theme of the light or the dark palette, with the embedded faces;
// register_ stays empty.
theme newTheme(bool dark);

}  // namespace talvo::ui
