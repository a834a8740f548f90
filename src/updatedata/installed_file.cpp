// Installed files: the name check shared by every writer below the game folder, and SaveFile.
#include "updatedata/installed_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>

#include "framework/log.h"
#include "platform/contained_file.h"
#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"

namespace korvalume {

namespace {

SaveFolderReport g_folderReport = nullptr;

// `made`, when given, collects the folders that did not exist before; `log`, when given, takes
// the reports of folders that could not be made.
void CreateFoldersAlong(const std::string& target, std::vector<std::string>* made = nullptr,
                        LogLines* log = nullptr) {
  for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    if (slash == 0) continue;  // the root of an absolute path
    std::string folder = target.substr(0, slash);
    const bool existed = made != nullptr && platform::FileSize(folder) >= 0;
    // Whatever already stands there (a file too) counts as "already exists"; the save that
    // follows reports the file itself.
    if (!platform::CreateFolder(folder)) {
      if (platform::FileSize(folder) < 0) {
        if (log != nullptr) {
          log->FolderReport("CreateDirectory " + folder);
        } else if (g_folderReport != nullptr) {
          g_folderReport("CreateDirectory " + folder);
        }
      }
    } else if (made != nullptr && !existed) {
      made->push_back(std::move(folder));
    }
  }
}

std::string JournalName(unsigned slot) {
  std::string name(kStagingJournal);
  if (slot > 0) name += "." + std::to_string(slot);
  return name;
}

std::string JournalPath(const std::string& baseDir, unsigned slot) {
  return JoinDataPath(baseDir, JournalName(slot));
}

constexpr std::string_view kSuffixStart = ".tmp-";
constexpr size_t kSuffixDigits = 16;

// Random, so that no file of the game or of another save can carry it already.
std::string NewSuffix() {
  std::random_device device;
  std::mt19937_64 random((uint64_t{device()} << 32) ^ device() ^
                         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const uint64_t value = random();
  std::string suffix(kSuffixStart);
  for (size_t i = 0; i < kSuffixDigits; ++i) suffix += "0123456789abcdef"[(value >> (4 * i)) & 15];
  return suffix;
}

bool IsOurSuffix(std::string_view suffix) {
  return suffix.size() == kSuffixStart.size() + kSuffixDigits && suffix.starts_with(kSuffixStart) &&
         suffix.find_first_not_of("0123456789abcdef", kSuffixStart.size()) == std::string_view::npos;
}

// The journal: the suffix, then every name, each ended by a NUL (names cannot hold one).
constexpr size_t kMaxJournal = size_t{256} << 20;

// Removes what a kill left of the set staged under one journal slot.
void RemoveJournalLeftovers(const std::string& baseDir, unsigned slot, LogLines& log);

StageFailure StageFailureOf(platform::SaveError error) {
  return error == platform::SaveError::NoSpace ? StageFailure::NoSpace : StageFailure::NotWritten;
}

}  // namespace

bool IsUnsafeName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t sep = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

namespace {

// The refusal of a name a link of another user leads away, in the words every writer logs.
std::string StrangerLinkText(std::string_view name, const std::string& link) {
  return "refused " + std::string(name) + ": " + link + " is a symbolic link of another user";
}

}  // namespace

bool MayWriteBelow(const std::string& baseDir, std::string_view name, LogLines* log) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string link;
  if (platform::CheckPathOwnership(baseDir, path, link)) return true;
  const std::string text = StrangerLinkText(path, link);
  if (log != nullptr) {
    log->Error("%s", text.c_str());
    log->Updater(text);
  } else {
    LogError("%s", text.c_str());
    UpdaterLog(text);
  }
  return false;
}

void SetSaveFolderReport(SaveFolderReport report) { g_folderReport = report; }

bool IsProgramStart(const uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  static constexpr uint8_t kElf[] = {0x7F, 'E', 'L', 'F'};
  if (size >= sizeof kElf && std::equal(std::begin(kElf), std::end(kElf), data)) return true;
  return size >= 2 && data[0] == '#' && data[1] == '!';
}

bool IsRunnableInstall(std::string_view name, const uint8_t* head, size_t size) {
  return IsProgramStart(head, size) && !IsScrambledName(name);
}

