// Framework log channels and targets, the run keeping of "watchdog.log", and "updater.log".
#include "framework/log.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/ascii.h"
#include "framework/framework_string.h"
#include "framework/text.h"
#include "platform/clock.h"
#include "platform/crash_signals.h"
#include "platform/debug_output.h"
#include "platform/file_stream.h"

namespace korvalume {

namespace {

// UTF-16 unit of the mark that WriteByteOrderMark stores as bytes FF FE. OpenLogFile strips it
// from lines it reads back, because it writes a fresh mark of its own.
constexpr char16_t kByteOrderMark = 0xFEFF;
constexpr std::u16string_view kRunStart = u"Starting System";
// A line longer than this is read in pieces, as a line-oriented wide read would.
constexpr size_t kMaxLineUnits = 1023;

// Splits each unit by hand, low byte first, so the file is little-endian whatever the host's byte
// order: u'A' (0x0041) becomes 41 00. This must match the FF FE mark and the pairing in
// ReadUtf16Lines.
void WriteUtf16(std::FILE* stream, std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

void WriteByteOrderMark(std::FILE* stream) {
  static const unsigned char kMark[2] = {0xFF, 0xFE};
  std::fwrite(kMark, 1, 2, stream);
}

// An open log file. The stream is owned and closed with the target.
class LogTarget final {
 public:
  LogTarget(std::string name, bool wide, std::FILE* stream)
      : name_(std::move(name)), wide_(wide), stream_(stream) {}
  ~LogTarget() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  // Copying is barred because two targets holding one stream would both close it.
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  /// A target on a newly opened file, or null when it cannot be opened.
  static std::unique_ptr<LogTarget> Open(const std::string& name, bool keepRuns, bool wide) {
    std::FILE* stream = OpenLogFile(name, keepRuns);
    if (stream == nullptr) return nullptr;
    return std::make_unique<LogTarget>(name, wide, stream);
  }
  void WriteNarrow(bool debugOutput, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    // Flushed after each message, so a line does not sit in the stream's buffer if the process
    // dies, and text written straight to the descriptor by a crash report lands after it.
    std::fflush(stream_);
    if (debugOutput) platform::DebugOutput(std::string(text));
  }
  void WriteWide(bool debugOutput, std::u16string_view text) {
    WriteUtf16(stream_, text);
    std::fflush(stream_);
    if (debugOutput) platform::DebugOutput(WideToUtf8(text));
  }

  const std::string& Name() const { return name_; }
  bool IsWide() const { return wide_; }

 private:
  std::string name_;
  bool wide_;
  std::FILE* stream_;
};

// One named route into the log. A message passes when its level is at or below the threshold, so
// lower numbers are more urgent.
struct LogChannel {
  int threshold;
  int index;
  bool debugOutput;
  bool timestamps;
  std::string name;
  std::string targetName;  // empty: the default target
  bool createFlag;
  bool wideFlag;
  // Borrowed from LogState::targets and cached by ResolveTarget. It must be reset whenever the
  // target list is replaced or reordered, or it would point at the wrong target or a destroyed
  // one.
  LogTarget* target = nullptr;
};

// Everything the framework log shares across the process, behind the log lock. Built on first
// use so that logging during static initialisation of other files finds it ready.
struct LogState {
  std::mutex lock;
  std::vector<LogChannel> channels;
  std::vector<std::unique_ptr<LogTarget>> targets;
  double elapsed = 0.0;
  int64_t lastCounter = 0;
  // False until the first counter reading, when there is no earlier value to subtract.
  bool counted = false;

  // "default" has to be entry 0, since LogOnDefault and LogErrorWideText index it directly. The
  // vector must not grow after this, because LogTo keeps a pointer into it after giving up the
  // lock.
  LogState() {
    channels.push_back({2, 0, true, true, "default", "", true, true});
    channels.push_back({1, 1, true, true, "net", "", true, true});
  }
};

// Read by the crash handler, which must not take the log lock.
std::atomic<int> g_crashDescriptor{-1};

LogState& State() {
  // Never destroyed: a line logged from another object's destructor at process exit must
  // still find the lock and the channels. Streams still open then are flushed by the exit.
  static LogState* const state = new LogState;
  return *state;
}

// Finds the channel's target and caches it; the caller holds the log lock. Entry 0 is the default
// target, and with an empty list even a channel that names its own file gets null, so its line is
// dropped.
LogTarget* ResolveTarget(LogState& state, LogChannel& channel) {
  if (channel.target != nullptr) return channel.target;
  if (state.targets.empty()) return nullptr;
  if (channel.targetName.empty()) {
    channel.target = state.targets[0].get();
    return channel.target;
  }
  // Starts at 1 because entry 0 is reserved for channels without a target name.
  for (size_t i = 1; i < state.targets.size(); ++i) {
    if (state.targets[i]->Name() == channel.targetName) {
      channel.target = state.targets[i].get();
      return channel.target;
    }
  }
  // No open target has this name, so the file is opened on first use. A failure is not cached, so
  // the next line on the channel tries again.
  auto created = LogTarget::Open(channel.targetName, channel.createFlag, channel.wideFlag);
  if (created == nullptr) return nullptr;
  channel.target = created.get();
  state.targets.push_back(std::move(created));
  return channel.target;
}

// Sums the seconds between calls, starting from 0 at the first one. With a frequency of
// 10,000,000, a counter step of 15,000,000 adds 1.5. The caller holds the log lock, which guards
// the running total.
double AdvanceElapsed(LogState& state) {
  int64_t now = platform::PerformanceCounter();
  if (state.counted) {
    state.elapsed +=
        static_cast<double>(now - state.lastCounter) / static_cast<double>(platform::PerformanceFrequency());
  }
  state.counted = true;
  state.lastCounter = now;
  return state.elapsed;
}

// Writes one message, already wide, to the channel; the caller holds the log lock and has
// checked the level.
void WriteLine(LogState& state, LogChannel& channel, const std::u16string& message) {
  LogTarget* target = ResolveTarget(state, channel);
  // Returns before the clock is read, so dropped lines do not start or advance the elapsed time.
  if (target == nullptr) return;
  double elapsed = AdvanceElapsed(state);
  std::u16string line;
  if (channel.timestamps) {
    platform::DateTime t = platform::UtcNow();
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%04i%02i%02i%02i%02i%02i%03i(%3.3f)|", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond, elapsed);
    line = WidenBytes(prefix);
    // The prefix already ends in a bar and another follows the name, so "net" gives
    // "...(1.500)|net|text" while channel 0, whose name is left out, gives "...(1.500)||text".
    if (channel.index != 0) line += WidenBytes(channel.name);
    line += u'|';
  }
  line += message;
  line += u"\r\n";
  if (target->IsWide()) {
    target->WriteWide(channel.debugOutput, line);
  } else {
    target->WriteNarrow(channel.debugOutput, WideToAscii(line));
  }
}

LogChannel* FindChannel(LogState& state, const char* name) {
  if (name == nullptr) return nullptr;
  for (auto& channel : state.channels) {
    if (channel.name == name) return &channel;
  }
  return nullptr;
}

std::string FormatNarrow(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list copy;
  // The measuring pass uses up the argument list it is given, so it works on a copy and leaves
  // args for the pass that writes.
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An encoding error (negative) and an empty result (0) both end as empty text.
  if (size <= 0) return {};
  // The measured size leaves out the terminator, so "abc" measures 3 and needs a buffer of 4; the
  // resize below drops the extra character again.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(size));
  return text;
}

// Common path of the printf-style loggers: takes the log lock, checks the level, formats, widens
// and hands the text to WriteLine. The lock is not recursive, so a caller must not already hold
// it.
void LogVa(LogChannel* channel, int level, const char* format, va_list args) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Checked before formatting, so a filtered line costs little. With the thresholds set in
  // LogState, level 2 passes on "default" (2) but not on "net" (1), and level 3 passes on neither.
  // A null channel is LogTo's unknown name.
  if (channel == nullptr || level > channel->threshold) return;
  std::string message = FormatNarrow(format, args);
  bool ok = true;
  std::u16string wide = LatinToWide(message.c_str(), &ok);
  // The same bytes are read as UTF-8 when the first conversion reports that it did not succeed.
  if (!ok) wide = Utf8ToWide(message.c_str());
  WriteLine(state, *channel, wide);
}

void LogOnDefault(int level, const char* format, va_list args) {
  LogVa(&State().channels[0], level, format, args);
}

}  // namespace

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogOnDefault(kLogError, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogOnDefault(kLogInfo, format, args);
  va_end(args);
}

void LogDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogOnDefault(kLogDetail, format, args);
  va_end(args);
}

