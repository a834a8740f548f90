// The object stream: records of objects with their values, and their links restored on reading.
#include "framework/object_stream.h"

#include <cstring>

#include "framework/object.h"

namespace korvalume {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'O', 'S'};
// The smallest record: two empty texts' lengths and the id.
constexpr size_t kSmallestRecord = 12;

}  // namespace

ObjectStream::~ObjectStream() { Reset(); }

void ObjectStream::Reset() {
  for (Object* object : top_) Release(object);
  for (Object* object : toWrite_) Release(object);
  for (Object* object : read_) Release(object);
  top_.clear();
  toWrite_.clear();
  read_.clear();
  ids_.clear();
  byId_.clear();
}

void ObjectStream::Insert(Object* object) {
  if (object == nullptr) return;
  AddRef(object);
  top_.push_back(object);
}

bool ObjectStream::Register(Object* object) {
  if (object == nullptr || ids_.count(object) != 0) return false;
  AddRef(object);
  toWrite_.push_back(object);
  ids_[object] = static_cast<uint32_t>(toWrite_.size());
  return true;
}

uint32_t ObjectStream::IdOf(const Object* object) const {
  auto found = ids_.find(object);
  return found == ids_.end() ? 0 : found->second;
}

std::vector<uint8_t> ObjectStream::Save() {
  for (Object* object : toWrite_) Release(object);
  toWrite_.clear();
  ids_.clear();
  for (Object* object : top_) object->RegisterForWrite(*this);
  out_.clear();
  WriteBytes(kMagic, sizeof kMagic);
  WriteU32(version_);
  WriteU32(static_cast<uint32_t>(top_.size()));
  for (Object* object : top_) WriteU32(IdOf(object));
  WriteU32(static_cast<uint32_t>(toWrite_.size()));
  for (Object* object : toWrite_) object->WriteTo(*this);
  return std::move(out_);
}

void ObjectStream::WriteU32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  WriteBytes(bytes, sizeof bytes);
}

void ObjectStream::WriteBytes(const void* bytes, size_t size) {
  if (size == 0) return;
  const size_t at = out_.size();
  out_.resize(at + size);
  std::memcpy(out_.data() + at, bytes, size);
}

void ObjectStream::WriteText(std::string_view text) {
  WriteU32(static_cast<uint32_t>(text.size()));
  WriteBytes(text.data(), text.size());
}

void ObjectStream::Fail(StreamFailure failure) {
  if (failure_ == StreamFailure::None) failure_ = failure;
}

bool ObjectStream::ReadBytes(void* into, size_t size) {
  if (failure_ != StreamFailure::None) return false;
  if (size > Remaining()) {
    Fail(StreamFailure::Cut);
    return false;
  }
  if (size > 0) std::memcpy(into, in_ + position_, size);
  position_ += size;
  return true;
}

bool ObjectStream::ReadU32(uint32_t& value) {
  uint8_t bytes[4];
  if (!ReadBytes(bytes, sizeof bytes)) return false;
  value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool ObjectStream::ReadText(FrameworkString& text) {
  uint32_t raw = 0;
  if (!ReadU32(raw)) return false;
  const auto length = static_cast<int32_t>(raw);
  if (length <= 0) {
    text = FrameworkString();
    return true;
  }
  // Checked before anything is allocated: a forged length must not reserve gigabytes.
  if (static_cast<size_t>(length) > Remaining()) {
    Fail(StreamFailure::BadLength);
    return false;
  }
  text = FrameworkString(length, in_ + position_);
  position_ += static_cast<size_t>(length);
  return true;
}

bool ObjectStream::EnterNested() {
  if (nesting_ >= kMaxNesting) {
    Fail(StreamFailure::TooDeep);
    return false;
  }
  ++nesting_;
  return true;
}

void ObjectStream::LeaveNested() {
  if (nesting_ > 0) --nesting_;
}

bool ObjectStream::RecordId(uint32_t id, Object* object) {
  if (id == 0 || !byId_.emplace(id, object).second) {
    Fail(StreamFailure::DuplicateId);
    return false;
  }
  return true;
}

Object* ObjectStream::ObjectForId(uint32_t id) const {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

Object* ObjectStream::ReadRecord() {
  FrameworkString className;
  if (!ReadText(className)) return nullptr;
  Object* object = CreateObject(className);
  if (object == nullptr) {
    Fail(StreamFailure::UnknownClass);
    return nullptr;
  }
  AddRef(object);
  read_.push_back(object);
  return object->ReadFrom(*this) ? object : nullptr;
}

bool ObjectStream::Load(const uint8_t* bytes, size_t size) {
  Reset();
  in_ = bytes;
  size_ = bytes != nullptr ? size : 0;
  position_ = 0;
  failure_ = StreamFailure::None;
  nesting_ = 0;
  version_ = kCurrentVersion;

  char magic[sizeof kMagic];
  uint32_t topCount = 0;
  bool ok = ReadBytes(magic, sizeof magic) && ReadU32(version_) && ReadU32(topCount);
  if (ok && std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    Fail(StreamFailure::BadHeader);
    ok = false;
  }
  std::vector<uint32_t> topIds;
  if (ok && topCount > Remaining() / 4) {
    Fail(StreamFailure::BadLength);
    ok = false;
  }
  for (uint32_t i = 0; ok && i < topCount; ++i) {
    uint32_t id = 0;
    ok = ReadU32(id);
    topIds.push_back(id);
  }
  uint32_t recordCount = 0;
  ok = ok && ReadU32(recordCount);
  if (ok && recordCount > Remaining() / kSmallestRecord) {
    Fail(StreamFailure::BadLength);
    ok = false;
  }
  for (uint32_t i = 0; ok && i < recordCount; ++i) ok = ReadRecord() != nullptr;
  for (size_t i = 0; ok && i < read_.size(); ++i) ok = read_[i]->ResolveLinks(*this);
  for (uint32_t id : topIds) {
    if (!ok) break;
    Object* object = ObjectForId(id);
    if (object == nullptr) {
      Fail(StreamFailure::UnknownLink);
      ok = false;
      break;
    }
    AddRef(object);
    top_.push_back(object);
  }
  in_ = nullptr;
  size_ = 0;
  position_ = 0;
  if (!ok) {
    if (failure_ == StreamFailure::None) Fail(StreamFailure::Cut);
    Reset();
  }
  return ok;
}

}  // namespace korvalume
