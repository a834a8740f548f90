// The window on plain Win32: window class, static controls, a GDI-drawn bar and picture, timer 2.
#include "gui/win_application.h"

#include <windows.h>
// The member of that name is meant, not the system's macro for CreateWindowW.
#undef CreateWindow

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/log.h"
#include "framework/text.h"
#include "gui/bitmap.h"
#include "platform/module_instance.h"

namespace korvalume {

namespace {

constexpr UINT_PTR kTimerId = 2;
constexpr size_t kMaxPrintCharacters = 1024;
constexpr int kFontHeight = 15;
constexpr int kIconResource = 132;
constexpr const char* kPlainPictureFile = "tmp.bmp";
// Overlapped with caption, system menu and minimize box; no sizing frame, no maximize box.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring Wide(const char* utf8) { return Wide(Utf8ToWide(utf8)); }

HINSTANCE Instance() { return static_cast<HINSTANCE>(platform::ModuleInstance()); }

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace

struct WinApplication::Widgets {
  WinApplication* app = nullptr;  // what the window procedure reaches through the window
  HWND window = nullptr;
  HWND status = nullptr;  // children: destroyed with the window
  HWND rate = nullptr;
  HWND button = nullptr;
  RECT barRect{};
  HFONT font = nullptr;
  HBITMAP picture = nullptr;
  HDC pictureDC = nullptr;
  HGDIOBJ pictureDCDefault = nullptr;  // what the memory context held before the picture
  int pictureWidth = 0;                // the picture's own size, which painting never exceeds
  int pictureHeight = 0;
  int showCommand = SW_SHOWNORMAL;
  std::wstring className;  // the name format filled with the game and the edition

