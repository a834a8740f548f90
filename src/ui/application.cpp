// The console shell: status texts and messages on standard output, a plain tick loop.
#include "ui/application.h"

#include <cmath>
#include <cstdio>

#include "framework/text.h"
#include "platform/clock.h"
#include "platform/last_error.h"

namespace korvalume {

namespace {

Application* current = nullptr;
bool windowEnabled = false;

void WriteLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Application::Application() { current = this; }

Application::~Application() {
  // A shell constructed later has taken over the pointer, and destroying the older one must not
  // clear it.
  if (current == this) current = nullptr;
}

Application* Application::Current() { return current; }

void Application::SetWindowEnabled(bool enabled) { windowEnabled = enabled; }

bool Application::WindowEnabled() { return windowEnabled; }

std::u16string Application::SystemErrorText(int code) const {
  std::u16string text = platform::ErrorText(code, language_.Str());
  if (text.empty()) text = FormatWide(u"0x%08x", {static_cast<unsigned>(code)});
  return text;
}

std::u16string Application::WindowClassName() const {
  // The system keeps class names in a buffer of 260 characters.
  constexpr size_t kMaxClassName = 259;
  std::u16string name = FormatWide(nameFormat_, {Utf8ToWide(gameName_.Text()), Utf8ToWide(edition_.Text())});
  if (name.size() > kMaxClassName) name.resize(kMaxClassName);
  return name;
}

int Application::Run() {
  LogInfo("Application Run");
  // Ticks keep their period as the window's timer does: the time a tick spent waiting for the
  // network is not added to the pause before the next one.
  uint32_t due = platform::TickCount();
  while (!quit_ && owner_ != nullptr) {
    owner_->Tick();
    if (quit_) break;
    due += kConsoleTickMs;
    const uint32_t now = platform::TickCount();
    const int32_t ahead = static_cast<int32_t>(due - now);
    if (ahead <= 0) {
      // After a tick longer than the period the next follows at once, and the period counts
      // from there: missed ticks are not made up in a burst.
      due = now;
    } else {
      platform::SleepMs(static_cast<uint32_t>(ahead));
    }
  }
  return 0;
}

bool Application::Initialize(int /*showCommand*/, const std::string& /*commandLine*/, Watchdog* /*watchdog*/,
                             const FrameworkString& newLanguage) {
  LogInfo("Application Initialization");
  language_ = newLanguage;
  quit_ = false;
  return true;
}

void Application::Quit() { quit_ = true; }

void Application::SetStatusText(const std::u16string& text) { WriteLine(WideToUtf8(text)); }

void Application::SetButtonText(const std::u16string& /*text*/) {}

void Application::StopTimer() {}

void Application::SetProgress(float value) {
  // A NaN fails both comparisons of the clamp and would be stored unchanged.
  if (std::isnan(value)) value = 0.0f;
  progress_ = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

void Application::SetRateText(const std::u16string& text) { SetStatusText(text); }

int Application::Print(std::u16string_view /*format*/, std::initializer_list<WideArg> /*args*/) { return 0; }

void Application::AppendLastError(std::u16string& /*text*/) {}

void Application::ShowMessage(const FrameworkString& text, bool /*error*/) { WriteLine(text.View()); }

void Application::LastErrorMessage(const std::u16string& /*text*/) {}

}  // namespace korvalume
