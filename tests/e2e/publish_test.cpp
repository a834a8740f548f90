// The publisher's tool run as a program: keys, signing, decoding and scrambled files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run_updater.h"
#include "platform/digest.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"
#include "updatedata/signed_document.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;

// The keys lie in a folder named beyond ASCII, as a publisher's may.
const std::string kKeys = "cl\xC3\xA9s/";

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class PublishTest : public ::testing::Test {
 protected:
  // Runs the tool with the arguments (each quoted for the shell) and an optional
  // environment assignment in front.
  RunResult Run(const std::vector<std::string>& args, const std::string& environment = "") {
    std::string command = environment.empty() ? "" : environment + " ";
    command += testing::StartCommand(testing::BuiltProgram("updater-publish"));
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " >" + Quote(dir_.Path("stdout")) + " 2>" + Quote(dir_.Path("stderr"));
    const int status = std::system(command.c_str());
    RunResult result;
    // std::system gives the wait status; a normal exit keeps its code in the second byte.
    result.exitCode = status == -1 ? -1 : (status >> 8) & 0xFF;
    result.out = testing::ProgramOutput(dir_.Read("stdout"));
    result.err = testing::ProgramOutput(dir_.Read("stderr"));
    return result;
  }

  static std::string Quote(const std::string& text) { return "'" + text + "'"; }

  std::string P(const std::string& name) const { return dir_.Path(name); }

  void SetUp() override { fs::create_directories(dir_.Root() / kKeys); }

  testing::TempDir dir_;
};

const std::string kVersionText =
    "MagicVersionFile\r\n"
    "0000000000000000000000000000000000000000000000000000000000000000 host/pc/updater\r\n"
    "4\r\n"
    "main.3.txt\r\n"
    "\r\n"
    "0000000000000000000000000000000000000000000000000000000000000000 host/pc/p4.gar 10 patch\r\n"
    "\r\n";

