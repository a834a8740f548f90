// Framework log lines, the run keeping of the UTF-16 log file, the updater log and wide formats.
#include "framework/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "framework/text.h"
#include "platform/clock.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

using korvalume::testing::TempDir;

std::string Utf16Bytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::u16string FromUtf16Bytes(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

// The file as the lines a reader sees: byte order mark checked and removed, split at "\r\n".
std::vector<std::u16string> ReadLogLines(const TempDir& dir, const std::string& name) {
  std::u16string text = FromUtf16Bytes(dir.Read(name));
  EXPECT_FALSE(text.empty() || text[0] != 0xFEFF) << "missing byte order mark in " << name;
  if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its line end";
  return lines;
}

// Lines of the default channel have nothing between the bars, other channels their name; the
// time stamp is 17 digits and the elapsed clock has three decimals.
TEST(FrameworkLog, LineFormsFiltersAndConversions) {
  TempDir dir;
  std::string path = dir.Path("watchdog.log");
  ASSERT_TRUE(OpenDefaultLog(path));
  LogInfo("hello %s %i", "x", 5);
  LogDetail("detail is above the threshold");
  LogTo("net", 2, "net info is above the threshold");
  LogTo("net", 0, "net error %d", 7);
  LogTo("no such channel", 0, "dropped");
  LogError("utf8 \xC3\xA4 bad \xFF");  // not Latin as a whole, so read as UTF-8
  LogError("latin \xE4\xFC");          // the German letters pass as Latin
  LogError("neither \xFF");
  LogErrorWide(u"wide %s and %S: %i", std::u16string(u"\u00fc\u4e2d"), "narrow", 42);
  CloseLogTargets();
  LogError("after closing");

  std::vector<std::u16string> lines = ReadLogLines(dir, "watchdog.log");
  ASSERT_EQ(lines.size(), 6u);
  const std::regex form(R"(^(\d{17})\((\d+\.\d{3})\)\|([^|]*)\|(.*)$)");
  struct Expected {
    const char* channel;
    std::u16string message;
  } expected[] = {
      {"", u"hello x 5"},          {"net", u"net error 7"}, {"", u"utf8 \u00e4 bad ?"},
      {"", u"latin \u00e4\u00fc"}, {"", u"neither ?"},      {"", u"wide \u00fc\u4e2d and narrow: 42"},
  };
  double previous = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = WideToUtf8(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[3].str(), expected[i].channel) << line;
    EXPECT_EQ(lines[i].substr(lines[i].rfind(u'|') + 1), expected[i].message) << line;
    double elapsed = std::stod(m[2].str());
    EXPECT_GE(elapsed, previous) << "the elapsed clock never goes back";
    previous = elapsed;
    platform::DateTime now = platform::UtcNow();
    EXPECT_EQ(m[1].str().substr(0, 4), std::to_string(now.year)) << line;
  }
}

TEST(FrameworkLog, LinesWithoutOpenTargetAreDropped) {
  CloseLogTargets();
  LogError("nowhere to go %s", "x");  // must simply not crash
  TempDir dir;
  ASSERT_TRUE(OpenDefaultLog(dir.Path("w.log")));
  LogError("kept");
  CloseLogTargets();
  EXPECT_EQ(ReadLogLines(dir, "w.log").size(), 1u);
  EXPECT_FALSE(OpenDefaultLog(dir.Path("missing folder/w.log")));
  LogError("dropped again");
}

std::u16string LogRun(const std::u16string& name, int lines) {
  std::u16string run = u"20260101000000000(0.000)||Starting System " + name + u"\r\n";
  for (int i = 0; i < lines; ++i) run += name + u" line " + std::u16string(1, char16_t(u'0' + i)) + u"\r\n";
  return run;
}

