// A Windows program that shows the updater's window with fixed contents, for a test on the
// Linux side to look at and press. It notes the window's place in "layout.txt" once shown and
// what happened on standard output; "message" shows an error box at the first tick.
#include <cstdio>
#include <cstring>
#include <string>

#include "gui/win_application.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace korvalume {
namespace {

class ProbeOwner : public ApplicationOwner {
 public:
  ProbeOwner(WinApplication& app, bool message) : app_(app), message_(message) { app.SetOwner(this); }
  void Tick() override {
    ++ticks_;
    if (inBox_) {
      ++ticksInBox_;
      return;
    }
    if (message_ && ticks_ == 1) {
      inBox_ = true;
      app_.ShowMessage(FrameworkString("Probe error"), true);
      inBox_ = false;
      std::printf("message closed, ticks during it: %d\n", ticksInBox_);
    }
  }
  void ButtonPressed() override {
    std::printf("button pressed\n");
    app_.StopTimer();
    app_.Quit();
  }

 private:
  WinApplication& app_;
  bool message_;
  bool inBox_ = false;
  int ticks_ = 0;
  int ticksInBox_ = 0;
};

int Probe(bool message) {
  Application::SetWindowEnabled(true);
  WinApplication app;
  ProbeOwner owner(app, message);
  if (!app.Initialize(1, "", nullptr, FrameworkString("en"))) return 4;
  app.SetStatusText(u"Packets 1 / 2");
  app.SetRateText(u"120 KB/s");
  app.SetButtonText(u"Skip");
  app.SetProgress(0.5f);
  // Where the client area is on the screen, so the test can find each control, and the
  // system's colour of grey text, which the bar is filled with.
  HWND window = ::FindWindowW(nullptr, L"Korvalume Smart Updater");
  POINT origin{0, 0};
  if (window != nullptr) ::ClientToScreen(window, &origin);
  const WindowLayout& l = app.Layout();
  const COLORREF grey = ::GetSysColor(COLOR_GRAYTEXT);
  if (FILE* file = std::fopen("layout.tmp", "w")) {
    std::fprintf(file, "%ld %ld %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", origin.x,
                 origin.y, app.HasPicture() ? 1 : 0, l.picture.x, l.picture.y, l.picture.w, l.picture.h,
                 l.status.x, l.status.y, l.status.w, l.status.h, l.bar.x, l.bar.y, l.bar.w, l.bar.h,
                 l.button.x, l.button.y, l.button.w, l.button.h, GetRValue(grey), GetGValue(grey),
                 GetBValue(grey));
    std::fclose(file);
    std::rename("layout.tmp", "layout.txt");
  }
  const int code = app.Run();
  std::printf("loop ended with %d\n", code);
  return 0;
}

}  // namespace
}  // namespace korvalume

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Line ends as written, so the test reads the same lines on every system.
  _setmode(_fileno(stdout), _O_BINARY);
  return korvalume::Probe(argc > 1 && std::strcmp(argv[1], "message") == 0);
}