TEST_F(PublishTest, KeygenWritesAPrivateKeyAndTheUpdatersKeyText) {
  const RunResult run = Run({"keygen", P(kKeys + "key.pem")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string publicText = dir_.Read(kKeys + "key.pem.pub");
  EXPECT_EQ(run.out, publicText);
  ASSERT_FALSE(publicText.empty());
  EXPECT_EQ(publicText.back(), '\n');
  EXPECT_NE(dir_.Read(kKeys + "key.pem").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  // Windows has no mode bits to give; the key is as private as its folder there.
  if (!testing::UnderWine()) {
    EXPECT_EQ(fs::status(P(kKeys + "key.pem")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  ASSERT_EQ(LoadPublicKey(publicText.substr(0, publicText.size() - 1)), 0);
  EXPECT_EQ(CurrentPublicKey().modulusDigits, 32);
  EXPECT_EQ(CurrentPublicKey().exponent, 65537u);
  EXPECT_EQ(CurrentPublicKey().modulus[31] >> 31, 1u);  // a full 1024-bit modulus

  // A second keygen must not destroy the key games were deployed with.
  const std::string pem = dir_.Read(kKeys + "key.pem");
  const RunResult again = Run({"keygen", P(kKeys + "key.pem")});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos);
  EXPECT_EQ(dir_.Read(kKeys + "key.pem"), pem);
}

TEST_F(PublishTest, SignedDocumentDecodesOnlyWithItsKeyAndUnchanged) {
  ASSERT_EQ(Run({"keygen", P(kKeys + "key.pem")}).exitCode, 0);
  ASSERT_EQ(Run({"keygen", P(kKeys + "other.pem")}).exitCode, 0);
  std::string longText = kVersionText;
  for (int i = 0; i < 2000; ++i) longText += "folder/file" + std::to_string(i) + ".dat\r\n";
  for (const std::string& text : {kVersionText, longText}) {
    dir_.Write("main.txt", text);
    const RunResult sign = Run({"sign", P(kKeys + "key.pem"), P("main.txt"), P("main.txt.bin")});
    ASSERT_EQ(sign.exitCode, 0) << sign.err;
    const std::string document = dir_.Read("main.txt.bin");
    EXPECT_EQ(document.size() % 128, 0u);

    const RunResult toStdout = Run({"decode", P(kKeys + "key.pem.pub"), P("main.txt.bin")});
    EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, text);

    std::string keyText = dir_.Read(kKeys + "key.pem.pub");
    keyText.pop_back();
    const RunResult toFile = Run({"decode", keyText, P("main.txt.bin"), P("decoded.txt")});
    EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_EQ(dir_.Read("decoded.txt"), text);

    const RunResult otherKey = Run({"decode", P(kKeys + "other.pem.pub"), P("main.txt.bin")});
    EXPECT_EQ(otherKey.exitCode, 1);
    EXPECT_NE(otherKey.err.find("unzip error"), std::string::npos) << otherKey.err;
    EXPECT_TRUE(otherKey.out.empty());

    for (size_t at : {size_t{3}, document.size() / 2, document.size() - 1}) {
      std::string altered = document;
      altered[at] = static_cast<char>(altered[at] ^ 0x20);
      dir_.Write("altered.bin", altered);
      const RunResult run = Run({"decode", P(kKeys + "key.pem.pub"), P("altered.bin")});
      EXPECT_EQ(run.exitCode, 1) << "byte " << at;
      EXPECT_NE(run.err.find("unzip error"), std::string::npos) << run.err;
    }
  }
}

TEST_F(PublishTest, FirstVersionIsTheEmptyUpdateZero) {
  dir_.Write("updater", std::string("updater program bytes"));
  const RunResult run = Run({"first-version", P("updater"), "updates.example/pc/updater", P("main.0.txt")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto digest = platform::Sha256("updater program bytes", 21);
  EXPECT_EQ(dir_.Read("main.0.txt"), "MagicVersionFile\r\n" + HexText(digest.data(), digest.size()) +
                                         " updates.example/pc/updater\r\n0\r\n\r\n\r\n");

  // A URL that would give a version file the updater rejects is refused up front.
  EXPECT_EQ(Run({"first-version", P("updater"), "updates.example/pc/", P("bad.txt")}).exitCode, 1);
  EXPECT_EQ(Run({"first-version", P("updater"), "host/a b", P("bad.txt")}).exitCode, 1);
  for (const char* url : {"updater", "/pc/updater"}) {
    const RunResult bad = Run({"first-version", P("updater"), url, P("bad.txt")});
    EXPECT_EQ(bad.exitCode, 1) << url;
    EXPECT_NE(bad.err.find("host/path"), std::string::npos) << url << ": " << bad.err;
  }
  EXPECT_EQ(Run({"first-version", P("missing"), "host/updater", P("bad.txt")}).exitCode, 1);
  EXPECT_FALSE(dir_.Exists("bad.txt"));
}

TEST_F(PublishTest, SetUpdaterRewritesOnlyTheUpdaterLine) {
  const std::string program = "a rebuilt updater";
  dir_.Write("updater", program);
  const auto digest = platform::Sha256(program.data(), program.size());
  const std::string line = HexText(digest.data(), digest.size()) + " updates.example:8080/pc/new_updater";
  const std::string rest =
      "4\r\nmain.3.txt\r\n\r\n" + std::string(64, 'a') + " host/pc/p4.gar 10 patch\r\nf.dat\r\n\r\n";
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {kVersionText, "MagicVersionFile\r\n" + line + kVersionText.substr(kVersionText.find("\r\n4\r\n"))},
      // Bare carriage returns, an empty updater line, and one the file ends with.
      {"MagicVersionFile\rold host/u\r" + rest, "MagicVersionFile\r" + line + "\r" + rest},
      {"MagicVersionFile\r\n\r\n" + rest, "MagicVersionFile\r\n" + line + "\r\n" + rest},
      {"MagicVersionFile\r\nold host/u", "MagicVersionFile\r\n" + line},
  };
  for (const Case& c : cases) {
    dir_.Write("main.4.txt", c.before);
    const RunResult run =
        Run({"set-updater", P("main.4.txt"), P("updater"), "updates.example:8080/pc/new_updater"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir_.Read("main.4.txt"), c.after) << c.before;
  }

  // Nothing is written when the version file, the program or the URL is unusable.
  dir_.Write("magic-only.txt", std::string("MagicVersionFile\r\n"));
  dir_.Write("signed.txt.bin", std::string("\x12\x34MagicVersionFile\r\n") + line);
  dir_.Write("main.4.txt", kVersionText);
  struct Failure {
    std::vector<std::string> args;
    const char* expected;
  };
  const Failure failures[] = {
      {{P("missing.txt"), P("updater"), "host/u"}, "set-updater: cannot read"},
      {{P("magic-only.txt"), P("updater"), "host/u"}, "has no updater line"},
      {{P("signed.txt.bin"), P("updater"), "host/u"}, "is not a plain version file"},
      {{P("main.4.txt"), P("missing"), "host/u"}, "set-updater: cannot read"},
      {{P("main.4.txt"), P("updater"), "/pc/updater"}, "host/path"},
      {{P("main.4.txt"), P("updater"), "updater"}, "host/path"},
      {{P("main.4.txt"), P("updater"), "host/a b"}, "must not contain spaces"},
      {{P("main.4.txt"), P("updater"), "host/pc/"}, "invalid version file"},
  };
  for (const Failure& f : failures) {
    std::vector<std::string> args{"set-updater"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const RunResult run = Run(args);
    EXPECT_EQ(run.exitCode, 1) << f.expected;
    EXPECT_NE(run.err.find(f.expected), std::string::npos) << f.expected << ": " << run.err;
  }
  EXPECT_EQ(dir_.Read("main.4.txt"), kVersionText);
  EXPECT_EQ(dir_.Read("magic-only.txt"), "MagicVersionFile\r\n");
}

TEST_F(PublishTest, ScrambleAndManifestUseTheirKeys) {
  const std::string plain = "-game demo -language en\r\nsome more option text";
  dir_.Write("plain.txt", plain);
  ASSERT_EQ(Run({"scramble", "config.bin", P("plain.txt"), P("config.bin")}).exitCode, 0);
  std::string scrambled = dir_.Read("config.bin");
  EXPECT_NE(scrambled, plain);
  Scramble("config.bin", reinterpret_cast<uint8_t*>(scrambled.data()), scrambled.size());
  EXPECT_EQ(scrambled, plain);
  ASSERT_EQ(Run({"scramble", "config.bin", P("config.bin"), P("back.txt")}).exitCode, 0);
  EXPECT_EQ(dir_.Read("back.txt"), plain);

  // A key and a path outside ASCII are the texts the updater reads, on every system: the tool
  // scrambles with the key's UTF-8 bytes, as the updater descrambles a file of that name.
  const std::string key =
      "stra\xc3\x9f"
      "e.txt";
  ASSERT_EQ(Run({"scramble", key, P("plain.txt"), P(key)}).exitCode, 0);
  std::string expected = plain;
  Scramble(key, reinterpret_cast<uint8_t*>(expected.data()), expected.size());
  EXPECT_EQ(dir_.Read(key), expected);

  ASSERT_EQ(Run({"manifest", P("plain.txt"), P("manifest.bin")}, "KORVALUME_MANIFEST_KEY=manifest-test-key")
                .exitCode,
            0);
  std::string manifest = dir_.Read("manifest.bin");
  Scramble("manifest-test-key", reinterpret_cast<uint8_t*>(manifest.data()), manifest.size());
  EXPECT_EQ(manifest, plain);
}

// An input that is no regular file is an error at once: the run is stopped if it ever waits.
TEST_F(PublishTest, InputThatIsNoRegularFileFailsAtOnce) {
  ASSERT_EQ(Run({"keygen", P("key.pem")}).exitCode, 0);
  for (const char* kind : {"pipe", "folder", "device"}) {
    const std::string input = P(std::string("input-") + kind);
    ASSERT_TRUE(testing::MakeIrregularFile(input, kind)) << kind;
    const std::vector<std::vector<std::string>> commands = {
        {"scramble", "config.bin", input, P("out.bin")},
        {"manifest", input, P("out.bin")},
        {"sign", P("key.pem"), input, P("out.bin")},
        {"sign", input, P("plain.txt"), P("out.bin")},
    };
    dir_.Write("plain.txt", std::string("text"));
    for (const auto& command : commands) {
      const RunResult run = Run(command, "KORVALUME_MANIFEST_KEY=k timeout -k 5 60");
      EXPECT_EQ(run.exitCode, 1) << kind << " " << command[0] << ": " << run.err;
      EXPECT_FALSE(run.err.empty()) << kind << " " << command[0];
      EXPECT_FALSE(dir_.Exists("out.bin")) << kind << " " << command[0];
    }
  }
}

// Every failure is a message on standard error and exit code 1; help is exit code 0.
TEST_F(PublishTest, ErrorsAndHelp) {
  dir_.Write("not-a-key.pem", std::string("hello"));
  dir_.Write("input.txt", kVersionText);
  dir_.Write("folder/inside.txt", std::string("x"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* expected;  // in standard output for 0, in standard error for 1
  };
  const Case cases[] = {
      {{}, 1, "usage: updater-publish"},
      {{"--help"}, 0, "first-version"},
      {{"frobnicate"}, 1, "unknown command 'frobnicate'"},
      {{"sign", P("not-a-key.pem")}, 1, "usage: updater-publish sign"},
      {{"sign", P("missing.pem"), P("input.txt"), P("out.bin")}, 1, "cannot read the private key"},
      {{"sign", P("not-a-key.pem"), P("input.txt"), P("out.bin")}, 1, "not a readable PEM private key"},
      {{"decode", "AAAA", P("input.txt")}, 1, "bad public key"},
      {{"decode", "AAAA", P("input.txt"), P("o"), P("extra")}, 1, "usage: updater-publish decode"},
      {{"scramble", "k", P("missing.txt"), P("out.bin")}, 1, "cannot read"},
      {{"scramble", "k", P("input.txt"), P("no/such/folder/out.bin")}, 1, "cannot write"},
      // A folder is no file to read, neither as input nor as the updater to hash.
      {{"scramble", "k", P("folder"), P("out.bin")}, 1, "scramble: cannot read"},
      {{"first-version", P("folder"), "host/updater", P("out.bin")}, 1, "first-version: cannot read"},
  };
  for (const Case& c : cases) {
    const RunResult run = Run(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.expected;
    const std::string& text = c.exitCode == 0 ? run.out : run.err;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected << ": " << text;
  }
  for (const char* command :
       {"keygen", "sign", "decode", "scramble", "manifest", "first-version", "set-updater"}) {
    const RunResult run = Run({command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << command;
    EXPECT_EQ(run.out.rfind(std::string("usage: updater-publish ") + command + " ", 0), 0u) << run.out;
  }
  EXPECT_FALSE(dir_.Exists("out.bin"));
}

}  // namespace
}  // namespace korvalume
