// The scratch file on Windows: a temporary file deleted on close, read through a file mapping.
#include "platform/scratch_file.h"

#include <algorithm>
#include <atomic>

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

std::atomic<unsigned> g_scratchNumber{0};

SaveError ErrorOf(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? SaveError::NoSpace : SaveError::Failed;
}

}  // namespace

struct ScratchFile::State {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  const uint8_t* view = nullptr;
  SaveError error = SaveError::None;
};

ScratchFile::ScratchFile(const std::string& path) : state_(std::make_unique<State>()) {
  for (int attempt = 0; attempt < 100 && !path.empty(); ++attempt) {
    const std::string name =
        path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(g_scratchNumber++);
    const std::optional<std::wstring> wide = win32::Widen(name);
    if (!wide) break;
    // Deleted by the system when the last handle closes, also when the process is ended.
    HANDLE file =
        ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      break;
    }
    state_->file = file;
    return;
  }
  state_->error = SaveError::Failed;
}

ScratchFile::~ScratchFile() {
  if (state_->view != nullptr) ::UnmapViewOfFile(state_->view);
  if (state_->mapping != nullptr) ::CloseHandle(state_->mapping);
  if (state_->file != INVALID_HANDLE_VALUE) ::CloseHandle(state_->file);
}

ScratchFile::operator bool() const { return state_->file != INVALID_HANDLE_VALUE; }

SaveError ScratchFile::Error() const { return state_->error; }

bool ScratchFile::Write(const uint8_t* data, size_t size) {
  if (state_->file == INVALID_HANDLE_VALUE || state_->error != SaveError::None || state_->view != nullptr)
    return false;
  while (size > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, DWORD{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(state_->file, data, piece, &written, nullptr) || written == 0) {
      state_->error = ErrorOf(::GetLastError());
      return false;
    }
    data += written;
    size -= written;
    size_ += written;
  }
  return true;
}

const uint8_t* ScratchFile::Map() {
  if (state_->view != nullptr) return state_->view;
  if (state_->file == INVALID_HANDLE_VALUE || state_->error != SaveError::None || size_ == 0) return nullptr;
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(state_->file, &length) || static_cast<uint64_t>(length.QuadPart) != size_)
    return nullptr;
  state_->mapping = ::CreateFileMappingW(state_->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (state_->mapping == nullptr) return nullptr;
  state_->view = static_cast<const uint8_t*>(::MapViewOfFile(state_->mapping, FILE_MAP_READ, 0, 0, 0));
  return state_->view;
}

void ScratchFile::Release(uint64_t offset, uint64_t size) {
  if (state_->view == nullptr || offset >= size_) return;
  const uint64_t end = std::min(offset + size, size_);
  // Unlocking pages that were never locked takes them out of the working set, which is the
  // point; the call reports that they were not locked.
  ::VirtualUnlock(const_cast<uint8_t*>(state_->view) + offset, static_cast<SIZE_T>(end - offset));
}

}  // namespace korvalume::platform
