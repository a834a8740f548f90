// Application: the user-interface shell the updater drives; this base is the console version.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "framework/framework_string.h"
#include "framework/log.h"

namespace korvalume {

class Watchdog;

/// What the shell calls back on the object that owns it (the updater): one step per timer
/// tick and the press of its one button. The updater implements it with its first two
/// virtual operations.
class ApplicationOwner {
 public:
  virtual ~ApplicationOwner() = default;
  virtual void Tick() = 0;
  virtual void ButtonPressed() = 0;
};

/// The user-interface shell. One instance per process, reachable through Current() from its
/// construction to its destruction. This base writes status texts and messages to standard
/// output and ticks its owner until Quit; the window overrides every virtual operation. No
/// operation fails loudly or throws.
class Application {
 public:
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// Clears the process-wide pointer (when it still points here).
  virtual ~Application();
  /// Ticks the owner every kConsoleTickMs (from the start of one tick to the next) until Quit;
  /// returns 0. Without an owner nothing could ever end the loop, so it returns at once.
  virtual int Run();
  /// Stores the language and clears the quit mark; true.
  virtual bool Initialize(int showCommand, const std::string& commandLine, Watchdog* watchdog,
                          const FrameworkString& language);
  /// Ends Run after the current tick.
  virtual void Quit();
  /// The text and a line end on standard output (UTF-8).
  virtual void SetStatusText(const std::u16string& text);
  /// Nothing on the console.
  virtual void SetButtonText(const std::u16string& text);
  /// Nothing on the console.
  virtual void StopTimer();
  /// Stores the fraction clamped to 0.0 ... 1.0 (a NaN counts as 0).
  virtual void SetProgress(float progress);
  /// As SetStatusText.
  virtual void SetRateText(const std::u16string& text);
  /// Formats a wide text (see FormatWide); the console writes nothing and returns 0, the
  /// window returns the number of characters written. Derived classes that override it add
  /// `using Application::Print;` to keep the variadic form below visible.
  virtual int Print(std::u16string_view format, std::initializer_list<WideArg> args);
  /// Appends a line feed and the system's text of the last error; nothing on the console.
  virtual void AppendLastError(std::u16string& text);
  /// The text and a line end on standard output.
  virtual void ShowMessage(const FrameworkString& text, bool error);
  /// Reports an error with the system's last error text; nothing on the console.
  virtual void LastErrorMessage(const std::u16string& text);

  /// Print with its arguments listed directly: Print(u"%s: %i", name, count).
  template <typename... Args>
  int Print(std::u16string_view format, const Args&... args) {
    return Print(format, {WideArg(args)...});
  }

  /// The process-wide shell, or null when none exists.
  static Application* Current();

  /// The process-wide mark the updater sets once a normal run is about to open its window. Until
  /// then a window stays hidden and reports go to the updater log instead of the screen, so the
  /// one-shot modes never pop up anything.
  static void SetWindowEnabled(bool enabled);
  static bool WindowEnabled();

  /// The game and edition the window names its class after; the updater sets them before
  /// Initialize.
  void SetGameNames(const FrameworkString& game, const FrameworkString& edition) {
    gameName_ = game;
    edition_ = edition;
  }
  /// The name format filled with the game and the edition, at most 259 characters.
  std::u16string WindowClassName() const;

  void SetOwner(ApplicationOwner* newOwner) { owner_ = newOwner; }
  ApplicationOwner* Owner() const { return owner_; }
  float Progress() const { return progress_; }
  bool QuitRequested() const { return quit_; }
  const FrameworkString& Language() const { return language_; }

  /// Period of the console Run loop's ticks.
  static constexpr uint32_t kConsoleTickMs = 100;

 protected:
  /// The system's text of an error code in this shell's language, or the code as "0x%08x" when
  /// the system has none.
  std::u16string SystemErrorText(int code) const;

  // What the window draws and names itself by, beside the state the console uses too.
  int32_t pictureWidth_ = 300;
  int32_t pictureHeight_ = 60;
  FrameworkString language_;
  ApplicationOwner* owner_ = nullptr;
  float progress_ = 0.0f;
  std::u16string nameFormat_ = u"KorvalumeUpdater-%S-%S";
  std::u16string pictureFile_ = u"updater.bmp";
  FrameworkString gameName_;
  FrameworkString edition_;
  bool quit_ = false;
};

}  // namespace korvalume