  void Paint() const;
  // The window is gone (closed or destroyed): its handles are no longer valid.
  void Forget() { window = status = rate = button = nullptr; }
  void FreePicture();
};

namespace {

bool RegisterWindowClass(const std::wstring& className) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = WindowProcedure;
  windowClass.hInstance = Instance();
  windowClass.hIcon = ::LoadIconW(Instance(), MAKEINTRESOURCEW(kIconResource));
  windowClass.hIconSm = static_cast<HICON>(::LoadImageW(Instance(), MAKEINTRESOURCEW(kIconResource),
                                                        IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                        ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = className.c_str();
  // A second window of the same process (a test, a restart) finds the class already there.
  return ::RegisterClassExW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The decoded picture as a device-independent bitmap the window can copy from.
HBITMAP PictureBitmap(const RgbImage& image) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = image.width;
  info.bmiHeader.biHeight = -image.height;  // top row first, as decoded
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) return bitmap;
  auto* out = static_cast<uint8_t*>(bits);
  const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  for (size_t i = 0; i < count; ++i) {
    out[4 * i] = image.pixels[3 * i + 2];
    out[4 * i + 1] = image.pixels[3 * i + 1];
    out[4 * i + 2] = image.pixels[3 * i];
    out[4 * i + 3] = 0;
  }
  return bitmap;
}

HWND StaticText(HWND parent, const LayoutRect& r, HFONT font) {
  HWND control = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, r.x, r.y, r.w, r.h,
                                   parent, nullptr, Instance(), nullptr);
  if (control != nullptr && font != nullptr)
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

// The right edge of the filled part of the bar between these edges.
LONG FillEdge(LONG left, LONG right, float progress) {
  return static_cast<LONG>(ProgressEdge(static_cast<int>(left), static_cast<int>(right), progress));
}

}  // namespace

void WinApplication::Widgets::Paint() const {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(window, &paint);
  if (pictureDC != nullptr) {
    const LayoutRect& p = app->Layout().picture;
    ::BitBlt(dc, p.x, p.y, std::min(p.w, pictureWidth), std::min(p.h, pictureHeight), pictureDC, 0, 0,
             SRCCOPY);
  }
  RECT bar = barRect;
  ::DrawEdge(dc, &bar, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
  bar.right = FillEdge(bar.left, bar.right, app->Progress());
  // The classic desktop fills with the colour of grey (disabled) text.
  if (bar.right > bar.left) ::FillRect(dc, &bar, ::GetSysColorBrush(COLOR_GRAYTEXT));
  ::EndPaint(window, &paint);
}

void WinApplication::Widgets::FreePicture() {
  if (pictureDC != nullptr) {
    ::SelectObject(pictureDC, pictureDCDefault);
    ::DeleteDC(pictureDC);
    pictureDC = nullptr;
  }
  if (picture != nullptr) {
    ::DeleteObject(picture);
    picture = nullptr;
  }
}

namespace {

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* ui = reinterpret_cast<WinApplication::Widgets*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (ui == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  WinApplication* app = ui->app;
  switch (message) {
    case WM_DESTROY:
      ui->Forget();
      ::PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      ui->Paint();
      return 0;
    case WM_COMMAND:
      // The button (control id 0) and IDOK (1) press the button alike.
      if (LOWORD(wParam) == 0 || LOWORD(wParam) == 1) {
        if (app->Owner() != nullptr) app->Owner()->ButtonPressed();
        return 0;
      }
      break;
    case WM_TIMER:
      if (wParam == kTimerId && app->Owner() != nullptr) app->Owner()->Tick();
      return 0;
    default:
      break;
  }
  // Escape reaches no dialog manager here, so it never closes the window.
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

bool DisplayAvailable() {
  // A service, a session without a desktop or Wine without a display driver creates no
  // top-level window; a hidden one is the cheapest way to ask.
  HWND probe =
      ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, Instance(), nullptr);
  if (probe == nullptr) return false;
  ::DestroyWindow(probe);
  return true;
}

WinApplication::WinApplication() : ui_(std::make_unique<Widgets>()) { ui_->app = this; }

WinApplication::~WinApplication() { Quit(); }

bool WinApplication::HasPicture() const { return ui_->picture != nullptr; }

bool WinApplication::WindowOpen() const { return ui_->window != nullptr; }

bool WinApplication::Initialize(int showCommand, const std::string& /*commandLine*/, Watchdog* /*watchdog*/,
                                const FrameworkString& newLanguage) {
  UpdaterLog("Application Initialization");
  language_ = newLanguage;
  // The system texts of errors come in German when no language is configured.
  if (language_.IsEmpty()) language_ = "de";
  quit_ = false;
  ui_->className = Wide(WindowClassName());
  if (!RegisterWindowClass(ui_->className)) {
    UpdaterLog("RegisterClass failed");
    return false;
  }
  ui_->showCommand = WindowEnabled() ? showCommand : SW_HIDE;
  CreateWindow(WindowEnabled());
  if (ui_->window == nullptr) {
    UpdaterLog("InitInstance failed");
    return false;
  }
  return true;
}

void WinApplication::CreateWindow(bool /*visible*/) {
  Widgets& ui = *ui_;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  RECT work{};
  if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
    CentredPosition(work.right - work.left, work.bottom - work.top, x, y);
  }

  RgbImage image;
  const bool loaded = LoadHeaderPicture(WideToUtf8(pictureFile_), kPlainPictureFile, image);
  const int height = loaded ? pictureHeight_ + kControlsHeightWithPicture : kHeightWithoutPicture;
  ui.window = ::CreateWindowExW(0, ui.className.c_str(), Wide(kWindowTitle).c_str(), kWindowStyle, x, y,
                                kWindowWidth, height, nullptr, nullptr, Instance(), &ui);
  if (ui.window == nullptr) {
    std::u16string text = u"CreateWindow failed! " + nameFormat_ + u": ";
    AppendLastError(text);
    UpdaterLogWide(text);
    return;
  }
  ui.font = ::CreateFontW(kFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Arial");
  RECT client{};
  ::GetClientRect(ui.window, &client);
  layout_ = ComputeClientLayout(loaded, pictureWidth_, pictureHeight_, client.right, client.bottom);
  ui.status = StaticText(ui.window, layout_.status, ui.font);
  const LayoutRect& b = layout_.bar;
  ui.barRect = RECT{b.x, b.y, b.x + b.w, b.y + b.h};
  ui.rate = StaticText(ui.window, layout_.rate, ui.font);
  const LayoutRect& k = layout_.button;
  ui.button =
      ::CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER,
                        k.x, k.y, k.w, k.h, ui.window, nullptr, Instance(), nullptr);
  if (loaded) {
    ui.picture = PictureBitmap(image);
    HDC windowDC = ::GetDC(ui.window);
    ui.pictureDC = ui.picture != nullptr ? ::CreateCompatibleDC(windowDC) : nullptr;
    ::ReleaseDC(ui.window, windowDC);
    if (ui.pictureDC != nullptr) {
      ui.pictureDCDefault = ::SelectObject(ui.pictureDC, ui.picture);
      ui.pictureWidth = image.width;
      ui.pictureHeight = image.height;
    } else {
      ui.FreePicture();
    }
  }
  ::ShowWindow(ui.window, ui.showCommand);
  ::UpdateWindow(ui.window);
  ::SetTimer(ui.window, kTimerId, kConsoleTickMs, nullptr);
}

int WinApplication::Run() {
  UpdaterLog("Main message loop");
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  UpdaterLog("Exit Programm");
  Quit();
  return static_cast<int>(message.wParam);
}

void WinApplication::Quit() {
  quit_ = true;
  if (ui_->window != nullptr) ::DestroyWindow(ui_->window);
  ui_->Forget();
  ui_->FreePicture();
  if (ui_->font != nullptr) {
    ::DeleteObject(ui_->font);
    ui_->font = nullptr;
  }
}

void WinApplication::SetStatusText(const std::u16string& text) {
  if (ui_->status != nullptr) ::SetWindowTextW(ui_->status, Wide(text).c_str());
}

void WinApplication::SetButtonText(const std::u16string& text) {
  if (ui_->button != nullptr) ::SetWindowTextW(ui_->button, Wide(text).c_str());
}

void WinApplication::SetRateText(const std::u16string& text) {
  if (ui_->rate != nullptr) ::SetWindowTextW(ui_->rate, Wide(text).c_str());
}

void WinApplication::StopTimer() {
  if (ui_->window != nullptr) ::KillTimer(ui_->window, kTimerId);
}

void WinApplication::SetProgress(float value) {
  Application::SetProgress(value);
  const RECT& bar = ui_->barRect;
  if (ui_->window != nullptr && FillEdge(bar.left, bar.right, progress_) != bar.right) {
    ::InvalidateRect(ui_->window, &bar, TRUE);
  }
}

int WinApplication::Print(std::u16string_view format, std::initializer_list<WideArg> args) {
  std::u16string text = FormatWide(format, args);
  if (text.size() > kMaxPrintCharacters) text.resize(kMaxPrintCharacters);
  UpdaterLogWide(text);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (WindowEnabled() && out != nullptr && out != INVALID_HANDLE_VALUE) {
    const std::string bytes = WideToUtf8(text);
    DWORD written = 0;
    ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  return static_cast<int>(text.size());
}

void WinApplication::ShowMessage(const FrameworkString& text, bool error) {
  // The system's modal loop keeps dispatching timer 2; the owner ignores the ticks it cannot take.
  ::MessageBoxW(ui_->window, Wide(text.Text()).c_str(), Wide(kWindowTitle).c_str(),
                MB_OK | (error ? MB_ICONERROR : 0));
}

}  // namespace korvalume
