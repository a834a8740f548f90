// FrameworkString: ownership of the byte buffer and the byte-level operations.
#include "framework/framework_string.h"

#include <cstring>
#include <limits>
#include <new>

#include "framework/ascii.h"

namespace korvalume {

namespace {

// Every empty string points here, so an empty string never allocates. It is writable only
// because MutableText hands it out; its single byte stays NUL.
char g_emptyText[1] = {'\0'};

// Lengths are kept as int32_t. A larger size is cut to 2147483647 instead of wrapping to a
// negative number, which SetBytes would take for an empty string.
int32_t ClampedLength(size_t n) {
  return n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                      : static_cast<int32_t>(n);
}

// Length of the text up to its first NUL, never beyond `length`.
int32_t TextLength(const char* data, int32_t length) {
  const void* nul = std::memchr(data, '\0', static_cast<size_t>(length));
  return nul == nullptr ? length : static_cast<int32_t>(static_cast<const char*>(nul) - data);
}

}  // namespace

// `data_` is never null: it points to the shared empty byte or to a buffer this string owns. The
// other constructors set it first too, because SetBytes releases the old buffer.
FrameworkString::FrameworkString() noexcept : data_(g_emptyText) {}

FrameworkString::FrameworkString(const char* text) : data_(g_emptyText) { Assign(text); }

// Takes the text by its size, so NUL bytes inside it are kept; the const char* constructor stops
// at the first one.
FrameworkString::FrameworkString(const std::string& text) : data_(g_emptyText) {
  SetBytes(ClampedLength(text.size()), text.data());
}

FrameworkString::FrameworkString(int32_t length, const void* bytes) : data_(g_emptyText) {
  AssignBytes(length, bytes);
}

FrameworkString::FrameworkString(const FrameworkString& other) : data_(g_emptyText) {
  SetBytes(other.length_, other.data_);
}

FrameworkString::FrameworkString(FrameworkString&& other) noexcept
    : length_(other.length_), data_(other.data_) {
  // The source must let go of the buffer, or both destructors would free it.
  other.length_ = 0;
  other.data_ = g_emptyText;
}

FrameworkString& FrameworkString::operator=(const FrameworkString& other) {
  if (this != &other) SetBytes(other.length_, other.data_);
  return *this;
}

FrameworkString& FrameworkString::operator=(FrameworkString&& other) noexcept {
  // Without this check, moving a string onto itself would release its text and leave it empty.
  if (this != &other) {
    Release();
    length_ = other.length_;
    data_ = other.data_;
    other.length_ = 0;
    other.data_ = g_emptyText;
  }
  return *this;
}

FrameworkString::~FrameworkString() { Release(); }

void FrameworkString::Release() noexcept {
  // The shared byte has static storage and must never reach delete[]. Resetting both fields
  // afterwards makes a second Release harmless.
  if (data_ != g_emptyText) delete[] data_;
  data_ = g_emptyText;
  length_ = 0;
}

// Replaces the content with a copy of `length` bytes plus a closing NUL. A length of zero or less,
// a null source or a failed allocation leaves the string empty.
void FrameworkString::SetBytes(int32_t length, const char* bytes) {
  if (length <= 0 || bytes == nullptr) {
    Release();
    return;
  }
  // The source may be part of this string's own buffer (a.Assign(a.Text() + 1)), so the
  // copy is made before the old buffer goes.
  char* fresh = new (std::nothrow) char[static_cast<size_t>(length) + 1];
  if (fresh == nullptr) {
    Release();
    return;
  }
  std::memcpy(fresh, bytes, static_cast<size_t>(length));
  fresh[length] = '\0';
  Release();
  data_ = fresh;
  length_ = length;
}

void FrameworkString::Assign(const char* text) {
  if (text == nullptr) {
    Release();
    return;
  }
  SetBytes(ClampedLength(std::strlen(text)), text);
}

void FrameworkString::AssignBytes(int32_t length, const void* bytes) {
  SetBytes(length, static_cast<const char*>(bytes));
}

void FrameworkString::Append(const FrameworkString& other) {
  if (other.length_ == 0) return;
  // Compared by subtraction so that the check itself cannot overflow. A total that is too long, or
  // a failed allocation below, leaves the text unchanged.
  if (length_ > std::numeric_limits<int32_t>::max() - other.length_) return;
  const int32_t total = length_ + other.length_;
  char* fresh = new (std::nothrow) char[static_cast<size_t>(total) + 1];
  if (fresh == nullptr) return;
  std::memcpy(fresh, data_, static_cast<size_t>(length_));
  std::memcpy(fresh + length_, other.data_, static_cast<size_t>(other.length_));
  fresh[total] = '\0';
  // Released only after both copies, so appending a string to itself works: `other` may be this
  // very buffer.
  Release();
  data_ = fresh;
  length_ = total;
}

// Every call copies the whole text into a new buffer, and a NUL character counts as one more byte
// of length.
void FrameworkString::AppendChar(char c) { Append(FrameworkString(1, &c)); }

FrameworkString FrameworkString::Concat(const FrameworkString& a, const FrameworkString& b) {
  FrameworkString result(a);
  result.Append(b);
  return result;
}

// Compares all bytes, also those after an inner NUL, whereas Less stops at the first NUL.
bool FrameworkString::Equals(const FrameworkString& other) const {
  return length_ == other.length_ && std::memcmp(data_, other.data_, static_cast<size_t>(length_)) == 0;
}

bool FrameworkString::Less(const FrameworkString& other) const {
  // strcmp compares as unsigned char, which is the order wanted here.
  return std::strcmp(data_, other.data_) < 0;
}

uint32_t FrameworkString::Hash() const {
  uint32_t h = 5381;
  for (int32_t i = 0; i < length_; ++i) {
    // Bytes are sign-extended before they are added, so 0xFF subtracts 1, and the sum wraps at 32
    // bits. "a" gives 5381 * 33 + 97 = 177670; changing the signedness would change the hash of
    // non-ASCII text.
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data_[i])));
  }
  return h;
}