// The log keeps the last two runs, older first, and moves every older run to the day's archive.
TEST(FrameworkLog, OpenLogFileKeepsTheLastTwoRuns) {
  const std::u16string bom(1, 0xFEFF);
  struct Case {
    const char* what;
    std::u16string before;      // UTF-16 content after the byte order mark
    std::u16string after;       // expected log content after its byte order mark
    std::u16string archived;    // expected archive content after its byte order mark
    std::u16string oldArchive;  // archive content present before (after its mark), if any
  } cases[] = {
      {"no run start: only the mark stays", u"junk\r\nmore junk\r\n", u"", u"", u""},
      {"lines before the first run are dropped", u"junk\r\n" + LogRun(u"A", 2), LogRun(u"A", 2), u"", u""},
      {"two runs stay", LogRun(u"A", 1) + LogRun(u"B", 2), LogRun(u"A", 1) + LogRun(u"B", 2), u"", u""},
      {"three runs: the first is archived", LogRun(u"A", 2) + LogRun(u"B", 1) + LogRun(u"C", 3),
       LogRun(u"B", 1) + LogRun(u"C", 3), LogRun(u"A", 2), u""},
      {"four runs: the first two are archived",
       LogRun(u"A", 1) + LogRun(u"B", 2) + LogRun(u"C", 1) + LogRun(u"D", 2),
       LogRun(u"C", 1) + LogRun(u"D", 2), LogRun(u"A", 1) + LogRun(u"B", 2), u""},
      {"five runs", LogRun(u"A", 1) + LogRun(u"B", 1) + LogRun(u"C", 1) + LogRun(u"D", 1) + LogRun(u"E", 1),
       LogRun(u"D", 1) + LogRun(u"E", 1), LogRun(u"A", 1) + LogRun(u"B", 1) + LogRun(u"C", 1), u""},
      {"marks at line starts are removed", bom + bom + LogRun(u"A", 1) + bom + u"x\r\n",
       LogRun(u"A", 1) + u"x\r\n", u"", u""},
      {"an existing archive is appended to", LogRun(u"A", 1) + LogRun(u"B", 1) + LogRun(u"C", 1),
       LogRun(u"B", 1) + LogRun(u"C", 1), u"old\r\n" + LogRun(u"A", 1), u"old\r\n"},
      {"a last line without line feed is kept", LogRun(u"A", 1) + u"tail", LogRun(u"A", 1) + u"tail", u"",
       u""},
  };
  platform::DateTime today = platform::UtcNow();
  std::string archiveName = LogArchiveName(today.year, today.month, today.day);
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("watchdog.log", "\xFF\xFE" + Utf16Bytes(c.before));
    if (!c.oldArchive.empty()) dir.Write(archiveName, "\xFF\xFE" + Utf16Bytes(c.oldArchive));
    std::FILE* stream = OpenLogFile(dir.Path("watchdog.log"), true);
    ASSERT_NE(stream, nullptr) << c.what;
    std::fwrite("N\0", 1, 2, stream);  // new lines go after the kept ones
    std::fclose(stream);
    EXPECT_EQ(dir.Read("watchdog.log"), "\xFF\xFE" + Utf16Bytes(c.after + u"N")) << c.what;
    if (c.archived.empty()) {
      EXPECT_FALSE(dir.Exists(archiveName)) << c.what;
    } else {
      EXPECT_EQ(dir.Read(archiveName), "\xFF\xFE" + Utf16Bytes(c.archived)) << c.what;
    }
  }
}

TEST(FrameworkLog, OpenLogFileOnNewAndMalformedFiles) {
  TempDir dir;
  std::FILE* fresh = OpenLogFile(dir.Path("new.log"), true);
  ASSERT_NE(fresh, nullptr);
  std::fclose(fresh);
  EXPECT_EQ(dir.Read("new.log"), "\xFF\xFE");

  dir.Write("plain.log", "old content");
  std::FILE* truncated = OpenLogFile(dir.Path("plain.log"), false);
  ASSERT_NE(truncated, nullptr);
  std::fclose(truncated);
  EXPECT_EQ(dir.Read("plain.log"), "");

  // A lone surrogate, an odd last byte and a line far over the read limit must not stop the
  // start; the run's units come back as they were, the odd byte is gone.
  std::u16string longLine(5000, u'x');
  std::u16string run =
      u"Starting System\r\n" + std::u16string(1, char16_t(0xD800)) + u"\r\n" + longLine + u"\r\n";
  dir.Write("bad.log", "\xFF\xFE" + Utf16Bytes(run) + "\x41");
  std::FILE* bad = OpenLogFile(dir.Path("bad.log"), true);
  ASSERT_NE(bad, nullptr);
  std::fclose(bad);
  EXPECT_EQ(dir.Read("bad.log"), "\xFF\xFE" + Utf16Bytes(run));

  EXPECT_EQ(OpenLogFile(dir.Path("no/such/folder.log"), true), nullptr);
}

