// The framework's own byte string: a 32-bit length and an owned, NUL-terminated buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvalume {

/// A byte string (ASCII or UTF-8 by convention) that owns its buffer alone. The buffer
/// always ends in a NUL; every empty string shares one static empty text. No operation
/// fails: out-of-range positions and missing texts are clamped or count as empty.
class FrameworkString {
 public:
  FrameworkString() noexcept;
  /// A copy of the text up to its NUL; nullptr gives the empty string.
  FrameworkString(const char* text);  // NOLINT: implicit on purpose, texts pass as strings
  /// A copy of all bytes of the text (NUL bytes included).
  FrameworkString(const std::string& text);  // NOLINT
  /// Exactly `length` bytes; see AssignBytes for the rules on odd arguments.
  FrameworkString(int32_t length, const void* bytes);
  FrameworkString(const FrameworkString& other);
  FrameworkString(FrameworkString&& other) noexcept;
  FrameworkString& operator=(const FrameworkString& other);
  FrameworkString& operator=(FrameworkString&& other) noexcept;
  ~FrameworkString();

  /// Copy of the text up to its NUL; nullptr gives the empty string.
  void Assign(const char* text);
  /// A negative length, or a positive one with no bytes, counts as 0; otherwise exactly
  /// that many bytes are copied and a NUL is added.
  void AssignBytes(int32_t length, const void* bytes);
  /// this = this + other.
  void Append(const FrameworkString& other);
  /// this = this + the byte.
  void AppendChar(char c);
  /// a + b.
  static FrameworkString Concat(const FrameworkString& a, const FrameworkString& b);

  /// Same length and same bytes.
  bool Equals(const FrameworkString& other) const;
  bool Differs(const FrameworkString& other) const { return !Equals(other); }
  /// Byte-wise unsigned comparison of the texts up to their first NUL; true when this
  /// sorts first, false for equal texts.
  bool Less(const FrameworkString& other) const;
  /// h = 5381; h = h * 33 + (signed byte) for every byte, modulo 2^32.
  uint32_t Hash() const;

  /// First index of the byte at or after `from`; -1 when from is outside [0, length) or
  /// the byte does not occur before the first NUL.
  int32_t Find(char c, int32_t from = 0) const;
  /// Last index of the byte at or after `from`; -1 as for Find.
  int32_t FindLast(char c, int32_t from = 0) const;
  /// First index of the text at or after `from`; -1 as for Find (also for nullptr).
  int32_t FindText(const char* text, int32_t from = 0) const;

  /// Every byte equal to `a` becomes `b`; returns how many were replaced.
  int32_t ReplaceChar(char a, char b);
  /// Replaces every non-overlapping occurrence left to right, never searching inside an
  /// inserted replacement; returns the count. An empty string or empty/null text gives 0.
  int32_t ReplaceAll(const char* text, const char* replacement);

  /// ASCII case-insensitive prefix test; false when this is shorter than the prefix.
  bool StartsWithNoCase(const char* prefix) const;
  /// ASCII case-insensitive suffix test; false when this is shorter than the suffix.
  bool EndsWithNoCase(const char* suffix) const;

  /// Bytes from..to inclusive; from < 0 counts as 0, to >= length as length - 1;
  /// to < from gives the empty string.
  FrameworkString Substring(int32_t from, int32_t to) const;
  /// Substring(from, length - 1).
  FrameworkString Tail(int32_t from) const;
  /// ASCII letters lowered, other bytes unchanged.
  FrameworkString ToLower() const;

  int32_t Length() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  /// The NUL-terminated buffer; never null.
  const char* Text() const { return data_; }
  /// The writable buffer of Length() + 1 bytes; writing the final NUL is not allowed.
  /// Empty strings give a one-byte scratch buffer that must not be written to.
  char* MutableText() { return data_; }
  /// The byte at `index`, clamped to [0, length - 1]; NUL for the empty string.
  char At(int32_t index) const;
  std::string_view View() const { return {data_, static_cast<size_t>(length_)}; }
  std::string Str() const { return std::string(View()); }

  friend bool operator==(const FrameworkString& a, const FrameworkString& b) { return a.Equals(b); }
  friend bool operator<(const FrameworkString& a, const FrameworkString& b) { return a.Less(b); }

 private:
  void Release() noexcept;
  void SetBytes(int32_t length, const char* bytes);

  int32_t length_ = 0;
  char* data_;
};

}  // namespace korvalume
