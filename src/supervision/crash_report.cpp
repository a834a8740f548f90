// The crash report address: fixed fields, option pairs, check value and the packed log tail.
#include "supervision/crash_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/framework_string.h"
#include "framework/log.h"
#include "framework/option_parser.h"
#include "framework/text.h"
#include "platform/file_stream.h"
#include "supervision/hardware_info.h"
#include "updatedata/hashes.h"
#include "updatedata/packed_blob.h"

namespace korvalume {

namespace {

// What led to a crash stands at the log's end; reading more would only be trimmed away.
constexpr long kTailBytes = 32768;
// A tail this long once converted (non-ASCII text grows in UTF-8) is not worth packing: no
// address could carry it.
constexpr size_t kLongestTail = 16384;
constexpr std::string_view kUnusableTail = "error";
// What the log keeps of the address when over-long fields have to be cut.
constexpr size_t kLogRoomAfterCut = 1024;

std::string Encoded(std::string_view text) { return UrlEncode(FrameworkString(std::string(text))).Str(); }

// The log tail as the service unpacks it: packed, Base64, then safe inside a query.
std::string EncodedTail(std::string_view text) {
  const std::vector<uint8_t> packed = PackBlob(text);
  return Encoded(Base64Encode(packed.data(), packed.size()));
}

enum class TailRead { Read, CannotOpen };

// The last kTailBytes of the log as UTF-16LE, converted to UTF-8; a tail that starts inside
// the file starts after its first line feed, so the service never sees half a line first.
TailRead ReadLogTail(const std::string& fileName, std::string& text, std::string& error) {
  errno = 0;
  // The game may still hold the log open for writing; the stream does not lock it out.
  std::FILE* file = platform::OpenFileStream(fileName, "rb");
  if (file == nullptr) {
    error = std::strerror(errno != 0 ? errno : ENOENT);
    return TailRead::CannotOpen;
  }
  // Seeking back from the end works for files beyond what a long can count, where asking for
  // the size would not.
  bool fromStart = std::fseek(file, -kTailBytes, SEEK_END) != 0 || std::ftell(file) == 0;
  if (fromStart) std::rewind(file);
  std::vector<uint8_t> bytes(static_cast<size_t>(kTailBytes));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);