int32_t FrameworkString::Find(char c, int32_t from) const {
  if (from < 0 || from >= length_) return -1;
  // `from` is checked against the full length, but the search ends at the first NUL: in the five
  // bytes "ab", NUL, "cd", looking for 'c' gives -1.
  const int32_t end = TextLength(data_, length_);
  for (int32_t i = from; i < end; ++i) {
    if (data_[i] == c) return i;
  }
  return -1;
}

// `from` is the lowest index accepted, not where the backward search starts: in "a.b.c" a dot is
// found at 3 from 0, and not at all from 4.
int32_t FrameworkString::FindLast(char c, int32_t from) const {
  if (from < 0 || from >= length_) return -1;
  for (int32_t i = TextLength(data_, length_) - 1; i >= from; --i) {
    if (data_[i] == c) return i;
  }
  return -1;
}

int32_t FrameworkString::FindText(const char* text, int32_t from) const {
  if (text == nullptr || from < 0 || from >= length_) return -1;
  // An empty `text` matches at `from` itself. The result is counted from the start of the string,
  // not from `from`.
  const char* hit = std::strstr(data_ + from, text);
  return hit == nullptr ? -1 : static_cast<int32_t>(hit - data_);
}

int32_t FrameworkString::ReplaceChar(char a, char b) {
  int32_t count = 0;
  // An empty string never enters the loop, so the shared empty byte is not written.
  for (int32_t i = 0; i < length_; ++i) {
    if (data_[i] == a) {
      data_[i] = b;
      ++count;
    }
  }
  return count;
}

int32_t FrameworkString::ReplaceAll(const char* text, const char* replacement) {
  if (length_ == 0 || text == nullptr || *text == '\0') return 0;
  const std::string_view needle(text);
  const std::string_view with = replacement == nullptr ? std::string_view() : std::string_view(replacement);
  const std::string_view source = View();
  std::string result;
  int32_t count = 0;
  size_t pos = 0;
  // Hits are taken left to right without overlap, and inserted text is not searched again:
  // replacing "aa" by "b" in "aaa" gives "ba" and a count of 1. A null replacement deletes the
  // hits.
  for (size_t hit = source.find(needle); hit != std::string_view::npos; hit = source.find(needle, pos)) {
    result.append(source.substr(pos, hit - pos));
    result.append(with);
    pos = hit + needle.size();
    ++count;
  }
  if (count == 0) return 0;
  result.append(source.substr(pos));
  SetBytes(ClampedLength(result.size()), result.data());
  return count;
}

bool FrameworkString::StartsWithNoCase(const char* prefix) const {
  if (prefix == nullptr) return true;
  const size_t n = std::strlen(prefix);
  // Must come before the loop, which would otherwise read past the end of a shorter text. A null
  // or empty prefix matches everything.
  if (n > static_cast<size_t>(length_)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(data_[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

bool FrameworkString::EndsWithNoCase(const char* suffix) const {
  if (suffix == nullptr) return true;
  const size_t n = std::strlen(suffix);
  if (n > static_cast<size_t>(length_)) return false;
  const char* tail = data_ + (static_cast<size_t>(length_) - n);
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(tail[i]) != LowerAscii(suffix[i])) return false;
  }
  return true;
}

// Both ends are inclusive and are clamped to the text: 1 to 3 of "hello" is "ell". A start beyond
// the end, or an empty string, gives an empty result.
FrameworkString FrameworkString::Substring(int32_t from, int32_t to) const {
  if (from < 0) from = 0;
  if (to >= length_) to = length_ - 1;
  if (to < from) return FrameworkString();
  return FrameworkString(to - from + 1, data_ + from);
}

FrameworkString FrameworkString::Tail(int32_t from) const { return Substring(from, length_ - 1); }

FrameworkString FrameworkString::ToLower() const {
  // The copy has its own buffer, so lowering it in place leaves this string as it was.
  FrameworkString result(*this);
  for (int32_t i = 0; i < result.length_; ++i) result.data_[i] = LowerAscii(result.data_[i]);
  return result;
}

// An index outside the text gives the nearest character: in "abc", -1 gives 'a' and 10 gives 'c'.
// Only an empty string has no character to give and returns NUL.
char FrameworkString::At(int32_t index) const {
  if (length_ == 0) return '\0';
  if (index < 0) index = 0;
  if (index >= length_) index = length_ - 1;
  return data_[index];
}

}  // namespace korvalume