bool SaveFile(uint8_t* data, size_t size, std::string_view name, const std::string& outputPath) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  const bool runnable = IsRunnableInstall(key, data, size);
  if (IsScrambledName(key)) {
    LogInfo("scrambling file %s", key.c_str());
    Scramble(key, data, size);
  }
  const std::string& target = outputPath.empty() ? key : outputPath;
  if (!MayWriteBelow({}, target, nullptr)) return false;
  CreateFoldersAlong(target);
  platform::FileSaver file(target);
  if (runnable && file && !file.MakeExecutable()) LogError("could not make executable %s", target.c_str());
  return (file.Write(data, size) && file.Commit()) || size == 0;
}

}  // namespace korvalume

namespace korvalume {

StagedFiles::StagedFiles(std::string baseDir, std::vector<std::string> names, unsigned journalSlot,
                         LogLines* log)
    : baseDir_(std::move(baseDir)),
      names_(std::move(names)),
      slot_(journalSlot),
      log_(log != nullptr ? log : &ownLog_),
      files_(names_.size()),
      heads_(names_.size()) {}

StagedFiles::~StagedFiles() {
  if (!committed_) GiveUp();
}

void StagedFiles::GiveUp() {
  for (auto& file : files_) file.reset();
  if (journal_) platform::DeleteFile(JournalPath(baseDir_, slot_));
  journal_ = false;
  // Deepest first: a folder made for a file is emptied before the folder it lies in.
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) platform::DeleteFolder(*it);
  madeFolders_.clear();
}

StageFailure StagedFiles::Fail(size_t index, platform::SaveError error) {
  failedName_ = index < names_.size() ? names_[index] : std::string();
  if (index < files_.size()) files_[index].reset();
  return StageFailureOf(error);
}

StageFailure StagedFiles::Begin(uint64_t bytesNeeded) {
  if (names_.empty()) return StageFailure::None;
  if (slot_ == 0) {
    RemoveStagingLeftovers(baseDir_);
  } else {
    RemoveJournalLeftovers(baseDir_, slot_, *log_);
  }
  suffix_ = NewSuffix();
  const std::string journal = JournalPath(baseDir_, slot_);
  if (!MayWriteBelow(baseDir_, JournalName(slot_), log_)) {
    failedName_ = JournalName(slot_);
    return StageFailure::NotWritten;
  }
  CreateFoldersAlong(journal, &madeFolders_, log_);
  // The old files stay until the last rename, so the new ones need room of their own.
  const int64_t free = platform::FreeSpace(baseDir_);
  if (free >= 0 && static_cast<uint64_t>(free) < bytesNeeded) {
    failedName_.clear();
    log_->Error("%llu bytes needed, %lld free", static_cast<unsigned long long>(bytesNeeded),
                static_cast<long long>(free));
    return StageFailure::NoSpace;
  }
  std::vector<uint8_t> text(suffix_.begin(), suffix_.end());
  text.push_back(0);
  for (const std::string& name : names_) {
    text.insert(text.end(), name.begin(), name.end());
    text.push_back(0);
  }
  platform::FileSaver saver(journal);
  if (!saver.Write(text.data(), text.size()) || !saver.Commit()) {
    failedName_ = journal.substr(baseDir_.empty() ? 0 : baseDir_.size() + 1);
    return StageFailureOf(saver.Error());
  }
  journal_ = true;
  return StageFailure::None;
}

StageFailure StagedFiles::Write(size_t index, const uint8_t* data, size_t size) {
  if (index >= names_.size() || !journal_) return Fail(index, platform::SaveError::Failed);
  std::unique_ptr<platform::FileSaver>& file = files_[index];
  if (!file) {
    if (!MayWriteBelow(baseDir_, names_[index], log_)) return Fail(index, platform::SaveError::Failed);
    const std::string target = JoinDataPath(baseDir_, names_[index]);
    CreateFoldersAlong(target, &madeFolders_, log_);
    file = std::make_unique<platform::FileSaver>(target, suffix_);
  }
  if (!file->Write(data, size)) return Fail(index, file->Error());
  std::string& head = heads_[index];
  if (head.size() < 4 && size > 0)
    head.append(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4 - head.size()));
  return StageFailure::None;
}

