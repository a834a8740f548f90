// The binary object stream: objects written as records with their attributes' values, read back
// with every reference between them restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/framework_string.h"

namespace korvalume {

class Object;

/// Why a stream did not read.
enum class StreamFailure {
  None,
  BadHeader,
  Cut,
  UnknownClass,
  BadLength,
  UnknownLink,
  DuplicateId,
  /// A value's type tag names another type than the one it is read into.
  WrongType,
  /// Values nested deeper than a reader follows.
  TooDeep
};

/// A stream in memory. Writing: Insert the top objects, then Save. Reading: Load, then the top
/// objects and everything they reference are alive, held by the stream until it goes.
///
/// Layout: "KVOS", the version (major * 100 + minor), the count of top objects and their ids,
/// the count of records, the records. All integers 32-bit little-endian.
class ObjectStream {
 public:
  static constexpr uint32_t kCurrentVersion = 102;

  ObjectStream() = default;
  ~ObjectStream();
  ObjectStream(const ObjectStream&) = delete;
  ObjectStream& operator=(const ObjectStream&) = delete;

  // Writing.

  /// Adds a top object to be written (with everything it references); the stream holds a
  /// reference on it.
  void Insert(Object* object);
  /// The whole stream of the inserted objects.
  std::vector<uint8_t> Save();
  /// Records the object for writing; true when it was not recorded yet. Ids count from 1.
  bool Register(Object* object);
  /// The id of a recorded object; 0 for none or an object not recorded.
  uint32_t IdOf(const Object* object) const;

  void WriteU32(uint32_t value);
  void WriteBytes(const void* bytes, size_t size);
  /// A 32-bit length and the bytes, no terminator.
  void WriteText(std::string_view text);

  // Reading.

  /// Reads a whole stream; on failure every object read so far is released and Failure says
  /// why. A stream of version 1.1 or older carries one more field per record, skipped.
  bool Load(const uint8_t* bytes, size_t size);
  StreamFailure Failure() const { return failure_; }
  /// The top objects read, in order.
  const std::vector<Object*>& TopObjects() const { return top_; }
  uint32_t Version() const { return version_; }

  /// False (and Failure Cut) when fewer bytes remain.
  bool ReadU32(uint32_t& value);
  bool ReadBytes(void* into, size_t size);
  /// A length ≤ 0 reads as the empty text; a length beyond the end fails with BadLength.
  bool ReadText(FrameworkString& text);
  /// Marks the stream failed; the first reason stays.
  void Fail(StreamFailure failure);
  size_t Remaining() const { return size_ - position_; }

  /// Steps into a value nested in another (a collection inside a collection); false (and
  /// Failure TooDeep) beyond kMaxNesting levels, so a forged stream cannot exhaust the stack.
  bool EnterNested();
  void LeaveNested();
  static constexpr int32_t kMaxNesting = 64;

  /// Enters a record's id; a second record with the same id (or id 0) fails the stream.
  bool RecordId(uint32_t id, Object* object);
  /// The object read under the id; null for 0 or an unknown id.
  Object* ObjectForId(uint32_t id) const;

 private:
  void Reset();
  Object* ReadRecord();

  std::vector<Object*> top_;      // referenced
  std::vector<Object*> toWrite_;  // referenced, in registration order
  std::unordered_map<const Object*, uint32_t> ids_;
  std::vector<uint8_t> out_;

  const uint8_t* in_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
  uint32_t version_ = kCurrentVersion;
  StreamFailure failure_ = StreamFailure::None;
  int32_t nesting_ = 0;
  std::vector<Object*> read_;  // referenced
  std::unordered_map<uint32_t, Object*> byId_;
};

}  // namespace korvalume
