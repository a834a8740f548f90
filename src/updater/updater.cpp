// The updater object: construction, the whole run, initialization with its modes, texts.
#include "updater/updater.h"

#include <cstdio>
#include <string>
#include <utility>

#include "framework/log.h"
#include "framework/option_parser.h"
#include "framework/settings.h"
#include "framework/text.h"
#include "net/update_job.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "supervision/crash_report.h"
#include "supervision/watchdog_server.h"
#include "ui/text_tables.h"
#include "updatedata/digest_store.h"
#include "updatedata/hash_list.h"
#include "updatedata/installed_file.h"
#include "updatedata/signed_document.h"
#include "updater/release_tool.h"
#include "updater/self_update.h"

namespace korvalume {

namespace {

Updater* current = nullptr;

// The keys of the texts LoadTexts fetches, in the order of UpdaterText.
constexpr const char* kTextKeys[kUpdaterTextCount] = {
    "error",  "checking version...", "new updater",    "play",       "packets",      "skip",
    "remain", "failed temp file",    "failed updater", "quib check", "quib download"};

}  // namespace

const char* DefaultUpdaterName() {
#if defined(_WIN32)
  return "updater.exe";
#else
  return "updater";
#endif
}

Updater::Updater() : application_(std::make_unique<Application>()) {
  application_->SetOwner(this);
  current = this;
}

Updater::~Updater() {
  // The shell goes first, as it may still point at the job.
  application_.reset();
  job_.reset();
  scene_.reset();
  options_.reset();
  TextTables::Release();
  if (current == this) current = nullptr;
}

Updater* Updater::Current() { return current; }

void Updater::SetApplication(std::unique_ptr<Application> replacement) {
  if (!replacement) return;
  replacement->SetOwner(this);
  application_ = std::move(replacement);
}

void Updater::ExitHook() {}

void Updater::Exit() {
  UpdaterLog("exit");
  ExitHook();
}

void Updater::LoadTexts() {
  TextTables& tables = TextTables::Instance();
  tables.SetLanguage(config_.language.View());
  for (int i = 0; i < kUpdaterTextCount; ++i) texts_[static_cast<size_t>(i)] = tables.Lookup(kTextKeys[i]);
}

std::string Updater::BuildArguments(const std::string& prefix, const OptionParser& parser) {
  std::string result = prefix;
  const char* raw = parser.RawText();
  if (raw == nullptr) return result;
  std::string scratch(raw);
  char* position = nullptr;
  for (char* token = NextToken(scratch.data(), " \n", &position); token != nullptr;
       token = NextToken(nullptr, " \n", &position)) {
    // Only a blank brings the quotes back: the follow-up program has always received its
    // tabs unquoted inside a token.
    result += ' ';
    result += platform::QuotedIfSplit(token, " ");
  }
  return result;
}

bool Updater::EndMode(const std::u16string& error) {
  if (error.empty()) return true;
  application_->LastErrorMessage(error);
  return false;
}

bool Updater::Init(const std::string& commandLine) {
  UpdaterLog("init");
  OptionParser c(commandLine.c_str());
  FrameworkString path;
  if (c.GetArgument(path) != 0) config_.programPath = path.Str();

  // The role of this process follows from the name it runs under alone.
  const std::string& program = config_.programPath;
  const size_t slash = program.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  const FrameworkString expected(config_.updaterName.value_or(DefaultUpdaterName()));
  if (FrameworkString(name).ToLower() != expected.ToLower()) {
    RenewUpdater(c, name);
    return false;
  }

  LoadPublicKey();
  options_ = AssembleOptions(c, config_);
  if (!options_) return false;
  FrameworkString toDelete;
  if (c.GetValue("delete", toDelete) != 0) config_.deleteFile = toDelete.Str();
  config_.renewedThisStart = config_.deleteFile.has_value();

  // Asked for by whoever starts the game this once, so a configuration never holds it.
  config_.verifyFiles = c.IsSet("verify");

  if (!ReadOptions(*options_, config_)) return false;
  config_.digestStoreFile = kDigestStoreFile;
  LoadTexts();
  if (IsOneShot(config_.mode)) {
    const std::u16string error = RunOneShotMode(config_, *application_);
    ReportToolFailure(error);
    return EndMode(error);
  }

  versionPath_ = VersionFolder(config_.gameName, config_.platformName, config_.edition, config_.testStage) +
                 NewestVersionFileName(config_.modules);

  if (!AcquireInstanceLock()) return false;
  // Temporary files of an install an earlier run was killed in; under the lock, since files
  // another run is still writing are not leftovers.
  RemoveStagingLeftovers({});
  if (config_.deleteFile && !config_.deleteFile->empty()) RemoveOldUpdater();
  RemoveLeftoverDownloads(config_.updaterName.value_or(DefaultUpdaterName()));
  UpdaterLog("connect");
  return StartUpdate();
}

void Updater::BeginFlow() {
  application_->SetStatusText(Text(UpdaterText::CheckingVersion));
  application_->SetButtonText(Text(UpdaterText::Skip));
  state_ = FlowState::Start;
}

WinWatchdogServer* Updater::Supervisor() const {
  if (watchdog_ == nullptr || !watchdog_->IsServer()) return nullptr;
  return dynamic_cast<WinWatchdogServer*>(watchdog_);
}

void Updater::ReportGameCrash(int32_t exitCode) {
  CrashReportInputs inputs;
  inputs.addressBase = config_.bugReportAddress.Str();
  if (watchdog_ != nullptr) inputs.versionHash = watchdog_->GetParameter("versionhash").Str();
  // Before Init has read the options (a "command" option's start failed) only the address's
  // fixed parts can be sent.
  if (options_ && options_->RawText() != nullptr) inputs.optionText = options_->RawText();
  inputs.gameLogFile = config_.gameLogFile.Str();
  inputs.checkText = SettingValue(Setting::CheckText);
  ReportCrash(exitCode, inputs, [](const std::string& address) { platform::OpenInBrowser(address); });
}

int Updater::Run(int showCommand, const std::string& commandLine, Watchdog* end) {
  watchdog_ = end;
  WinWatchdogServer* supervisor = Supervisor();
  if (supervisor != nullptr) {
    supervisor->StartSupervision(
        "server", FrameworkString(commandLine),
        [this](const FrameworkString& /*program*/, const FrameworkString& /*note*/, int32_t exitCode,
               const FrameworkString& /*logName*/) { ReportGameCrash(exitCode); });
  }
  if (!Init(commandLine)) {
    UpdaterLog("return error RETURN_INIT");
    return 4;
  }
  // A one-shot mode has done its work inside Init; a prepared-only run ends here as it does.
  if (config_.mode != RunMode::Update) return 0;

  PublishOptions();

  Application::SetWindowEnabled(true);
  application_->SetGameNames(config_.gameName, config_.edition);
  if (!application_->Initialize(showCommand, commandLine, watchdog_, config_.language)) {
    ReleaseInstanceLock();
    UpdaterLog("return error RETURN_INIT");
    return 4;
  }
  BeginFlow();
  const int result = application_->Run();
  Finish();
  UpdaterLog("return " + std::to_string(result));
  AwaitSupervisedPrograms();
  return result;
}

void Updater::PublishOptions() {
  // The game asks the supervisor for these: every option pair of the effective options.
  if (watchdog_ == nullptr || !options_) return;
  int32_t position = 0;
  FrameworkString name;
  FrameworkString value;
  while (options_->NextOption(position, name, value)) watchdog_->SetParameter(name, value);
}

void Updater::AwaitSupervisedPrograms() {
  // The updater stays as long as the game, or anything it started or scheduled, runs.
  WinWatchdogServer* supervisor = Supervisor();
  if (supervisor == nullptr) return;
  while (supervisor->PollChildren()) platform::SleepMs(kSupervisionPollMs);
}

std::u16string RunOneShotMode(const UpdaterConfig& config, Application& shell) {
  std::u16string error;
  switch (config.mode) {
    case RunMode::Hash:
      WriteUpdaterHash(config.hashFile, "updater.hash", error);
      break;
    case RunMode::Install:
      InstallPacketFile(config.installFile, error);
      break;
    case RunMode::Release: {
      std::u16string versionReport;
      ReleaseSummary summary;
      const bool built = BuildRelease(config.release, error, versionReport, &summary);
      if (!versionReport.empty()) shell.Print(u"%s", versionReport);
      if (built) {
        const std::string line = ReleaseSummaryLine(config.release, summary);
        UpdaterLog(line);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
      break;
    }
    case RunMode::Update:
    case RunMode::PrepareOnly:
      break;
  }
  return error;
}

}  // namespace korvalume