// The updater log is emptied by the first line of a run, so two runs on one day leave only the
// second run's lines.
TEST(UpdaterLog, EachRunStartsTheFileAfresh) {
  TempDir dir;
  std::string path = dir.Path("updater.log");
  {
    UpdaterLogFile first(path);
    first.Write("init");
    first.Write("first run");
  }
  UpdaterLogFile second(path);
  second.Write("init");
  second.Write("state 8");
  std::string content = dir.Read("updater.log");
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{17}\|init\r\n\d{17}\|state 8\r\n)"))) << content;

  UpdaterLogFile unwritable(dir.Path("missing/updater.log"));
  unwritable.Write("dropped");  // silently
  EXPECT_FALSE(dir.Exists("missing/updater.log"));
}

TEST(UpdaterLog, WideTextKeepsUnitsBelow256) {
  TempDir dir;
  {
    korvalume::testing::CurrentFolder inDir(dir.Root());
    UpdaterLogWide(u"Gr\u00fc\u00dfe \u4e2d\u00ff\u0100");
  }
  std::string content = dir.Read("updater.log");
  ASSERT_GE(content.size(), 18u);
  EXPECT_EQ(content.substr(17),
            "|Gr\xFC\xDF"
            "e ?\xFF?\r\n");
}

// Wide formats carry their argument types, so a conversion that does not fit its argument
// prints "?" instead of reading memory it should not.
TEST(FormatWide, Conversions) {
  const std::u16string w = u"w";
  struct Case {
    std::u16string format;
    std::vector<WideArg> args;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"%s|%S|%ls", {w, "n", w}, u"w|n|w"},
      {u"[%5s][%-3s][%.1s]", {w, "n", u"wx"}, u"[    w][n  ][w]"},
      {u"%i %d %u", {-3, -3, -3}, u"-3 -3 4294967293"},
      {u"%05i|%-4d|%+d|%x|%X|%#o", {-3, -3, 3, 255u, 255u, 8}, u"-0003|-3  |+3|ff|FF|010"},
      {u"%I64d %lld %ld %zu", {-3LL, -3LL, -3L, size_t{7}}, u"-3 -3 -3 7"},
      {u"%.2f %e %g", {-3.0, 2, 0.5}, u"-3.00 2.000000e+00 0.5"},
      {u"%c%c", {u'A', 0xE4}, u"A\u00e4"},
      {u"100%%", {}, u"100%"},
      {u"%*d|%-*d|%.*s", {5, -3, 4, -3, 2, "abc"}, u"   -3|-3  |ab"},
      {u"%n %p %q", {1, 2}, u"%n %p %q"},
      {u"end %", {}, u"end %"},
      {u"end %5", {}, u"end %5"},
      {u"%i|%s|%f|%s", {"text", 5, "x"}, u"?|?|?|?"},
      {u"%s", {static_cast<const char*>(nullptr)}, u"(null)"},
      {u"%s", {"\xC3\xA4"}, u"\u00e4"},
      // Reals under integer conversions are clamped, never cast out of range; "#" is dropped
      // where printf leaves it undefined.
      {u"%i|%d|%i|%u|%u",
       {1e300, -1e300, std::nan(""), -1.0, 1e300},
       u"9223372036854775807|-9223372036854775808|0|18446744073709551615|18446744073709551615"},
      {u"%#d|%#u|%#x", {7, 7u, 255u}, u"7|7|0xff"},
      {u"[%*d]", {-(1LL << 62), 1}, u"[1" + std::u16string(4095, u' ') + u"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8(FormatWide(c.format, c.args.data(), c.args.size())), WideToUtf8(c.expected))
        << WideToUtf8(c.format);
  }
  // A runaway width is clamped instead of allocating gigabytes.
  EXPECT_EQ(FormatWide(u"%*d", {1 << 30, 1}).size(), 4096u);
}

}  // namespace
}  // namespace korvalume
