// Writes the seed corpus: small valid inputs of every target, signed with the fuzzing key.
// Run it after a format change and commit what it writes:
//   make_seeds fuzz/test_key.pem fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "signing_key.h"
#include "updatedata/packed_blob.h"
#include "updatedata/packet_archive.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once in main, after the key has loaded and before the first Put, which builds its paths
// below it.
fs::path corpus;

// Makes the target's folder on demand and replaces a seed of the same name, so a second run
// refreshes the corpus in place; files under other names stay.
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(corpus / target);
  std::ofstream out(corpus / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies by iterators, not as a C string, so zero bytes survive: the http_response seeds have one
// as their second byte.
void Put(const std::string& target, const std::string& name, const std::string& text) {
  Put(target, name, Bytes(text.begin(), text.end()));
}

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Ends with an empty line, so it stands as a whole text by itself and packet records can be
// appended to it directly.
const std::string kHeader = "MagicVersionFile\r\n" + std::string(64, 'a') +
                            " updates.example/pc/updater\r\n12\r\nmain.11.txt.bin\r\n\r\n";

// The archive of a few files of the demo's kind, as a download brings it: scrambled with its name.
Bytes Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  // One fixed folder serves each call. It is emptied first because the failure exit below leaves
  // it behind.
  const fs::path source = fs::temp_directory_path() / "korvalume-seeds";
  fs::remove_all(source);
  std::vector<korvalume::ArchiveFile> list;
  for (const auto& [name, content] : files) {
    // For "data/level1.map" this makes the data folder; for "readme.txt" it makes the source
    // folder itself, which the removal above took away.
    fs::create_directories((source / name).parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // WriteArchive runs.
    std::ofstream(source / name, std::ios::binary) << content;
    list.push_back({name, content.size()});
  }
  std::u16string error;
  const std::string target = (source / "p.gar").string();
  // A result of 0 means failure. The archive lands in the folder it is made from, but the list was
  // filled beforehand and does not name it.
  if (korvalume::WriteArchive(list, source.string() + "/", "p.gar", target, "p.gar", error) == 0) {
    std::fputs("make_seeds: the archive could not be written\n", stderr);
    std::exit(1);
  }
  // Read before the folder goes, since the archive lies inside it.
  Bytes bytes = ReadAll(target);
  fs::remove_all(source);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_seeds PRIVATE_KEY_FILE CORPUS_FOLDER\n", stderr);
    return 2;
  }
  std::string error;
  // Loaded before anything is written, so a refused key leaves the corpus as it was.
  const auto key = korvalume::publish::SigningKey::FromPem(ReadAll(argv[1]), error);
  if (!key) {
    std::fprintf(stderr, "make_seeds: %s\n", error.c_str());
    return 1;
  }
  corpus = argv[2];

  // The header alone, the header with a patch and an install packet, and a terse text whose lines
  // end in a bare carriage return.
  const std::vector<std::string> versions = {
      kHeader,
      kHeader + std::string(64, '0') +
          " updates.example/pc/p1.gar 2210 patch\r\ndata/level1.map\r\nreadme.txt\r\n\r\n" +
          std::string(64, 'f') + " updates.example/pc/full.gar 90122 install\r\ndata/settings.ini\r\n\r\n",
      "MagicVersionFile\rh u/x\r0\r\r\rh u/p 1 patch\rf\r\r",
  };
  for (size_t i = 0; i < versions.size(); ++i) {
    const std::string n = std::to_string(i);
    Put("version_file", "version" + n, versions[i]);
    // The signature covers the packed bytes, not the text, so one text seeds three targets:
    // version1, payload1 and signed1.
    const Bytes payload = korvalume::PackBlob(versions[i]);
    Put("packed_blob", "payload" + n, payload);
    Put("signed_document", "signed" + n, key->Sign(payload));
  }
  Put("packed_blob", "empty", korvalume::PackBlob(""));

  Put("packet_archive", "three_files",
      Archive({{"readme.txt", "Demo game, release 2\n"},
               {"data/level1.map", std::string(300, '#') + "\n"},
               {"data/empty", ""}}));
  // The literal is split because a hex escape takes in every hex digit after it, and the E would
  // become part of it.
  Put("packet_archive", "one_file",
      Archive({{"game.exe",
                "\x7f"
                "ELF"}}));

  // Two bytes choose where the answer is cut into two sends.
  const auto answer = [](uint16_t cut, const std::string& text) {
    // Low byte first, as the target reads it: 20 becomes 0x14 0x00, which sends "HTTP/1.1 200 OK",
    // its line end and "Con" first.
    return std::string{static_cast<char>(cut & 0xFF), static_cast<char>(cut >> 8)} + text;
  };
  Put("http_response", "length", answer(20, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  // Covers a chunk extension and a trailer line; the cut at 40 falls inside the word "chunked".
  Put("http_response", "chunked",
      answer(40,
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: "
             "1\r\n\r\n"));
  Put("http_response", "until_close", answer(3, "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody until the close"));
  Put("http_response", "not_found", answer(9, "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"));

  Put("watchdog_fields", "fields", "GetParameter;a\\59b\\61c\\10d\\92;;x\r\nsecond line\n");
  Put("watchdog_server", "commands",
      "<GetParameters\n<SetParameter;k\\59;v\\10\n<GetParameter;k\\59\n<LogToConsole;hi\n"
      "<Execute;tool;tool.exe;-x 1;tool.log\n<Schedule;later;later.exe;;later.log\n"
      "<IsProcessFinished;tool\n>OK;done\n<OpenHelpCMS\n");

  const std::string options =
      "-game demo -edition full -language en -execute \"game.exe -window 1\" -nohash 0";
  Put("option_parser", "command_line", "\"/opt/demo/updater\" " + options + "\r\n-quibpath quib/");
  // The target puts the first line on the command line and the rest in the file, so the two
  // disagree on the language here.
  Put("config_options", "update", "-language de\n" + options + " -allowedgameflags window,fps,\n");
  Put("config_options", "release",
      "-release 1\n-language en -edition full -game demo -source src/ -target out/ -old_version v1 "
      "-new_version v2\n");

  Put("scene_manifest", "manifest",
      "scene.example/files/intro.dat 0cc175b9c0f1b6a831c399e269772661\r\n"
      "http://scene.example:8080/files/banner.xml 0\r\nscene.example/files/outro.dat ff\r");

  Put("profile_config", "profiles",
      "<?xml version=\"1.0\"?>\n<profiles>\n  <profile><player nickname=\"Mira\" password=\"x\"/></profile>\n"
      "  <profile><player nickname=\"NoPassword\"/></profile>\n  <other/>\n</profiles>\n");
  return 0;
}
