// The window on FLTK: layout, custom-drawn bar and picture, timer, modal message boxes.
#include "gui/win_application.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "framework/log.h"
#include "framework/text.h"
#include "gui/bitmap.h"
#include "gui/shown_text.h"
#include "platform/environment.h"

#if defined(__SANITIZE_ADDRESS__)
// The toolkit's font cache keeps the font configuration's patterns until the process ends and
// never frees them; the leak checker of the sanitizer build would report them at every exit of
// a program that opened the window. Only allocations made inside that library are exempt, so a
// leak of this code base's own still fails.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace korvalume {

namespace {

constexpr double kTickSeconds = Application::kConsoleTickMs / 1000.0;
// The font is 15 pixels high from the top of its tallest letter to the bottom of its lowest,
// as the two-line texts' 30-pixel boxes need; the toolkit sizes fonts by their em, which is
// smaller, so the size is found once the font can be measured.
constexpr int kFontHeight = 15;
// The toolkit's slot for the window's font, named "Arial" so that the font configuration picks
// it or its metric twin where installed (the texts were laid out for its widths), else its
// default sans-serif face.
constexpr Fl_Font kFont = FL_FREE_FONT;
constexpr size_t kMaxPrintCharacters = 1024;
constexpr const char* kPlainPictureFile = "tmp.bmp";
// The classic desktop's colour of grey (disabled) text, in which the bar is filled.
const Fl_Color kGreyTextColour = fl_rgb_color(128, 128, 128);
const Fl_Color kErrorSignColour = fl_rgb_color(204, 0, 0);

// The progress bar: a sunken edge around a fill from the left up to the fraction.
class ProgressBar : public Fl_Widget {
 public:
  ProgressBar(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void SetFraction(float fraction) { fraction_ = fraction; }

 protected:
  void draw() override {
    draw_box(FL_DOWN_BOX, FL_BACKGROUND_COLOR);
    const int left = x() + Fl::box_dx(FL_DOWN_BOX);
    const int top = y() + Fl::box_dy(FL_DOWN_BOX);
    const int right = left + w() - Fl::box_dw(FL_DOWN_BOX);
    const int height = h() - Fl::box_dh(FL_DOWN_BOX);
    const int edge = ProgressEdge(left, right, fraction_);
    if (edge > left) fl_rectf(left, top, edge - left, height, kGreyTextColour);
  }

 private:
  float fraction_ = 0.0f;
};

// The header picture, cut to the size the layout gives it whatever the file's own size.
class PictureBox : public Fl_Widget {
 public:
  PictureBox(int x, int y, int w, int h, RgbImage picture)
      : Fl_Widget(x, y, w, h),
        picture_(std::move(picture)),
        image_(picture_.pixels.data(), picture_.width, picture_.height, 3) {}

 protected:
  void draw() override {
    fl_push_clip(x(), y(), w(), h());
    image_.draw(x(), y());
    fl_pop_clip();
  }

 private:
  RgbImage picture_;  // the pixels image_ points into
  Fl_RGB_Image image_;
};

// The error sign of a message box: a red disc with a white cross.
class ErrorSign : public Fl_Widget {
 public:
  ErrorSign(int x, int y, int size) : Fl_Widget(x, y, size, size) {}

 protected:
  void draw() override {
    fl_color(kErrorSignColour);
    fl_pie(x(), y(), w(), h(), 0, 360);
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID, 3);
    const int inset = w() / 3;
    fl_line(x() + inset, y() + inset, x() + w() - inset, y() + h() - inset);
    fl_line(x() + w() - inset, y() + inset, x() + inset, y() + h() - inset);
    fl_line_style(0);
  }
};

// Opens the toolkit's display once; false when there is none. The toolkit's own opening ends
// the process without a display, so it only ever gets one that is already open.
bool OpenDisplay() {
  if (fl_display != nullptr) return true;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  fl_open_display(display);
  Fl::set_font(kFont, "Arial");
  return true;
}

// The largest toolkit size of the font whose lines are at most kFontHeight high.
int MeasureFontSize() {
  int size = kFontHeight;
  for (; size > 8; --size) {
    fl_font(kFont, size);
    if (fl_height() <= kFontHeight) break;
  }
  return size;
}

void StyleText(Fl_Widget& widget, int fontSize) {
  widget.labelfont(kFont);
  widget.labelsize(fontSize);
  // Clipped like a static control: a long text never paints over the bar below it.
  widget.align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
}

// What the toolkit shows: symbols after "@" and "&" shortcuts would change the texts, and a
// control character would be drawn as a sign of its own.
std::string LabelText(const std::u16string& text) {
  std::string label;
  for (char c : WideToUtf8(ShownText(text))) {
    if (c == '@' || c == '&') label += c;
    label += c;
  }
  return label;
}

void OnTimer(void* self);

}  // namespace