void LogTo(const char* channel, int level, const char* format, ...) {
  LogChannel* found = nullptr;
  {
    // This inner scope releases the lock before LogVa takes it again; holding it across that call
    // would deadlock.
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    found = FindChannel(state, channel);
  }
  va_list args;
  va_start(args, format);
  LogVa(found, level, format, args);
  va_end(args);
}

// Takes text that is already wide, so it skips LogVa's formatting and conversion and repeats its
// locking and level check here.
void LogErrorWideText(const std::u16string& message) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  LogChannel& channel = state.channels[0];
  if (kLogError > channel.threshold) return;
  WriteLine(state, channel, message);
}

bool OpenDefaultLog(const std::string& fileName) {
  // The file is opened before the lock is taken, so rewriting old runs does not hold up other
  // threads' logging. On failure the existing targets and channels stay as they were.
  std::FILE* stream = OpenLogFile(fileName, true);
  if (stream == nullptr) return false;
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto target = std::make_unique<LogTarget>(fileName, true, stream);
  // Inserted at the front because entry 0 is the default target. An earlier default moves to entry
  // 1 and stays open, where it can still be found by name.
  state.targets.insert(state.targets.begin(), std::move(target));
  g_crashDescriptor.store(platform::DescriptorOfStream(stream));
  // Channels resolved earlier pointed at an older entry 0; let them find the new one.
  for (auto& channel : state.channels) channel.target = nullptr;
  return true;
}

