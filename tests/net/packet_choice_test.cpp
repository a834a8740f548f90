// The choice between the patch chain and the newest version's own packets, on parsed version
// files as the chain walk keeps them.
#include "net/packet_choice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "updatedata/manifest.h"

namespace korvalume {
namespace {

struct File {
  std::string name;
  char content;  // stands for the digest the version's manifest gives the file
};

PacketEntry Packet(const std::string& name, int32_t size, bool patch, const std::vector<File>& files) {
  PacketEntry packet;
  packet.url = "127.0.0.1:1/p/" + name;
  packet.size = size;
  packet.install = patch ? 0 : 1;
  for (const File& file : files) packet.files.push_back(file.name);
  return packet;
}

Sha256Digest DigestOf(char content) {
  Sha256Digest digest{};
  digest.fill(static_cast<uint8_t>(content));
  return digest;
}

struct Version {
  int32_t number;
  std::vector<PacketEntry> needed;
  std::vector<PacketEntry> satisfied;
  std::vector<File> files;  // what its manifest lists
  bool manifest = true;
};

// A case's versions, newest first, with manifests that live as long as the files pointing at them.
class Chain {
 public:
  explicit Chain(const std::vector<Version>& versions) {
    manifests_.reserve(versions.size());
    for (const Version& v : versions) {
      VersionFile file{FrameworkString("")};
      file.updateNumber = v.number;
      file.needed = v.needed;
      file.satisfied = v.satisfied;
      if (v.manifest) {
        Manifest& manifest = manifests_.emplace_back();
        manifest.updateNumber = v.number;
        for (const File& f : v.files) manifest.files[f.name] = DigestOf(f.content);
        file.manifest = &manifest;
      }
      files_.push_back(std::move(file));
    }
  }
  const std::vector<VersionFile>& Files() const { return files_; }

 private:
  std::vector<Manifest> manifests_;
  std::vector<VersionFile> files_;
};

std::vector<std::string> Names(const std::vector<PacketEntry>& packets) {
  std::vector<std::string> names;
  for (const PacketEntry& packet : packets) names.emplace_back(UrlFileName(packet.url));
  return names;
}

// A fresh folder two releases on (version 0 installed): release 1 brought a, b and old/d; release
// 2 changed a, kept b and dropped old/d. Sizes, manifests and the folder vary by case.
TEST(PacketChoice, NewestPacketsOnlyWhereTheyAreLighterAndLeaveTheSameFolder) {
  const std::vector<File> v1 = {{"a", '1'}, {"b", 'b'}, {"old/d", 'd'}};
  const std::vector<File> b = {{"b", 'b'}};
  struct Case {
    const char* name;
    int32_t patch1, install2;  // signed sizes; patch 2 has 100
    std::vector<File> install2Files;
    bool manifest1;
    std::set<std::string> onDisk, kept;
    ChainReason reason;  // None: the newest version's packets are taken
  };
  using R = ChainReason;
  const Case cases[] = {
      {"lighter", 900, 500, b, true, {}, {}, R::None},
      {"a tie keeps the chain", 500, 500, b, true, {}, {}, R::NotLighter},
      {"a newest packet without size", 900, 0, b, true, {}, {}, R::UnknownSize},
      {"a chain packet without size counts for nothing", 0, 500, b, true, {}, {}, R::NotLighter},
      {"an older version without manifest", 900, 500, b, false, {}, {}, R::NoManifest},
      {"another content than the chain leaves", 900, 500, {{"b", 'x'}}, true, {}, {}, R::OtherContent},
      {"renamed in letter case only", 900, 500, {{"B", 'b'}}, true, {}, {}, R::CaseOnly},
      {"a dropped file already there", 900, 500, b, true, {"old/d"}, {}, R::AlreadyThere},
      {"a dropped file the updater keeps", 900, 500, b, true, {}, {"old/d"}, R::LeftBehind},
      {"a file there that the newest lists", 900, 500, b, true, {"b"}, {}, R::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<File> listed2 = {{"a", '2'}};
    listed2.insert(listed2.end(), c.install2Files.begin(), c.install2Files.end());
    const Chain chain(
        {{2,
          {Packet("patch2", 100, true, {{"a", '2'}}), Packet("install2", c.install2, false, c.install2Files)},
          {},
          listed2},
         {1, {Packet("patch1", c.patch1, true, v1)}, {}, v1, c.manifest1}});
    const FolderQuestions folder{[&c](const std::string& name) { return c.onDisk.contains(name); },
                                 [&c](const std::string& name) { return c.kept.contains(name); }};
    const PacketChoice choice = ChoosePackets(chain.Files(), folder);
    const bool newest = c.reason == ChainReason::None;
    EXPECT_EQ(newest ? PacketSource::NewestPackets : PacketSource::PatchChain, choice.source);
    EXPECT_EQ(c.reason, choice.reason);
    const std::vector<std::string> expected = newest ? std::vector<std::string>{"patch2", "install2"}
                                                     : std::vector<std::string>{"patch1", "patch2"};
    EXPECT_EQ(expected, Names(choice.packets));
    const std::string line = DescribeChoice(choice, chain.Files(), 0);
    if (newest) {
      EXPECT_EQ("packets of version 2 instead of the patches since version 0: 600 bytes instead of 1000",
                line);
    } else {
      EXPECT_EQ("", line);
    }
  }
}

// The chain takes each newer version's patch, oldest first, a satisfied one where the first
// needed packet is no patch; a chain whose known sizes already outweigh the newest's packets
// loses to them even with a packet of unknown size, and says so.
TEST(PacketChoice, ChainTakesEachVersionsPatchOldestFirst) {
  const std::vector<File> files = {{"a", '3'}, {"b", 'b'}};
  const Chain chain(
      {{3,
        {Packet("patch3", 10, true, {{"a", '3'}}), Packet("install3", 100, false, {{"b", 'b'}})},
        {},
        files},
       {2, {Packet("install2", 50, false, {{"b", 'b'}})}, {Packet("patch2", 0, true, {})}, files},
       {1, {Packet("patch1", 40, true, {{"b", 'b'}})}, {}, files}});
  const PacketChoice choice = ChoosePackets(chain.Files(), {});
  EXPECT_EQ(PacketSource::PatchChain, choice.source);
  EXPECT_EQ(ChainReason::NotLighter, choice.reason);
  EXPECT_EQ((std::vector<std::string>{"patch1", "patch2", "patch3"}), Names(choice.packets));
  EXPECT_FALSE(choice.chainSizesKnown);

  const Chain heavier(
      {{3, {Packet("patch3", 10, true, {{"a", '3'}})}, {Packet("install3", 30, false, {{"b", 'b'}})}, files},
       {2, {Packet("patch2", 0, true, {})}, {}, files},
       {1, {Packet("patch1", 40, true, {{"b", 'b'}})}, {}, files}});
  const PacketChoice taken = ChoosePackets(heavier.Files(), {});
  EXPECT_EQ(PacketSource::NewestPackets, taken.source);
  EXPECT_EQ(std::vector<std::string>{"patch3"}, Names(taken.packets));
  EXPECT_EQ("packets of version 3 instead of the patches since version 1: 10 bytes instead of at least 50",
            DescribeChoice(taken, heavier.Files(), 1));
}

}  // namespace
}  // namespace korvalume