struct WinApplication::Widgets {
  // The window's class: the name format filled with the game and the edition. Before the window,
  // which may point at it, so it outlives it.
  std::string className;
  // Drawn off screen and copied in one piece: the status and rate texts change at every tick,
  // and a window drawn straight to the screen would show each frame half painted.
  std::unique_ptr<Fl_Double_Window> window;
  Fl_Box* status = nullptr;  // children: owned and deleted by the window
  Fl_Box* rate = nullptr;
  Fl_Button* button = nullptr;
  ProgressBar* bar = nullptr;
  PictureBox* picture = nullptr;
  bool open = false;
  bool timer = false;
  int fontSize = 0;  // measured once the display is open
};

namespace {

void OnTimer(void* self) {
  // Rearmed before the tick, so a tick that stops the timer removes this very repetition.
  Fl::repeat_timeout(kTickSeconds, OnTimer, self);
  auto* app = static_cast<WinApplication*>(self);
  if (app->Owner() != nullptr) app->Owner()->Tick();
}

}  // namespace

bool DisplayAvailable() {
  if (fl_display != nullptr) return true;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

WinApplication::WinApplication() : ui_(std::make_unique<Widgets>()) {}

WinApplication::~WinApplication() {
  StopTimer();
  ui_->window.reset();
}

bool WinApplication::HasPicture() const { return ui_->picture != nullptr; }

bool WinApplication::WindowOpen() const { return ui_->open; }

bool WinApplication::Initialize(int /*showCommand*/, const std::string& /*commandLine*/,
                                Watchdog* /*watchdog*/, const FrameworkString& newLanguage) {
  UpdaterLog("Application Initialization");
  language_ = newLanguage;
  // The system texts of errors come in German when no language is configured.
  if (language_.IsEmpty()) language_ = "de";
  quit_ = false;
  if (!OpenDisplay()) {
    std::u16string text = u"CreateWindow failed! " + nameFormat_ + u": cannot open the display";
    UpdaterLogWide(text);
    UpdaterLog("InitInstance failed");
    const std::string name = platform::GetEnvironment("DISPLAY").value_or("");
    std::fprintf(
        stderr,
        "updater: cannot open the display \"%s\" for the window; KORVALUME_UI=console runs without one\n",
        name.c_str());
    return false;
  }
  ui_->fontSize = MeasureFontSize();
  CreateWindow(WindowEnabled());
  return true;
}

void WinApplication::CreateWindow(bool visible) {
  int x = 0;
  int y = 0;
  int workX = 0;
  int workY = 0;
  int workW = 0;
  int workH = 0;
  Fl::screen_work_area(workX, workY, workW, workH, 0);
  const bool placed = workW > 0 && workH > 0;
  if (placed) CentredPosition(workW, workH, x, y);

  RgbImage picture;
  const std::string pictureFile = WideToUtf8(pictureFile_);
  const bool hasPicture = LoadHeaderPicture(pictureFile, kPlainPictureFile, picture);
  layout_ = ComputeLayout(hasPicture, pictureWidth_, pictureHeight_);

  Widgets& ui = *ui_;
  ui.window = std::make_unique<Fl_Double_Window>(layout_.width, layout_.height, kWindowTitle);
  Fl_Double_Window& window = *ui.window;
  if (placed) window.position(x, y);
  ui.className = WideToUtf8(WindowClassName());
  window.xclass(ui.className.c_str());
  window.size_range(layout_.width, layout_.height, layout_.width, layout_.height);
  window.color(FL_BACKGROUND_COLOR);
  window.callback(
      [](Fl_Widget* /*widget*/, void* self) {
        // The toolkit closes a window on Escape; a player pressing it out of habit would lose
        // the game start, so only the close box (and the window manager) closes this one.
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
        static_cast<WinApplication*>(self)->WindowClosed();
      },
      this);

  const LayoutRect& s = layout_.status;
  ui.status = new Fl_Box(s.x, s.y, s.w, s.h);
  StyleText(*ui.status, ui.fontSize);
  const LayoutRect& b = layout_.bar;
  ui.bar = new ProgressBar(b.x, b.y, b.w, b.h);
  const LayoutRect& r = layout_.rate;
  ui.rate = new Fl_Box(r.x, r.y, r.w, r.h);
  StyleText(*ui.rate, ui.fontSize);
  const LayoutRect& k = layout_.button;
  ui.button = new Fl_Button(k.x, k.y, k.w, k.h);
  ui.button->labelfont(kFont);
  ui.button->labelsize(ui.fontSize);
  ui.button->callback(
      [](Fl_Widget* /*widget*/, void* self) {
        auto* app = static_cast<WinApplication*>(self);
        if (app->Owner() != nullptr) app->Owner()->ButtonPressed();
      },
      this);
  if (hasPicture) {
    const LayoutRect& p = layout_.picture;
    ui.picture = new PictureBox(p.x, p.y, p.w, p.h, std::move(picture));
  }
  window.end();

  ui.open = true;
  if (visible) window.show();
  Fl::add_timeout(kTickSeconds, OnTimer, this);
  ui.timer = true;
}

int WinApplication::Run() {
  UpdaterLog("Main message loop");
  while (ui_->open) Fl::wait();
  UpdaterLog("Exit Programm");
  Quit();
  // Deleted only here: Quit may run inside a callback of the window's own button.
  ui_->window.reset();
  ui_->status = ui_->rate = nullptr;
  ui_->button = nullptr;
  ui_->bar = nullptr;
  ui_->picture = nullptr;
  return 0;
}

void WinApplication::WindowClosed() {
  StopTimer();
  if (ui_->window) ui_->window->hide();
  ui_->open = false;
}

void WinApplication::Quit() {
  quit_ = true;
  WindowClosed();
}

void WinApplication::SetStatusText(const std::u16string& text) {
  if (ui_->status == nullptr) return;
  ui_->status->copy_label(LabelText(text).c_str());
  ui_->window->redraw();
}

void WinApplication::SetButtonText(const std::u16string& text) {
  if (ui_->button != nullptr) ui_->button->copy_label(LabelText(text).c_str());
}

void WinApplication::SetRateText(const std::u16string& text) {
  if (ui_->rate == nullptr) return;
  ui_->rate->copy_label(LabelText(text).c_str());
  ui_->window->redraw();
}

void WinApplication::StopTimer() {
  if (!ui_->timer) return;
  Fl::remove_timeout(OnTimer, this);
  ui_->timer = false;
}

void WinApplication::SetProgress(float value) {
  Application::SetProgress(value);
  if (ui_->bar == nullptr) return;
  ui_->bar->SetFraction(progress_);
  const LayoutRect& bar = layout_.bar;
  if (ProgressEdge(bar.x, bar.x + bar.w, progress_) != bar.x + bar.w) ui_->bar->redraw();
}

int WinApplication::Print(std::u16string_view format, std::initializer_list<WideArg> args) {
  std::u16string text = FormatWide(format, args);
  if (text.size() > kMaxPrintCharacters) text.resize(kMaxPrintCharacters);
  UpdaterLogWide(text);
  if (WindowEnabled()) {
    const std::string bytes = WideToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
  return static_cast<int>(text.size());
}

void WinApplication::ShowMessage(const FrameworkString& text, bool error) {
  // Through the wide form, as every text shown: invalid bytes become "?" rather than garbage. A
  // message's CR LF and "\n\r" line ends show as line breaks alone, and "@" as itself (the
  // toolkit reads a single one as the start of a symbol).
  const std::u16string wide = Utf8ToWide(text.Text());
  if (!OpenDisplay()) {
    Application::ShowMessage(FrameworkString(WideToUtf8(wide)), error);
    return;
  }
  std::string shown;
  for (const char c : WideToUtf8(ShownText(wide))) {
    if (c == '@') shown += c;
    shown += c;
  }
  constexpr int kMargin = 15;
  constexpr int kSign = 32;
  constexpr int kButtonWidth = 80;
  constexpr int kButtonHeight = 26;
  if (ui_->fontSize == 0) ui_->fontSize = MeasureFontSize();
  fl_font(kFont, ui_->fontSize);
  int textW = 360;
  int textH = 0;
  fl_measure(shown.c_str(), textW, textH, 1);
  textW = std::max(textW, 120);
  textH = std::max(textH, kSign);
  const int textX = kMargin + (error ? kSign + kMargin : 0);
  const int width = std::max(textX + textW + kMargin, kButtonWidth + 2 * kMargin);
  const int height = kMargin + textH + kMargin + kButtonHeight + kMargin;

  Fl_Window box(width, height, kWindowTitle);
  box.set_modal();
  if (error) new ErrorSign(kMargin, kMargin, kSign);
  auto* label = new Fl_Box(textX, kMargin, textW, textH);
  label->copy_label(shown.c_str());
  label->labelfont(kFont);
  label->labelsize(ui_->fontSize);
  label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  auto* ok = new Fl_Return_Button((width - kButtonWidth) / 2, height - kMargin - kButtonHeight, kButtonWidth,
                                  kButtonHeight, "OK");
  ok->callback([](Fl_Widget* widget, void*) { widget->window()->hide(); });
  box.end();
  if (ui_->window && ui_->window->shown()) {
    box.position(ui_->window->x() + (ui_->window->w() - width) / 2, ui_->window->y() + 20);
  }
  box.show();
  // The loop dispatches the window's timer too; the owner ignores the ticks it cannot take.
  while (box.shown()) Fl::wait();
}

}  // namespace korvalume