int CrashLogDescriptor() { return g_crashDescriptor.load(); }

void CloseLogTargets() {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Withdrawn before the streams close, so a crash handler that asks from now on gets -1 and not a
  // closed descriptor.
  g_crashDescriptor.store(-1);
  // Destroying the targets closes their streams. The cached channel pointers dangle until the loop
  // below resets them, all under the same lock.
  state.targets.clear();
  for (auto& channel : state.channels) channel.target = nullptr;
}

// Zero-padded fields make the names sort by date: 2024, 3, 5 gives "20240305.log".
std::string LogArchiveName(int year, int month, int day) {
  char name[32];
  std::snprintf(name, sizeof name, "%04i%02i%02i.log", year, month, day);
  return name;
}

namespace {

// Splits the rest of the stream into lines that keep their own line ends, so writing them back
// reproduces the text. A last line without a line end is kept too.
std::vector<std::u16string> ReadUtf16Lines(std::FILE* stream) {
  std::vector<std::u16string> lines;
  std::u16string line;
  unsigned char pair[2];
  // An odd last byte cannot form a code unit and is dropped.
  while (std::fread(pair, 1, 2, stream) == 2) {
    // Low byte first, the reverse of WriteUtf16: bytes 41 00 give 0x0041.
    char16_t unit = static_cast<char16_t>(pair[0] | (pair[1] << 8));
    line.push_back(unit);
    if (unit == u'\n' || line.size() >= kMaxLineUnits) {
      lines.push_back(std::move(line));
      // A moved-from string has no guaranteed content, so it is cleared before reuse.
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Keeps the trailing separator so that a file name can be appended directly: "logs/a.log" gives
// "logs/". A bare file name gives an empty string, which puts the archive in the working folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::FILE* OpenLogFile(const std::string& path, bool keepRuns) {
  if (!keepRuns) return platform::OpenFileStream(path, "wb");

  std::FILE* existing = platform::OpenFileStream(path, "rb");
  if (existing == nullptr) {
    std::FILE* fresh = platform::OpenFileStream(path, "wb");
    if (fresh == nullptr) return nullptr;
    WriteByteOrderMark(fresh);
    std::fflush(fresh);
    return fresh;
  }

  // The whole file is held in memory and closed first, because the same path is truncated further
  // down.
  std::vector<std::u16string> lines = ReadUtf16Lines(existing);
  std::fclose(existing);

  // Two run buffers used as a ring; a third run start pushes the oldest run to the archive.
  std::vector<std::u16string> runs[2];
  // Slot of the run being read, -1 before the first run start. Three runs A, B, C go to slots 0,
  // 1, 0: C's start sends A to the archive, leaving B in slot 1 and C in slot 0.
  int s = -1;
  std::FILE* archive = nullptr;
  for (auto& line : lines) {
    size_t marks = 0;
    while (marks < line.size() && line[marks] == kByteOrderMark) ++marks;
    line.erase(0, marks);
    if (line.find(kRunStart) != std::u16string::npos) {
      s = s + 1;
      if (s > 1) s = 0;
      if (!runs[s].empty()) {
        // The archive is opened only when a run has to leave the ring, and at most once. Its name
        // comes from the date of this rewrite, not from the dates inside the run.
        if (archive == nullptr) {
          platform::DateTime today = platform::UtcNow();
          std::string archivePath = FolderOf(path) + LogArchiveName(today.year, today.month, today.day);
          // Opening for append creates a missing file, so its existence is tested beforehand;
          // otherwise the mark could be left out or repeated in the middle of the archive.
          std::FILE* probe = platform::OpenFileStream(archivePath, "rb");
          bool existed = probe != nullptr;
          if (probe != nullptr) std::fclose(probe);
          archive = platform::OpenFileStream(archivePath, "ab");
          // Gives up before the log itself is truncated, so the runs that could not be archived
          // are still in it.
          if (archive == nullptr) return nullptr;
          if (!existed) WriteByteOrderMark(archive);
        }
        for (const auto& old : runs[s]) WriteUtf16(archive, old);
        runs[s].clear();
      }
    }
    // Lines ahead of the first run start belong to no run and are discarded.
    if (s >= 0) runs[s].push_back(std::move(line));
  }
  if (archive != nullptr) std::fclose(archive);

  std::FILE* stream = platform::OpenFileStream(path, "wb");
  if (stream == nullptr) return nullptr;
  WriteByteOrderMark(stream);
  // The slot after the newest holds the older run, so writing it first restores time order. With a
  // single run that slot is empty and adds nothing; with none, both are empty and only the mark is
  // written.
  int newest = s < 0 ? 0 : s;
  for (const auto& line : runs[(newest + 1) % 2]) WriteUtf16(stream, line);
  for (const auto& line : runs[newest]) WriteUtf16(stream, line);
  std::fflush(stream);
  return stream;
}

void UpdaterLogFile::Write(const std::string& text) {
  if (!started_) {
    // Set before the attempt, so the file is emptied at most once per instance and later lines
    // cannot wipe earlier ones.
    started_ = true;
    if (std::FILE* empty = platform::OpenFileStream(path_, "wb")) std::fclose(empty);
  }
  // Opened and closed for each line, so the file is not held between lines. Binary mode keeps the
  // "\r\n" below exactly as written.
  std::FILE* stream = platform::OpenFileStream(path_, "ab");
  if (stream == nullptr) return;
  platform::DateTime t = platform::UtcNow();
  std::fprintf(stream, "%04i%02i%02i%02i%02i%02i%03i|", t.year, t.month, t.day, t.hour, t.minute, t.second,
               t.millisecond);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fwrite("\r\n", 1, 2, stream);
  std::fclose(stream);
}

void UpdaterLog(const std::string& text) {
  // The local static lives until process exit, so its started flag spans all calls.
  static UpdaterLogFile file("updater.log");
  file.Write(text);
}

void UpdaterLogWide(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  // Works unit by unit, so a character stored as a surrogate pair becomes two question marks.
  for (char16_t unit : text) bytes.push_back(unit < 256 ? static_cast<char>(unit) : '?');
  UpdaterLog(bytes);
}

}  // namespace korvalume

namespace korvalume {

namespace {

// A real shown by an integer conversion: truncated, NaN as 0, and clamped to the range, since
// a cast of a value outside it is undefined.
long long RealToSigned(double value) {
  if (std::isnan(value)) return 0;
  // The bounds differ because 2^63 is one past the largest long long, while -2^63 is itself a
  // valid value.
  if (value >= 0x1p63) return std::numeric_limits<long long>::max();
  if (value < -0x1p63) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);
}

}  // namespace

// Unsigned values above the signed range wrap, so the largest becomes -1. Text and null arguments
// give 0, but FormatWide filters them out with IsNumeric first.
long long WideArg::AsSigned() const {
  if (kind_ == ValueKind::Unsigned) return static_cast<long long>(unsigned_);
  if (kind_ == ValueKind::Real) return RealToSigned(real_);
  return signed_;
}

unsigned long long WideArg::AsUnsigned() const {
  if (kind_ == ValueKind::Signed) {
    // An int of -1 becomes 4294967295 (ffffffff in hex), while a long long of -1 becomes
    // 18446744073709551615.
    return narrowInt_ ? static_cast<uint32_t>(signed_) : static_cast<unsigned long long>(signed_);
  }
  if (kind_ == ValueKind::Real) {
    // Negative values wrap as a negative integer does.
    if (std::isnan(real_) || real_ < 0x1p63) return static_cast<unsigned long long>(RealToSigned(real_));
    // Values from 2^63 up to 2^64 do not fit the signed route above but can be cast directly;
    // larger ones are clamped because that cast would be undefined.
    if (real_ >= 0x1p64) return std::numeric_limits<unsigned long long>::max();
    return static_cast<unsigned long long>(real_);
  }
  return unsigned_;
}

double WideArg::AsReal() const {
  if (kind_ == ValueKind::Signed) return static_cast<double>(signed_);
  if (kind_ == ValueKind::Unsigned) return static_cast<double>(unsigned_);
  return real_;
}

namespace {

// Widths and precisions come from formats in the code, but a runaway "*" argument must not
// make a line of gigabytes.
constexpr int kMaxFieldWidth = 4096;

bool IsNumeric(WideArg::ValueKind kind) {
  return kind == WideArg::ValueKind::Signed || kind == WideArg::ValueKind::Unsigned ||
         kind == WideArg::ValueKind::Real;
}

// Measures with one snprintf call and prints with a second. The length modifier in spec must match
// T, which FormatWide ensures by appending it next to the accessor it calls.
template <typename T>
std::u16string PrintNumber(const std::string& spec, T value) {
  int size = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), spec.c_str(), value);
  text.resize(static_cast<size_t>(size));
  return WidenBytes(text);
}

// Width counts UTF-16 units, and -1 means none given. Longer text is never cut: "ab" in width 5
// gets three spaces, in front unless left is set.
void Pad(std::u16string& out, std::u16string text, int width, bool left) {
  if (width > static_cast<int>(text.size())) {
    std::u16string fill(static_cast<size_t>(width) - text.size(), u' ');
    text = left ? text + fill : fill + text;
  }
  out += text;
}

}  // namespace

