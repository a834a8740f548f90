// updater-publish: the publisher's tool - keys, signed version files, scrambled files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/settings.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "release_layout.h"
#include "signing_key.h"
#include "updatedata/hashes.h"
#include "updatedata/packed_blob.h"
#include "updatedata/scramble.h"
#include "updatedata/signed_document.h"
#include "updatedata/version_file.h"

namespace korvalume::publish {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Turns a command line into one publishing step: Main finds the command in a table, checks the
// argument count and returns the exit code of the command's function. Each function reads its
// inputs whole, builds the result in memory and writes it last, so a bad input is reported before
// an output is touched. Signing packs and then signs, and decoding runs the other way. The two
// commands that name an updater share one line builder, which tests the line with the updater's
// own parser.
struct Command {
  const char* name;
  const char* arguments;
  const char* description;
  // Both limits are inclusive and count what follows the command name. Main checks them before
  // calling run, which is why the command functions index args without looking at its size.
  size_t minArguments;
  size_t maxArguments;
  int (*run)(const std::vector<std::string>& args);
};

// Returns exit code 1 so a command can print and leave in one statement; UpdaterLine uses it for
// the message alone.
int Fail(const std::string& message) {
  std::fprintf(stderr, "updater-publish: %s\n", message.c_str());
  return 1;
}

// Nothing when the path is not a regular file or cannot be read to its end, so a folder or a
// device never passes for an empty input.
std::optional<Bytes> ReadFile(const std::string& path) {
  Bytes bytes;
  if (!korvalume::platform::LoadFile(path, bytes)) return std::nullopt;
  return bytes;
}

// Every output replaces its file whole, so a failed run leaves what was there before.
bool WriteFile(const std::string& path, const void* data, size_t size) {
  return korvalume::platform::SaveFile(path, static_cast<const uint8_t*>(data), size);
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  return WriteFile(path, bytes.data(), bytes.size());
}
bool WriteFile(const std::string& path, const std::string& text) {
  return WriteFile(path, text.data(), text.size());
}

// The result points into the caller's text, so that text must outlive it. Nothing but blanks gives
// an empty view.
std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The key text itself, or the content of a file holding it; the "ssh-rsa <blob> [comment]"
// line of a public-key file is accepted too.
std::string PublicKeyText(const std::string& argument) {
  std::string text = argument;
  std::error_code ec;
  if (fs::is_regular_file(platform::PathFromUtf8(argument), ec)) {
    if (auto bytes = ReadFile(argument)) text.assign(bytes->begin(), bytes->end());
  }
  std::string_view view = Trim(text);
  if (view.starts_with("ssh-rsa ")) {
    view = Trim(view.substr(8));
    view = view.substr(0, view.find_first_of(" \t"));
  }
  return std::string(view);
}

int Keygen(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  const std::string publicPath = path + ".pub";
  std::error_code ec;
  // Replacing the key by accident would orphan every game already deployed with it.
  if (fs::exists(platform::PathFromUtf8(path), ec))
    return Fail("keygen: " + path + " already exists; remove it first to make a new key");
  std::string error;
  const auto key = SigningKey::Generate(error);
  if (!key) return Fail("keygen: " + error);
  const std::string pem = key->PrivatePem();
  if (pem.empty()) return Fail("keygen: could not encode the private key");

  // The file is created exclusively (a key that appeared meanwhile is never replaced) and private
  // from the start; a half-written key is removed again so it does not block the next attempt.
  korvalume::platform::FileSaver keyFile(path, korvalume::platform::SaveMode::CreatePrivate);
  if (!keyFile) return Fail("keygen: cannot create " + path + " (it may exist already)");
  if (!keyFile.Write(pem.data(), pem.size()) || !keyFile.Commit())
    return Fail("keygen: cannot write " + path);

  const std::string publicText = key->PublicText();
  if (!WriteFile(publicPath, publicText + "\n")) return Fail("keygen: cannot write " + publicPath);
  std::printf("%s\n", publicText.c_str());
  return 0;
}

int Sign(const std::vector<std::string>& args) {
  const auto pem = ReadFile(args[0]);
  if (!pem) return Fail("sign: cannot read the private key " + args[0]);
  std::string error;
  const auto key = SigningKey::FromPem(*pem, error);
  if (!key) return Fail("sign: " + args[0] + ": " + error);
  const auto input = ReadFile(args[1]);
  if (!input) return Fail("sign: cannot read " + args[1]);
  if (input->size() > 0xFFFFFFFFu) return Fail("sign: " + args[1] + " is too large");
  // The packed bytes are what gets signed, so decoding has to run Decode first and UnpackPayload
  // second. Both steps here report failure as an empty result.
  const Bytes payload =
      PackBlob(std::string_view(reinterpret_cast<const char*>(input->data()), input->size()));
  if (payload.empty()) return Fail("sign: compressing " + args[1] + " failed");
  const Bytes document = key->Sign(payload);
  if (document.empty()) return Fail("sign: signing failed");
  if (!WriteFile(args[2], document)) return Fail("sign: cannot write " + args[2]);
  return 0;
}

int DecodeCommand(const std::vector<std::string>& args) {
  const std::string keyText = PublicKeyText(args[0]);
  // Decode takes no key argument: this call hands the key over through shared state, so it must
  // succeed first. The result is 0 for success or the number of the bad field, 1 to 3, which
  // indexes kFields; the empty entry 0 keeps the numbers aligned.
  if (const int result = LoadPublicKey(keyText); result != 0) {
    static const char* const kFields[] = {"", "key type", "exponent", "modulus"};
    return Fail("decode: bad public key (its " + std::string(kFields[result]) + " field is malformed)");
  }
  const auto input = ReadFile(args[1]);
  if (!input) return Fail("decode: cannot read " + args[1]);
  std::u16string reason;
  const auto decoded = Decode(input->data(), input->size(), reason);
  if (!decoded) return Fail("decode: " + std::string(reason.begin(), reason.end()));
  const auto text = UnpackPayload(decoded->data(), decoded->size());
  if (!text) return Fail("decode: unzip error (the document is damaged or was signed with another key)");
  if (args.size() < 3) {
    // Output is buffered, so a full disk may show up only in the flush; both calls must succeed
    // for exit code 0.
    return std::fwrite(text->data(), 1, text->size(), stdout) == text->size() && std::fflush(stdout) == 0
               ? 0
               : Fail("decode: cannot write to standard output");
  }
  if (!WriteFile(args[2], *text)) return Fail("decode: cannot write " + args[2]);
  return 0;
}

int ScrambleWith(const std::string& command, const std::string& key, const std::string& inputPath,
                 const std::string& outputPath) {
  // The whole input is in memory before the output is written, so both paths may name the same
  // file.
  auto bytes = ReadFile(inputPath);
  if (!bytes) return Fail(command + ": cannot read " + inputPath);
  Scramble(key, *bytes);
  if (!WriteFile(outputPath, *bytes)) return Fail(command + ": cannot write " + outputPath);
  return 0;
}

int ScrambleCommand(const std::vector<std::string>& args) {
  return ScrambleWith("scramble", args[0], args[1], args[2]);
}

int Manifest(const std::vector<std::string>& args) {
  return ScrambleWith("manifest", SettingValue(Setting::ManifestKey), args[0], args[1]);
}

// The updater line of a version file naming the program at `programPath`, downloaded from `url`,
// or nothing once the failure has been printed.
std::optional<std::string> UpdaterLine(const std::string& command, const std::string& programPath,
                                       const std::string& url) {
  const auto program = ReadFile(programPath);
  if (!program) {
    Fail(command + ": cannot read " + programPath);
    return std::nullopt;
  }
  // The hash the updater computes of its own executable: SHA-256 over the file's bytes.
  const std::optional<Sha256Digest> digest = BufferSha256(program->data(), program->size());
  // A blank separates hash and URL and a line end closes the line, so either one inside the URL
  // would shift what the parser reads.
  if (url.find_first_of(" \r\n") != std::string::npos) {
    Fail(command + ": the updater URL must not contain spaces or line ends");
    return std::nullopt;
  }
  // The updater downloads only "host[:port]/path" addresses.
  if (const size_t slash = url.find('/'); slash == std::string::npos || slash == 0) {
    // No slash means there is no path, as in "updater"; a slash at position 0 means there is no
    // host, as in "/pc/updater".
    Fail(command + ": the updater URL must be host/path without a scheme, e.g. host/pc/updater");
    return std::nullopt;
  }
  std::string line = Sha256Text(digest) + " " + url;
  // The updater must accept what we publish: read the line back with its own parser.
  VersionFile check{FrameworkString("MagicVersionFile\r\n" + line + "\r\n0\r\n\r\n\r\n")};
  // ParseLine does its work in the condition, and the loop runs until it returns true; the error
  // is looked at only afterwards.
  while (!check.ParseLine()) {
  }
  if (check.HasError()) {
    Fail(command + ": the updater URL makes an invalid version file: " + Describe(check.error));
    return std::nullopt;
  }
  return line;
}

int FirstVersion(const std::vector<std::string>& args) {
  const auto line = UpdaterLine("first-version", args[0], args[1]);
  if (!line) return 1;
  // This is the same frame that UpdaterLine parsed, so the file written is the text that was
  // checked. Change both together.
  const std::string text = "MagicVersionFile\r\n" + *line + "\r\n0\r\n\r\n\r\n";
  if (!WriteFile(args[2], text)) return Fail("first-version: cannot write " + args[2]);
  return 0;
}

int SetUpdater(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  const auto bytes = ReadFile(path);
  if (!bytes) return Fail("set-updater: cannot read " + path);
  const std::string text(bytes->begin(), bytes->end());
  // Lines end in a carriage return, optionally followed by a line feed.
  constexpr std::string_view kMagic = "MagicVersionFile\r";
  if (!text.starts_with(kMagic)) {
    return Fail("set-updater: " + path + " is not a plain version file (sign makes the .txt.bin from it)");
  }
  size_t start = kMagic.size();
  if (start < text.size() && text[start] == '\n') ++start;
  if (start == text.size()) return Fail("set-updater: " + path + " has no updater line");
  // In "MagicVersionFile\r\nH u/p\r\n0" start is 17 after the carriage return and 18 after the
  // line feed, and the 5 characters of "H u/p" put end at 23. The carriage return there belongs to
  // the part that is kept, so the line ending survives. If no carriage return follows, the search
  // result is cut down to the text's size and nothing is left to append.
  const size_t end = std::min(text.find('\r', start), text.size());

  // Built before anything is written, so an unreadable program or a rejected URL leaves the
  // version file as it was.
  const auto line = UpdaterLine("set-updater", args[1], args[2]);
  if (!line) return 1;
  // Everything but the updater line stays byte for byte, so packets and chain are untouched.
  if (!WriteFile(path, text.substr(0, start) + *line + text.substr(end)))
    return Fail("set-updater: cannot write " + path);
  return 0;
}

const Command kCommands[] = {
    {"keygen", "PRIVATE_KEY_FILE",
     "Makes a new RSA key (1024-bit modulus, exponent 65537), writes the private key as PEM\n"
     "(readable by the owner only) and PRIVATE_KEY_FILE.pub with the public-key text, and\n"
     "prints that text (the KORVALUME_PUBLIC_KEY setting). An existing file is not replaced.",
     1, 1, Keygen},
    {"sign", "PRIVATE_KEY_FILE INPUT OUTPUT",
     "Writes the signed document (.txt.bin) of the plain version file INPUT.", 3, 3, Sign},
    {"decode", "PUBLIC_KEY INPUT [OUTPUT]",
     "Decodes a signed document with the updater's own decoding and writes its text to\n"
     "OUTPUT or standard output. PUBLIC_KEY is the key text or a file holding it.",
     2, 3, DecodeCommand},
    {"scramble", "KEY INPUT OUTPUT",
     "Scrambles INPUT with KEY (scrambling is its own inverse). The updater's files use their\n"
     "own name as key: scramble config.bin plain.txt game/config.bin",
     3, 3, ScrambleCommand},
    {"manifest", "INPUT OUTPUT",
     "Scrambles a scene manifest with the manifest key setting (KORVALUME_MANIFEST_KEY).", 2, 2, Manifest},
    {"first-version", "UPDATER_FILE UPDATER_URL OUTPUT",
     "Writes the version file of update 0 with no packets: the first old version of a release.", 3, 3,
     FirstVersion},
    {"set-updater", "VERSION_FILE UPDATER_FILE UPDATER_URL",
     "Names a new updater in the plain version file VERSION_FILE: its updater line gets the\n"
     "hash of UPDATER_FILE and UPDATER_URL, the host/path address without a scheme that the\n"
     "players' updaters download it from. Every other line stays as it is; sign the file after.",
     3, 3, SetUpdater},
    {"release", kReleaseArguments, kReleaseHelp, 4, 64, ReleaseCommand},
    {"verify", kVerifyArguments, kVerifyHelp, 2, 16, VerifyCommand},
};

// Main passes stdout when help was asked for and stderr after a mistake, so redirected output
// carries no error text.
void PrintUsage(std::FILE* out) {
  std::fputs("usage: updater-publish COMMAND ARGUMENTS (COMMAND --help for details)\n\ncommands:\n", out);
  for (const Command& command : kCommands) std::fprintf(out, "  %s %s\n", command.name, command.arguments);
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

int Main(const std::vector<std::string>& argv) {
  const size_t argc = argv.size();
  if (argc < 2) {
    PrintUsage(stderr);
    return 1;
  }
  const std::string_view name = argv[1];
  if (IsHelp(name)) {
    PrintUsage(stdout);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    std::vector<std::string> args(argv.begin() + 2, argv.end());
    for (const std::string& arg : args) {
      if (IsHelp(arg)) {
        std::printf("usage: updater-publish %s %s\n\n%s\n", command.name, command.arguments,
                    command.description);
        return 0;
      }
    }
    if (args.size() < command.minArguments || args.size() > command.maxArguments) {
      std::fprintf(stderr, "usage: updater-publish %s %s\n", command.name, command.arguments);
      return 1;
    }
    return command.run(args);
  }
  std::fprintf(stderr, "updater-publish: unknown command '%s'\n", argv[1].c_str());
  PrintUsage(stderr);
  return 1;
}

}  // namespace
}  // namespace korvalume::publish

int main(int argc, char** argv) {
  try {
    // In UTF-8 on every system, as the updater reads its own: a key or path outside ASCII is the
    // same text to both.
    return korvalume::publish::Main(korvalume::platform::ProgramArguments(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "updater-publish: %s\n", e.what());
  } catch (...) {
    std::fputs("updater-publish: unexpected failure\n", stderr);
  }
  return 1;
}
