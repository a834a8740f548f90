// WinApplication: the updater's window - header picture, status, progress bar, rate, one button.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "gui/window_layout.h"
#include "ui/application.h"

namespace korvalume {

/// Title of the window and caption of every message box.
inline constexpr const char* kWindowTitle = "Korvalume Smart Updater";

/// True when the window can be shown: on X, when DISPLAY names a server that answers; on
/// Windows, when a hidden top-level window can be created (a service, a session without a
/// desktop and Wine without a display have none). Without it the updater runs on the console
/// unless the window is forced.
bool DisplayAvailable();

/// The window shell. Initialize opens the display and the window; a 100 ms timer ticks the owner
/// and the button calls its ButtonPressed. Its message boxes are modal: the timer keeps running
/// beneath them, and the owner is the one to ignore ticks that arrive while it waits in one.
/// Closing the window ends Run like Quit does, but without the owner's closing steps; Escape,
/// which a toolkit may take as "close", does nothing here.
class WinApplication : public Application {
 public:
  WinApplication();
  ~WinApplication() override;

  /// Dispatches events until the window is closed or Quit; logs "Main message loop" and "Exit
  /// Programm", then Quit; returns 0.
  int Run() override;
  /// Opens the display and creates the window (hidden until the window-enabled mark is set).
  /// False, after "InitInstance failed" in the updater log and a line on standard error, when
  /// no display can be opened.
  bool Initialize(int showCommand, const std::string& commandLine, Watchdog* watchdog,
                  const FrameworkString& language) override;
  /// Closes the window and stops its timer; nothing when it is already closed.
  void Quit() override;
  void SetStatusText(const std::u16string& text) override;
  void SetButtonText(const std::u16string& text) override;
  void StopTimer() override;
  /// Clamps and stores; the bar is repainted unless the new fill reaches its right edge (a full
  /// bar is drawn full at the next repaint anyway).
  void SetProgress(float progress) override;
  void SetRateText(const std::u16string& text) override;
  using Application::Print;
  /// At most 1024 characters to the updater log and, with the window enabled, standard output.
  int Print(std::u16string_view format, std::initializer_list<WideArg> args) override;
  void AppendLastError(std::u16string& text) override;
  /// A modal box with the title, the text, an OK button and the error sign when `error`; on
  /// standard output instead when no display can be opened.
  void ShowMessage(const FrameworkString& text, bool error) override;
  /// The system's last error text, a line feed and the text: in a message box with the window
  /// enabled, in the updater log otherwise.
  void LastErrorMessage(const std::u16string& text) override;

  /// Where the controls are (valid after Initialize).
  const WindowLayout& Layout() const { return layout_; }
  bool HasPicture() const;
  bool WindowOpen() const;

  /// The toolkit's widgets (or the system's window handles), kept out of this header so its
  /// users need neither toolkit nor system headers.
  struct Widgets;

 private:
  void CreateWindow(bool visible);
  void WindowClosed();

  std::unique_ptr<Widgets> ui_;
  WindowLayout layout_;
};

}  // namespace korvalume