StageFailure StagedFiles::Seal(size_t index) {
  if (index >= names_.size()) return Fail(index, platform::SaveError::Failed);
  if (!files_[index]) {
    const StageFailure created = Write(index, nullptr, 0);
    if (created != StageFailure::None || !files_[index]->Seal()) {
      // Nothing to lose: the target stays as it was.
      files_[index].reset();
      failedName_.clear();
    }
    return StageFailure::None;
  }
  const std::string& head = heads_[index];
  if (IsRunnableInstall(names_[index], reinterpret_cast<const uint8_t*>(head.data()), head.size()) &&
      !files_[index]->MakeExecutable()) {
    // The game may still start it through its own shell; the file itself is what was asked for.
    log_->Error("could not make executable %s", names_[index].c_str());
  }
  if (!files_[index]->Seal()) return Fail(index, files_[index]->Error());
  return StageFailure::None;
}

StageFailure StagedFiles::Commit() {
  // Checked again for every file before the first rename: a link planted while the files were
  // written fails the set as a whole rather than half of it.
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i] && !MayWriteBelow(baseDir_, names_[i], log_)) return Fail(i, platform::SaveError::Failed);
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i] && !files_[i]->Commit()) return Fail(i, files_[i]->Error());
  }
  if (journal_) platform::DeleteFile(JournalPath(baseDir_, slot_));
  journal_ = false;
  committed_ = true;
  files_.clear();
  return StageFailure::None;
}

namespace {

// The saves of the updater itself (config.bin, the journal, its records) lie in the game folder.
void RemoveInterruptedSaves(const std::string& baseDir) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(baseDir.empty() ? "." : baseDir, entries)) return;
  for (const platform::FolderEntry& entry : entries) {
    if (entry.isFolder || entry.isLink || entry.isSystem || !platform::IsInterruptedSaveName(entry.name))
      continue;
    if (platform::DeleteFile(JoinDataPath(baseDir, entry.name))) LogInfo("removed %s", entry.name.c_str());
  }
}

void RemoveJournalLeftovers(const std::string& baseDir, unsigned slot, LogLines& log) {
  const std::string journal = JournalPath(baseDir, slot);
  std::vector<uint8_t> text;
  const platform::LoadResult loaded = platform::ReadWholeFile(journal, text, kMaxJournal);
  if (loaded == platform::LoadResult::NotOpened) return;
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  const size_t end = all.find('\0');
  const std::string_view suffix = all.substr(0, end);
  // A journal that is not ours names nothing to remove; it goes all the same, so it cannot stop
  // every later install.
  if (end != std::string_view::npos && IsOurSuffix(suffix)) {
    size_t removed = 0;
    for (size_t start = end + 1; start < all.size();) {
      size_t stop = all.find('\0', start);
      if (stop == std::string_view::npos) stop = all.size();
      const std::string_view name = all.substr(start, stop - start);
      if (!IsUnsafeName(name) && MayWriteBelow(baseDir, name, &log)) {
        const std::string temp = platform::StagingPath(JoinDataPath(baseDir, name), std::string(suffix));
        if (platform::DeleteFile(temp)) ++removed;
      }
      start = stop + 1;
    }
    log.Info("removed %llu files of an interrupted update", static_cast<unsigned long long>(removed));
  }
  platform::DeleteFile(journal);
}

}  // namespace

void RemoveStagingLeftovers(const std::string& baseDir) {
  RemoveInterruptedSaves(baseDir);
  LogLines log;
  for (unsigned slot = 0; slot <= kStagingSlots; ++slot) RemoveJournalLeftovers(baseDir, slot, log);
}

void LogLines::FolderReport(const std::string& context) {
  if (held_) {
    lines_.emplace_back(kFolderReport, context);
  } else if (g_folderReport != nullptr) {
    g_folderReport(context);
  }
}

void LogLines::Updater(const std::string& text) {
  if (held_) {
    lines_.emplace_back(kUpdaterLine, text);
  } else {
    UpdaterLog(text);
  }
}

void LogLines::Write(int level, const std::string& text) {
  if (level == kUpdaterLine) {
    UpdaterLog(text);
  } else if (level == kFolderReport) {
    if (g_folderReport != nullptr) g_folderReport(text);
  } else if (level == kLogError) {
    LogError("%s", text.c_str());
  } else {
    LogInfo("%s", text.c_str());
  }
}

void LogLines::Add(int level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<size_t>(std::max(size, 0)) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.pop_back();
  if (held_) {
    lines_.emplace_back(level, std::move(text));
  } else {
    Write(level, text);
  }
}

void LogLines::Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Add(kLogInfo, format, args);
  va_end(args);
}

void LogLines::Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Add(kLogError, format, args);
  va_end(args);
}

void LogLines::Replay() {
  for (const auto& [level, text] : lines_) Write(level, text);
  lines_.clear();
}

}  // namespace korvalume
