// Process entry of the updater: everything runs inside the application runner.
#include <optional>

#include "framework/runner.h"
#include "ui/application.h"

namespace {

// Until the updater object takes over, the program starts its console shell and ends it at
// once, so the executable and the runner around it can already be started.
int ConsoleFactory(void* /*moduleInstance*/, int showCommand, const korvalume::FrameworkString& commandLine,
                   korvalume::Watchdog* watchdog) {
  korvalume::Application application;
  application.Initialize(showCommand, commandLine.Str(), watchdog, korvalume::FrameworkString("en"), nullptr);
  application.Quit();
  return application.Run();
}

}  // namespace

int main() { return korvalume::RunApplication(ConsoleFactory, "watchdog.log", std::nullopt, true); }
