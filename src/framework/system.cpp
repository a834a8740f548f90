// System: the platform's whole-file load and save on normalised paths, with the framework's rules.
#include "framework/system.h"

#include <limits>

#include "framework/log.h"
#include "framework/string_array.h"
#include "framework/text.h"
#include "platform/files.h"

namespace korvalume {

void FileCloser::operator()(std::FILE* file) const {
  if (file != nullptr) std::fclose(file);
}

int32_t System::FileSize(const std::string& path) {
  const int64_t size = platform::FileSize(NormalizePath(path));
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(size);
}

FilePointer System::OpenFile(const std::string& path, const char* mode) {
  if (mode == nullptr) return nullptr;
  return FilePointer(platform::OpenFile(NormalizePath(path), mode));
}

bool System::Load(const std::string& path, std::vector<uint8_t>& out, int32_t* size) {
  const std::string normalized = NormalizePath(path);
  out.clear();
  auto report = [size](int32_t value) {
    if (size != nullptr) *size = value;
  };
  if (FileSize(normalized) < 0) {
    LogDetail("System::Load(%s) file does not exist", normalized.c_str());
    report(-1);
    return false;
  }
  switch (platform::ReadWholeFile(normalized, out, std::numeric_limits<int32_t>::max())) {
    case platform::LoadResult::Loaded:
      report(static_cast<int32_t>(out.size()));
      return true;
    case platform::LoadResult::NotOpened:
      LogDetail("System::Load(%s) Fopen() failed", normalized.c_str());
      break;
    case platform::LoadResult::NotRead:
    case platform::LoadResult::TooLarge:
      break;
  }
  report(0);
  return false;
}

bool System::Save(const std::string& path, const void* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return false;
  const std::string normalized = NormalizePath(path);
  const char separator = platform::PathSeparator();

  // No quote byte here, unlike the tokenizer: a quote is an ordinary file-name byte on
  // POSIX, and honouring it would create folders that differ from the path saved below.
  StringArray components;
  SplitText(components, FrameworkString(normalized), separator, true, '\0');
  std::string folder;
  for (int32_t i = 0; i + 1 < components.Count(); ++i) {
    const FrameworkString& component = components[i];
    folder += component.Str();
    folder += separator;
    // Components with ":" are drive letters; creation failures are fine, the folder may exist.
    if (component.Find(':') < 0) platform::CreateFolder(folder);
  }

  return platform::SaveFile(normalized, static_cast<const uint8_t*>(bytes), static_cast<size_t>(length));
}

bool System::Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  return Save(path, bytes.data(), static_cast<int32_t>(bytes.size()));
}

}  // namespace korvalume
