// The window's error reports, alike on every system: the system's text of the last error.
#include "framework/log.h"
#include "framework/text.h"
#include "gui/win_application.h"
#include "platform/last_error.h"

namespace korvalume {

void WinApplication::AppendLastError(std::u16string& text) {
  const int code = platform::LastErrorCode();
  text += u'\n';
  text += SystemErrorText(code);
}

void WinApplication::LastErrorMessage(const std::u16string& text) {
  UpdaterLog("LastErrorMessage()");
  const int code = platform::LastErrorCode();
  const std::u16string message = platform::ErrorText(code, language_.Str()) + u"\n" + text;
  if (WindowEnabled()) {
    FrameworkString shown;
    if (!AssignFromWide(shown, message)) shown = FrameworkString(WideToUtf8(message));
    ShowMessage(shown, true);
  } else {
    UpdaterLogWide(message);
  }
}

}  // namespace korvalume
