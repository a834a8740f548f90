// The framework log ("watchdog.log": channels, targets, runs kept) and the plain updater log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#if defined(__GNUC__) || defined(__clang__)
#if defined(__MINGW32__)
#define KORVALUME_PRINTF(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define KORVALUME_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif
#else
#define KORVALUME_PRINTF(format_index, first_arg)
#endif

namespace korvalume {

// Levels of framework log lines.
inline constexpr int kLogError = 0;
inline constexpr int kLogInfo = 2;
inline constexpr int kLogDetail = 3;

/// Logs a formatted line at level 0 on the channel "default". Never fails loudly: without an
/// open target the line is dropped.
void LogError(const char* format, ...) KORVALUME_PRINTF(1, 2);
/// Level 2 on "default"; see LogError.
void LogInfo(const char* format, ...) KORVALUME_PRINTF(1, 2);
/// Level 3 on "default" (above its threshold, so normally not written); see LogError.
void LogDetail(const char* format, ...) KORVALUME_PRINTF(1, 2);
/// Logs on the named channel ("default", "net"); a channel that does not exist drops the line.
void LogTo(const char* channel, int level, const char* format, ...) KORVALUME_PRINTF(3, 4);

/// One argument of a wide format. The type travels with the value, so a conversion that does
/// not fit its argument prints "?" instead of reading the wrong thing.
class WideArg {
 public:
  enum class ValueKind { Signed, Unsigned, Real, Wide, Narrow, Null };

  WideArg(int v) : kind_(ValueKind::Signed), signed_(v), narrowInt_(true) {}
  WideArg(long v) : kind_(ValueKind::Signed), signed_(v), narrowInt_(sizeof(long) == 4) {}
  WideArg(long long v) : kind_(ValueKind::Signed), signed_(v) {}
  WideArg(unsigned v) : kind_(ValueKind::Unsigned), unsigned_(v) {}
  WideArg(unsigned long v) : kind_(ValueKind::Unsigned), unsigned_(v) {}
  WideArg(unsigned long long v) : kind_(ValueKind::Unsigned), unsigned_(v) {}
  WideArg(char16_t v) : kind_(ValueKind::Unsigned), unsigned_(v) {}
  WideArg(double v) : kind_(ValueKind::Real), real_(v) {}
  WideArg(const char16_t* v) : kind_(v ? ValueKind::Wide : ValueKind::Null), wide_(v ? v : u"") {}
  WideArg(std::u16string_view v) : kind_(ValueKind::Wide), wide_(v) {}
  WideArg(const std::u16string& v) : kind_(ValueKind::Wide), wide_(v) {}
  WideArg(const char* v) : kind_(v ? ValueKind::Narrow : ValueKind::Null), narrow_(v ? v : "") {}
  WideArg(std::string_view v) : kind_(ValueKind::Narrow), narrow_(v) {}
  WideArg(const std::string& v) : kind_(ValueKind::Narrow), narrow_(v) {}

  ValueKind Kind() const { return kind_; }
  long long AsSigned() const;
  unsigned long long AsUnsigned() const;
  double AsReal() const;
  std::u16string_view Wide() const { return wide_; }
  std::string_view Narrow() const { return narrow_; }

 private:
  ValueKind kind_;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
  double real_ = 0;
  bool narrowInt_ = false;  // a 32-bit signed value: %u and %x show it as 32 bits, like printf
  std::u16string_view wide_;
  std::string_view narrow_;
};

/// Formats a wide %-format: flags "-+ #0", width and precision (also "*"), length modifiers
/// (h, l, ll, I64, z are accepted and ignored), conversions d i u x X o c s S f F e E g G and
/// "%%". %s and %S take a wide or a narrow (UTF-8) text alike. A missing or unfitting argument
/// prints "?"; a broken conversion is copied as it stands.
std::u16string FormatWide(std::u16string_view format, const WideArg* args, size_t count);
inline std::u16string FormatWide(std::u16string_view format, std::initializer_list<WideArg> args) {
  return FormatWide(format, args.begin(), args.size());
}

/// Logs a preformatted wide message at level 0 on "default".
void LogErrorWideText(const std::u16string& message);

/// Logs a wide-formatted line at level 0 on "default", e.g. LogErrorWide(u"save %s: %i", name, 3).
template <typename... Args>
void LogErrorWide(std::u16string_view format, const Args&... args) {
  LogErrorWideText(FormatWide(format, {WideArg(args)...}));
}

/// Opens the framework log file with its runs kept (see OpenLogFile) and makes it the default
/// target (entry 0 of the target list). False when the file cannot be opened; the framework log
/// then drops its lines and the program goes on.
bool OpenDefaultLog(const std::string& fileName);

/// The descriptor of the default log's open file, for a crash report written without the log's
/// lock (a fault inside logging would otherwise wait on it forever); -1 while none is open.
/// Safe to call inside a signal handler.
int CrashLogDescriptor();

/// Closes and destroys every log target and clears every channel's resolved target. Lines logged
/// afterwards are dropped until OpenDefaultLog is called again.
void CloseLogTargets();

/// Opens a log file in binary mode. Without keepRuns the file is truncated (no byte order mark).
/// With keepRuns an existing UTF-16 file is rewritten to its last two runs (a run starts at a
/// line containing "Starting System"), older runs are appended to the day's archive
/// "YYYYMMDD.log" beside it; a new file gets the byte order mark FF FE. Returns null when the
/// file (or the needed archive) cannot be opened; the caller owns the stream.
std::FILE* OpenLogFile(const std::string& path, bool keepRuns);

/// The file name of the day's archive for a given UTC date: "YYYYMMDD.log".
std::string LogArchiveName(int year, int month, int day);

/// Appends one line "YYYYMMDDhhmmssmmm|text\r\n" (UTC) to "updater.log" in the working folder.
/// The first call in the process empties the file first. An unopenable file drops the line.
void UpdaterLog(const std::string& text);

/// UpdaterLog of a wide text: each code unit below 256 becomes that byte, every other "?".
void UpdaterLogWide(const std::u16string& text);

/// The updater log's file behind UpdaterLog: one instance per run of the program. Exposed so a
/// second run can be shown with a second instance on the same path.
class UpdaterLogFile {
 public:
  explicit UpdaterLogFile(std::string path) : path_(std::move(path)) {}
  /// Appends one line; the first line of this instance empties the file first.
  void Write(const std::string& text);

 private:
  std::string path_;
  bool started_ = false;
};

}  // namespace korvalume
