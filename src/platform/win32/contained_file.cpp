// Contained files on Windows: every folder on the way is checked for a reparse point, and the
// file is opened as it stands, not as what a reparse point would lead to.
#include "platform/contained_file.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

struct ContainedFile::Handles {
  std::wstring root;                // with a trailing separator
  std::vector<std::wstring> names;  // the folders' and the file's names below the root
  std::vector<std::string> narrowNames;
  win32::FileHandle file;
  ContainedState state = ContainedState::Refused;
  bool removed = false;
};

namespace {

// The path of the first `count` names below the root.
std::wstring PathOf(const ContainedFile::Handles& h, size_t count) {
  std::wstring path = h.root;
  for (size_t i = 0; i < count; ++i) path += (i > 0 ? L"\\" : L"") + h.names[i];
  return path;
}

ContainedState StateOfError(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ContainedState::Missing
                                                                        : ContainedState::Refused;
}

}  // namespace

ContainedFile::ContainedFile(const std::string& root, std::string_view relative)
    : handles_(std::make_unique<Handles>()) {
  Handles& h = *handles_;
  std::optional<std::wstring> wideRoot = win32::Widen(root.empty() ? std::string(".") : root);
  if (!wideRoot) return;
  h.root = *wideRoot;
  if (h.root.back() != L'\\' && h.root.back() != L'/') h.root += L'\\';
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    const std::string part(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    std::optional<std::wstring> wide = win32::Widen(part);
    // A backslash or colon would name another path or a stream of the file.
    if (part.empty() || part == "." || part == ".." || !wide ||
        part.find_first_of("\\:") != std::string::npos)
      return;
    h.names.push_back(*wide);
    h.narrowNames.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 1; i < h.names.size(); ++i) {
    const DWORD attributes = ::GetFileAttributesW(PathOf(h, i).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      h.state = StateOfError(::GetLastError());
      return;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      h.state = ContainedState::Link;
      return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  }
  win32::FileHandle file(::CreateFileW(PathOf(h, h.names.size()).c_str(), GENERIC_READ | DELETE,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!file) {
    h.state = StateOfError(::GetLastError());
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    h.state = ContainedState::Link;
    return;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  h.file = std::move(file);
  h.state = ContainedState::Opened;
}

ContainedFile::~ContainedFile() = default;

ContainedState ContainedFile::State() const { return handles_->state; }

bool ContainedFile::Read(const std::function<void(const uint8_t* data, size_t size)>& sink) {
  if (!handles_->file) return false;
  std::vector<uint8_t> piece(size_t{1} << 20);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handles_->file.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr))
      return false;
    if (got == 0) return true;
    sink(piece.data(), got);
  }
}

bool ContainedFile::Remove() {
  Handles& h = *handles_;
  if (!h.file || h.removed) return false;
  // Removed through the handle that was read, so no other file can take its place in between.
  // Its one member is renamed by the header's DeleteFile macro, so it is set by position.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(h.file.get(), FileDispositionInfo, &disposition, sizeof disposition))
    return false;
  h.file.reset();
  h.removed = true;
  return true;
}

std::vector<std::string> ContainedFile::RemoveEmptyFolders() {
  Handles& h = *handles_;
  std::vector<std::string> removed;
  if (!h.removed) return removed;
  for (size_t count = h.names.size() - 1; count > 0; --count) {
    const std::wstring path = PathOf(h, count);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !::RemoveDirectoryW(path.c_str())) {
      break;
    }
    std::string name;
    for (size_t k = 0; k < count; ++k) name += (k > 0 ? "/" : "") + h.narrowNames[k];
    removed.push_back(std::move(name));
  }
  return removed;
}

}  // namespace korvalume::platform

namespace korvalume::platform {

// Reparse points are the system's and the user's own to judge; nothing is refused here.
bool CheckPathOwnership(const std::string& /*root*/, std::string_view /*relative*/,
                        std::string& strangerLink) {
  strangerLink.clear();
  return true;
}

}  // namespace korvalume::platform