// Copies plain text and rebuilds each conversion as a narrow printf spec for numbers, or pads text
// itself. For u"%-*hd" with 6 and 42, the flags are "-", the star takes 6, the "h" is skipped, and
// "%-6lld" prints 42 followed by four spaces.
std::u16string FormatWide(std::u16string_view format, const WideArg* args, size_t count) {
  std::u16string out;
  const WideArg* next = args;
  const WideArg* end = args + (args != nullptr ? count : 0);
  // Hands out arguments in order and gives null once they run out, so surplus conversions print
  // "?" and do not read past the array.
  auto take = [&]() -> const WideArg* { return next != end ? next++ : nullptr; };
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    char16_t c = format[i];
    if (c != u'%') {
      out += c;
      ++i;
      continue;
    }
    size_t start = i++;
    if (i < n && format[i] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    std::string flags;
    while (i < n && std::u16string_view(u"-+ #0").find(format[i]) != std::u16string_view::npos) {
      // Repeated flags are kept once, which bounds the length of the spec.
      if (flags.find(static_cast<char>(format[i])) == std::string::npos)
        flags += static_cast<char>(format[i]);
      ++i;
    }
    int width = -1;
    if (i < n && format[i] == u'*') {
      ++i;
      const WideArg* a = take();
      long long w = a != nullptr && IsNumeric(a->Kind()) ? a->AsSigned() : 0;
      if (w < 0) {
        // A negative star width means left alignment, as in printf: -8 acts as flag "-" with width
        // 8.
        if (flags.find('-') == std::string::npos) flags += '-';
        // Clamped before negating: the most negative value has no positive counterpart.
        w = w < -kMaxFieldWidth ? kMaxFieldWidth : -w;
      }
      width = static_cast<int>(w > kMaxFieldWidth ? kMaxFieldWidth : w);
    } else {
      while (i < n && format[i] >= u'0' && format[i] <= u'9') {
        width = (width < 0 ? 0 : width) * 10 + (format[i] - u'0');
        // Clamped after every digit, so a long run of digits cannot overflow the int.
        if (width > kMaxFieldWidth) width = kMaxFieldWidth;
        ++i;
      }
    }
    int precision = -1;
    if (i < n && format[i] == u'.') {
      ++i;
      // A dot without digits means precision 0, whereas a negative star value below counts as no
      // precision at all.
      precision = 0;
      if (i < n && format[i] == u'*') {
        ++i;
        const WideArg* a = take();
        long long p = a != nullptr && IsNumeric(a->Kind()) ? a->AsSigned() : 0;
        precision = p < 0 ? -1 : static_cast<int>(p > kMaxFieldWidth ? kMaxFieldWidth : p);
      } else {
        while (i < n && format[i] >= u'0' && format[i] <= u'9') {
          precision = precision * 10 + (format[i] - u'0');
          if (precision > kMaxFieldWidth) precision = kMaxFieldWidth;
          ++i;
        }
      }
    }
    // Length modifiers say nothing here: the argument knows its own type.
    while (i < n) {
      if (format.substr(i, 3) == u"I64" || format.substr(i, 3) == u"I32") {
        i += 3;
      } else if (std::u16string_view(u"hlLqjztIw").find(format[i]) != std::u16string_view::npos) {
        ++i;
      } else {
        break;
      }
    }
    // The format ended inside a conversion, such as "%-5", so the fragment is copied unchanged.
    if (i >= n) {
      out += format.substr(start);
      break;
    }
    char16_t conversion = format[i++];
    bool left = flags.find('-') != std::string::npos;
    // "#" means nothing to a decimal conversion and is undefined there for printf.
    if (conversion == u'd' || conversion == u'i' || conversion == u'u') std::erase(flags, '#');
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);
    switch (conversion) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o':
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G': {
        const WideArg* a = take();
        // The question mark is written without the requested width. Numbers of another kind are
        // converted instead: 3.9 under %d prints 3.
        if (a == nullptr || !IsNumeric(a->Kind())) {
          out += u'?';
        } else if (conversion == u'd' || conversion == u'i') {
          out += PrintNumber(spec + "lld", a->AsSigned());
        } else if (conversion == u'u' || conversion == u'x' || conversion == u'X' || conversion == u'o') {
          out += PrintNumber(spec + "ll" + static_cast<char>(conversion), a->AsUnsigned());
        } else {
          out += PrintNumber(spec + static_cast<char>(conversion), a->AsReal());
        }
        break;
      }
      case u'c': {
        const WideArg* a = take();
        // Keeps the low 16 bits, giving one UTF-16 unit; a text argument or a missing one shows as
        // "?".
        char16_t unit = a != nullptr && IsNumeric(a->Kind()) ? static_cast<char16_t>(a->AsUnsigned()) : u'?';
        Pad(out, std::u16string(1, unit), width, left);
        break;
      }
      case u's':
      case u'S': {
        const WideArg* a = take();
        std::u16string text;
        if (a == nullptr || IsNumeric(a->Kind())) {
          text = u"?";
        } else if (a->Kind() == WideArg::ValueKind::Null) {
          text = u"(null)";
        } else if (a->Kind() == WideArg::ValueKind::Wide) {
          text = std::u16string(a->Wide());
        } else {
          // Copied into a string first because a string_view need not end in a terminator; the
          // conversion reads from the C string.
          text = Utf8ToWide(std::string(a->Narrow()).c_str());
        }
        // Precision limits the units taken before padding, so "%5.2s" of "abc" gives three spaces
        // and "ab". It also shortens "(null)" and "?".
        if (precision >= 0 && text.size() > static_cast<size_t>(precision)) {
          text.resize(static_cast<size_t>(precision));
        }
        Pad(out, std::move(text), width, left);
        break;
      }
      // The conversion itself takes no argument, so the next one receives it: u"%p %d" with 7
      // gives "%p 7".
      default:
        // %n, %p and unknown conversions are not honoured; the text stays visible instead.
        out += format.substr(start, i - start);
        break;
    }
  }
  return out;
}

}  // namespace korvalume