  std::u16string wide;
  wide.reserve(got / 2);
  for (size_t i = 0; i + 1 < got; i += 2) {
    wide.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  text = WideToUtf8(wide);
  if (!fromStart) {
    const size_t lineEnd = text.find('\n');
    text.erase(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
  }
  return TailRead::Read;
}

// The log part for `room` characters. Each round keeps the share of the text's end that
// should fit, starting at a line when one begins there; every round removes at least one byte,
// so the trimming ends, at the latest with no text left.
std::string LogPart(const std::string& fileName, size_t room) {
  std::string text;
  std::string error;
  if (ReadLogTail(fileName, text, error) == TailRead::CannotOpen) {
    LogError("gamelogfile '%s': %s", fileName.c_str(), error.c_str());
    return Encoded(error);
  }
  while (!text.empty() && text.size() < kLongestTail) {
    std::string encoded = EncodedTail(text);
    if (encoded.size() <= room) return encoded;
    const size_t cut = text.size() - text.size() * room / encoded.size();
    const size_t lineEnd = text.find('\n', cut);
    if (lineEnd != std::string::npos) {
      text.erase(0, lineEnd + 1);
    } else {
      LogError("ReportCrash() last line too long");
      text.erase(0, cut);
    }
  }
  return std::string(kUnusableTail);
}

}  // namespace

namespace {

// One "&name=value" of the address; the value is URL-encoded.
struct Field {
  std::string prefix;
  std::string value;
};

// Shortens an encoded value to at most `length` characters without splitting a "%XX".
void CutEncoded(std::string& value, size_t length) {
  if (length >= value.size()) return;
  if (length >= 1 && value[length - 1] == '%') {
    length -= 1;
  } else if (length >= 2 && value[length - 2] == '%') {
    length -= 2;
  }
  value.resize(length);
}

size_t FieldsLength(const std::vector<Field>& fields) {
  size_t length = 0;
  for (const Field& field : fields) length += field.prefix.size() + field.value.size();
  return length;
}

// Takes `excess` characters off the values, the longest first, as evenly as it can; what is
// left over is returned.
size_t CutLongestValues(std::vector<Field>& fields, size_t excess) {
  while (excess > 0) {
    Field* longest = nullptr;
    size_t next = 0;
    for (Field& field : fields) {
      if (longest == nullptr || field.value.size() > longest->value.size()) {
        if (longest != nullptr) next = std::max(next, longest->value.size());
        longest = &field;
      } else {
        next = std::max(next, field.value.size());
      }
    }
    if (longest == nullptr || longest->value.empty()) break;
    const size_t before = longest->value.size();
    CutEncoded(longest->value, std::max(next, before > excess ? before - excess : 0));
    // Two values of equal length: cut one a little below the other so each round gains.
    if (longest->value.size() == before) CutEncoded(longest->value, before - 1);
    excess -= std::min(excess, before - longest->value.size());
  }
  return excess;
}

}  // namespace

std::string CrashReportAddress(int32_t exitCode, const CrashReportInputs& inputs) {
  const std::string code = std::to_string(exitCode);
  std::string head = inputs.addressBase;
  head += "exitcode=";
  head += code;
  Field versionHash{"&versionhash=",
                    inputs.versionHash.empty() ? std::string("unknown") : Encoded(inputs.versionHash)};
  std::optional<Field> os;
  if (const HardwareInfo* info = GetHardwareInfo())
    os = Field{"&os=", Encoded(info->Item(HardwareInfo::kOsName))};

  OptionParser options(inputs.optionText.c_str());
  std::vector<Field> pairs;
  // The pairs as the parser's query text has them: from entry 2, a last option without value
  // repeating itself as its value.
  for (int32_t i = 2; i < options.Count(); i += 2) {
    std::string_view name = options.Entry(i).View();
    if (!name.empty() && name.front() == '-') name.remove_prefix(1);
    const FrameworkString& value = options.Entry(i + 1 < options.Count() ? i + 1 : options.Count() - 1);
    pairs.push_back({"&" + std::string(name) + "=", UrlEncode(value).Str()});
  }

  std::string checked = inputs.checkText + code;
  FrameworkString installation;
  if (options.GetValue("installation", installation) > 0) checked += installation.View();
  const Md5Digest digest = BufferMd5(reinterpret_cast<const uint8_t*>(checked.data()), checked.size());
  const std::string tail = "&r=" + HexText(digest.data(), digest.size()) + "&log=";

  // The check value and the log are what the service needs; a field too long to leave room for
  // them is cut, the least useful first: the version hash, then the longest option values, then
  // the system name, and at last whole option pairs from the end.
  auto length = [&] {
    return head.size() + versionHash.prefix.size() + versionHash.value.size() +
           (os ? os->prefix.size() + os->value.size() : 0) + FieldsLength(pairs) + tail.size();
  };
  if (length() > kCrashReportAddressLimit) {
    // Cut far enough that the log's last lines still fit after them.
    LogError("ReportCrash() fields cut to fit the address");
    const size_t target = kCrashReportAddressLimit - kLogRoomAfterCut;
    auto excess = [&] { return length() - std::min(length(), target); };
    CutEncoded(versionHash.value, versionHash.value.size() - std::min(versionHash.value.size(), excess()));
    CutLongestValues(pairs, excess());
    if (os) CutEncoded(os->value, os->value.size() - std::min(os->value.size(), excess()));
  }
  while (!pairs.empty() && length() > kCrashReportAddressLimit) pairs.pop_back();
  if (length() > kCrashReportAddressLimit) {
    LogError("ReportCrash() report address longer than %u characters, not sent",
             static_cast<unsigned>(kCrashReportAddressLimit));
    return {};
  }

  std::string address = head + versionHash.prefix + versionHash.value;
  if (os) address += os->prefix + os->value;
  for (const Field& pair : pairs) address += pair.prefix + pair.value;
  address += tail;
  if (address.size() >= kCrashReportAddressLimit) return address;
  // Neither the error text nor "error" is trimmed; when even that does not fit, the report
  // goes out without a log rather than beyond the limit.
  const size_t room = kCrashReportAddressLimit - address.size();
  std::string part = LogPart(inputs.gameLogFile, room);
  if (part.size() <= room) address += part;
  return address;
}

void ReportCrash(int32_t exitCode, const CrashReportInputs& inputs,
                 const std::function<void(const std::string& address)>& open) {
  UpdaterLog("ReportCrash");
  LogError("exitcode %i", exitCode);
  const std::string address = CrashReportAddress(exitCode, inputs);
  if (open && !address.empty()) open(address);
}

}  // namespace korvalume
