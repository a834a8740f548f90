// The crash report address: fixed fields, check value, and the game log's tail as the service
// unpacks it, against logs written as the game writes them (UTF-16LE).
#include "supervision/crash_report.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/text.h"
#include "supervision/hardware_info.h"
#include "support/captured_log.h"
#include "support/current_folder.h"
#include "support/reference_crypto.h"
#include "support/temp_dir.h"
#include "support/url_decode.h"
#include "updatedata/signed_document.h"

namespace korvalume {
namespace {

// A fixed system name with a blank and an '&', so the address shows whether the name is encoded:
// "Win%207%26x".
class NamedSystem : public HardwareInfo {
 public:
  void Detect() override {
    platform::SystemInfo facts;
    facts.osName = "Win 7&x";
    DetectFrom(facts);
  }
};

// Low byte first and no byte order mark: U+00E4 becomes E4 00.
std::vector<uint8_t> Utf16Le(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Printable ASCII that bzip2 cannot squeeze much, so logs of a few kilobytes need trimming.
std::u16string Noise(size_t size, uint32_t& state) {
  std::u16string text;
  for (size_t i = 0; i < size; ++i) {
    // The generator wraps modulo 2^32, and its state belongs to the caller, so successive calls
    // continue the sequence and lines differ. The top eight bits modulo 90 give '!' to 'z', which
    // includes neither a blank nor a line feed.
    state = state * 1664525u + 1013904223u;
    text.push_back(static_cast<char16_t>(u'!' + (state >> 24) % 90));
  }
  return text;
}

// What the service gets back from the log part: percent-decoded, Base64-decoded, unpacked.
std::optional<std::string> DecodeLogPart(const std::string& part) {
  const std::optional<std::vector<uint8_t>> bytes = testing::ReferenceBase64Decode(testing::UrlDecode(part));
  if (!bytes) return std::nullopt;
  return UnpackPayload(bytes->data(), bytes->size());
}

class CrashReportTest : public ::testing::Test {
 protected:
  CrashReportTest() : folder_(dir_.Root()) {
    inputs_.addressBase = "http://127.0.0.1/errorHandler.aspx?";
    inputs_.versionHash = "v1";
    inputs_.optionText = "updater -game kv";
    inputs_.checkText = "K9check01";
  }
  // The hardware information is shared by the whole program; clearing it keeps one test's system
  // name out of the next test's address.
  ~CrashReportTest() override { SetHardwareInfoForTesting(nullptr); }

  void WriteLog(const std::u16string& text) { dir_.Write("game.log", Utf16Le(text)); }

  // The address and what follows its "&log=".
  std::string LogPartOf(const std::string& address) {
    const size_t at = address.find("&log=");
    EXPECT_NE(at, std::string::npos) << address;
    return at == std::string::npos ? std::string() : address.substr(at + 5);
  }

  // Must stay declared before folder_, whose constructor uses its root; members are built in the
  // order of declaration and destroyed in reverse.
  testing::TempDir dir_;
  testing::CurrentFolder folder_;
  testing::CapturedLog log_;
  CrashReportInputs inputs_;
};

TEST_F(CrashReportTest, FieldsBeforeTheCheckValue) {
  struct Case {
    int32_t code;
    std::string versionHash;
    std::string optionText;
    std::string expected;
  };
  // The first word is skipped as the program, and the rest is taken in pairs of name and value,
  // with the name's leading dash dropped. In the last case X takes "-lang" as its value although
  // that starts with a dash, and the backslashes in the quoted path stay literal.
  const Case cases[] = {
      {3, "v1", "updater -game kv", "exitcode=3&versionhash=v1&game=kv"},
      {-1000, "", "updater", "exitcode=-1000&versionhash=unknown"},
      {0, "a b&c", "\"C:\\Games\\up.exe\" -path \"C:\\My Games\" -q a&b=c X -lang",
       "exitcode=0&versionhash=a%20b%26c&path=C%3A%5CMy%20Games&q=a%26b%3Dc&X=-lang"},
  };
  for (const Case& c : cases) {
    inputs_.versionHash = c.versionHash;
    inputs_.optionText = c.optionText;
    const std::string address = CrashReportAddress(c.code, inputs_);
    EXPECT_EQ(address.substr(0, address.find("&r=")), inputs_.addressBase + c.expected) << c.optionText;
  }
  // No hardware information is set up to here, which is why the addresses above carry no "os"
  // field.
  EXPECT_TRUE(log_.Contains("HardwareInfo is NULL!"));

  SetHardwareInfoForTesting(std::make_unique<NamedSystem>());
  GetHardwareInfo()->Detect();
  inputs_.versionHash = "v1";
  inputs_.optionText = "updater -game kv";
  const std::string address = CrashReportAddress(1, inputs_);
  EXPECT_EQ(address.substr(0, address.find("&r=")),
            inputs_.addressBase + "exitcode=1&versionhash=v1&os=Win%207%26x&game=kv");
}

TEST_F(CrashReportTest, CheckValueIsMd5OfTextCodeAndInstallation) {
  struct Case {
    int32_t code;
    std::string optionText;
    std::string hashed;
  };
  const Case cases[] = {
      {-1073741819, "updater -game kv", "K9check01-1073741819"},
      {7, "updater -installation id24 -game kv", "K9check017id24"},
      {7, "updater -game kv -installation", "K9check017"},  // no value: no installation
  };
  for (const Case& c : cases) {
    inputs_.optionText = c.optionText;
    const std::string address = CrashReportAddress(c.code, inputs_);
    const size_t at = address.find("&r=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(address.substr(at + 3, 32 + 5), testing::ReferenceMd5Hex(c.hashed) + "&log=") << c.optionText;
  }
}

TEST_F(CrashReportTest, LongLogSendsItsLastWholeLines) {
  // Noisy lines need trimming to fit; identical lines fit as the whole tail that was read, whose
  // 16384 units start inside a line of 13.
  struct Case {
    size_t noise;
    size_t shortestTail;
    size_t longestTail;
  };
  for (const Case& c : {Case{24, 1, 2000}, Case{0, 16000, 16384}}) {
    std::u16string text;
    uint32_t state = 1;
    while (text.size() * 2 < 100 * 1024) text += u"frame ok " + Noise(c.noise, state) + u"\r\n";
    WriteLog(text);
    const std::string utf8 = WideToUtf8(text);

    const std::string address = CrashReportAddress(5, inputs_);
    EXPECT_LE(address.size(), kCrashReportAddressLimit);
    const std::optional<std::string> tail = DecodeLogPart(LogPartOf(address));
    ASSERT_TRUE(tail.has_value()) << c.noise;
    EXPECT_GE(tail->size(), c.shortestTail);
    EXPECT_LE(tail->size(), c.longestTail);
    // Also guards the index below: with a tail as long as the log, the subtraction of 1 would wrap
    // around.
    ASSERT_LT(tail->size(), utf8.size());
    EXPECT_EQ(utf8.substr(utf8.size() - tail->size()), *tail);
    // The byte before the tail is a line feed, so the tail starts at the beginning of a line.
    EXPECT_EQ(utf8[utf8.size() - tail->size() - 1], '\n') << c.noise;
  }
  EXPECT_FALSE(log_.Contains("last line too long"));
}

TEST_F(CrashReportTest, SingleLongLineIsCutInsideIt) {
  uint32_t state = 7;
  // Without a line feed there is no line start to cut at, and the noise packs too badly for the
  // whole line to fit.
  const std::u16string line = Noise(6000, state);
  WriteLog(line);

  const std::string address = CrashReportAddress(5, inputs_);
  EXPECT_LE(address.size(), kCrashReportAddressLimit);
  EXPECT_TRUE(log_.Contains("ReportCrash() last line too long"));
  const std::optional<std::string> tail = DecodeLogPart(LogPartOf(address));
  ASSERT_TRUE(tail.has_value());
  ASSERT_FALSE(tail->empty());
  ASSERT_LT(tail->size(), line.size());
  // The noise is ASCII, so the UTF-16 length equals the UTF-8 length and can serve as the offset
  // here.
  EXPECT_EQ(WideToUtf8(line).substr(line.size() - tail->size()), *tail);
}

TEST_F(CrashReportTest, LogPartsThatCarryNoTail) {
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
  };
  const Case cases[] = {
      {"empty", {}},
      {"half a unit", {'x'}},
      // 16384 units of U+00E4 are 32768 bytes of UTF-8: too long to pack at all.
      {"too long once converted", Utf16Le(std::u16string(16384, u'\u00E4'))},
      // A tail from inside the file without any line feed holds no whole line.
      {"no line start", Utf16Le(std::u16string(40000, u'a'))},
  };
  for (const Case& c : cases) {
    dir_.Write("game.log", c.content);
    // The literal word takes the place of the packed log, so the address keeps its "&log=" field
    // in these cases.
    EXPECT_EQ(LogPartOf(CrashReportAddress(1, inputs_)), "error") << c.name;
  }
}

TEST_F(CrashReportTest, MissingLogSendsTheErrorText) {
  inputs_.gameLogFile = "missing.log";
  const std::string address = CrashReportAddress(1, inputs_);
  const std::string error = std::strerror(ENOENT);
  EXPECT_TRUE(log_.Contains("gamelogfile 'missing.log': " + error));
  std::string encoded;
  // Only blanks need encoding in this error text, so this small loop is enough to build the
  // expected value.
  for (char c : error) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_EQ(LogPartOf(address), encoded);
}

TEST_F(CrashReportTest, FullAddressEndsBeforeTheLog) {
  WriteLog(u"short line\n");
  // A base that leaves fewer characters than "error" needs: no log, and still within bounds.
  for (size_t filler : {size_t{2048}, size_t{2046}}) {
    inputs_.addressBase = "http://127.0.0.1/e?";
    // Measures the address up to and including "&log=" with the short base. Each 'b' added to the
    // base lengthens it by one, so filler - fixed of them bring that part to exactly filler
    // characters.
    const size_t fixed = CrashReportAddress(1, inputs_).find("&log=") + 5;
    inputs_.addressBase += std::string(filler - fixed, 'b');
    inputs_.gameLogFile = "missing.log";
    const std::string address = CrashReportAddress(1, inputs_);
    EXPECT_EQ(address.size(), filler);
    EXPECT_EQ(address.substr(address.size() - 5), "&log=");
  }
}

// Fields a game or a setting can make as long as it likes are cut, the version hash first and
// the longest option values next, so the check value and a log part always fit; no "%XX" is
// split.
TEST_F(CrashReportTest, OversizedFieldsAreCutToKeepCheckValueAndLog) {
  uint32_t state = 3;
  std::u16string text;
  while (text.size() * 2 < 100 * 1024) text += u"frame " + Noise(40, state) + u"\n";
  WriteLog(text);
  const std::string hugeHash(100 * 1000, '&');  // each "&" is sent as "%26"
  struct Case {
    std::string versionHash;
    std::string optionText;
    std::string kept;  // a field that must stay whole
  };
  const Case cases[] = {
      {hugeHash, "updater -game kv", "&game=kv&r="},
      {hugeHash, "updater -game kv -path " + std::string(5000, ' ') + " -lang de", "&game=kv"},
      {"v1", "updater -a " + std::string(3000, '%') + " -b " + std::string(3000, 'x') + " -c ok", "&c=ok&r="},
  };
  for (const Case& c : cases) {
    inputs_.versionHash = c.versionHash;
    inputs_.optionText = c.optionText;
    const std::string address = CrashReportAddress(4, inputs_);
    EXPECT_LE(address.size(), kCrashReportAddressLimit);
    EXPECT_NE(address.find(c.kept), std::string::npos) << address;
    const size_t check = address.find("&r=");
    ASSERT_NE(check, std::string::npos);
    EXPECT_EQ(address.substr(check + 3, 32), testing::ReferenceMd5Hex("K9check014"));
    for (size_t at = address.find('%'); at != std::string::npos; at = address.find('%', at + 1)) {
      ASSERT_LT(at + 2, address.size());
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(address[at + 1])) &&
                  std::isxdigit(static_cast<unsigned char>(address[at + 2])))
          << address.substr(at, 3);
    }
    const std::optional<std::string> tail = DecodeLogPart(LogPartOf(address));
    ASSERT_TRUE(tail.has_value()) << c.optionText.substr(0, 40);
    EXPECT_FALSE(tail->empty());
  }
  EXPECT_TRUE(log_.Contains("ReportCrash() fields cut to fit the address"));
}

TEST_F(CrashReportTest, ReportLogsAndOpensTheAddressOnce) {
  WriteLog(u"boot\nrender\n");
  std::vector<std::string> opened;
  ReportCrash(-5, inputs_, [&](const std::string& address) { opened.push_back(address); });
  ASSERT_EQ(opened.size(), 1u);
  // The address depends only on the code, the inputs and the log file, so building it again must
  // give the same text.
  EXPECT_EQ(opened[0], CrashReportAddress(-5, inputs_));
  // A log this short is sent whole, from its first line.
  EXPECT_EQ(DecodeLogPart(LogPartOf(opened[0])), "boot\nrender\n");
  EXPECT_TRUE(log_.Contains("exitcode -5"));
  // The updater's log lies in the current folder, which the fixture has set to the temporary one.
  EXPECT_NE(dir_.Read("updater.log").find("|ReportCrash\r\n"), std::string::npos);
}

}  // namespace
}  // namespace korvalume
