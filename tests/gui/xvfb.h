// A private X server for one test, and what a user does with it: look, click, type, close.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvalume::testing {

/// Xvfb on the first free display number from :90 on, without TCP, stopped with the object.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  /// False when no server could be started (the reason is in Problem()).
  bool Running() const { return display_ != nullptr; }
  const std::string& Problem() const { return problem_; }
  /// ":<n>", for DISPLAY.
  const std::string& Name() const { return name_; }
  /// The test's own connection to the server.
  Display* Connection() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string problem_;
  Display* display_ = nullptr;
};

/// True when the Xvfb program is installed.
bool XvfbInstalled();

/// The pixels of a screen area, three bytes (red, green, blue) per pixel.
struct Capture {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;

  struct Colour {
    int r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
  };
  /// The pixel at screen coordinates inside the capture.
  Colour At(int screenX, int screenY) const;
  /// How many pixels of the area (screen coordinates) have exactly this colour.
  int Count(int areaX, int areaY, int areaW, int areaH, Colour colour) const;
  /// How many pixels of the area differ from this colour.
  int CountOther(int areaX, int areaY, int areaW, int areaH, Colour colour) const;
};

/// Colours of the header picture below and of the progress bar's fill.
inline constexpr Capture::Colour kBlue{0, 0, 255};
inline constexpr Capture::Colour kYellow{255, 255, 0};
inline constexpr Capture::Colour kGrey{128, 128, 128};

/// A 300 × 60 header picture, blue left half and yellow right half, scrambled as "updater.bmp"
/// is stored.
std::vector<uint8_t> ScrambledHeaderPicture();

/// What the root window shows in the rectangle.
Capture CaptureScreen(Display* display, int x, int y, int width, int height);

/// Writes the capture as a PNG file; false on failure.
bool SavePng(const Capture& capture, const std::string& path);

/// A mapped top-level window: its id, title and place on the screen.
struct TopWindow {
  Window id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
};

/// The mapped top-level windows, oldest first.
std::vector<TopWindow> TopWindows(Display* display);

/// Waits (up to `timeoutMs`) until `done` holds, checking every 20 ms; returns the last result.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000);

/// Moves the pointer there and clicks the left button, as the input devices would.
void ClickAt(Display* display, int x, int y);
/// Presses and releases the key of this keysym with the pointer over (x, y).
void PressKey(Display* display, int x, int y, unsigned long keysym);
/// What the window manager sends when the close box is used.
void SendClose(Display* display, Window window);

}  // namespace korvalume::testing
