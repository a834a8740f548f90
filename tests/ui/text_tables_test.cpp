// Lookups in the built-in translation tables and their fallbacks.
#include "ui/text_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalume {
namespace {

std::string Narrow(const std::u16string& text) {
  // Only used to print failures readably; non-ASCII units show as '?'.
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

class TextTablesTest : public ::testing::Test {
 protected:
  void TearDown() override { TextTables::Release(); }
};

// Wrong fallbacks (a language without a table, a key a language lacks, a key no table
// has) and mistyped accented texts would show up here.
TEST_F(TextTablesTest, LooksUpWithFallbacks) {
  struct Case {
    const char* language;
    const char* key;
    std::u16string expected;
  } cases[] = {
      {"en", "checking version...", u"Checking Version"},
      {"de", "quib download", u"\u00dcbertrage Szenen-Update"},
      {"de", "skip", u"\u00dcberspringen"},
      {"de", "packets", u"Bitte warten, das Update wird ausgef\u00fchrt...\nPakete"},
      {"de", "write error",
       u"Schreibfehler! Wahrscheinlich haben Sie nicht die notwendigen Schreibrechte in "
       u"diesem Verzeichnis. Bitte \u00e4ndern Sie die Rechte oder installieren Sie das "
       u"Spiel in einen anderen Ordner."},
      {"fr", "no connection", u"Aucune connexion n'a pu \u00eatre \u00e9tablie avec le serveur."},
      {"fr", "remain", u"rem."},
      {"fr", "wrong paket hash", u"Wrong paket hash."},
      {"rm", "failed temp file", u"Errur en connex cun l'allontanaziun da datoteca Tempr\u00e4r."},
      {"no", "skip", u"Hopp over"},
      {"no", "quib check", u"Checking for scene update"},
      {"es", "checking version...", u"Verificando versi\u00f3n"},
      {"es", "no connection", u"No hay conexi\u00f3n"},
      {"it", "play", u"Play"},
      {"it", "remain", u"Remaining"},
      {"", "error", u"Error"},
      {"de", "no such key", u"no such key"},
      {"it", "no such key", u"no such key"},
      // Keys are compared exactly.
      {"en", "Play", u"Play"},
      {"en", "PLAY", u"PLAY"},
  };
  for (const auto& c : cases) {
    TextTables::Instance().SetLanguage(c.language);
    EXPECT_EQ(c.expected, TextTables::Instance().Lookup(c.key))
        << c.language << " / " << c.key << " gave " << Narrow(TextTables::Instance().Lookup(c.key));
  }
}

TEST_F(TextTablesTest, StartsInEnglishAndShowsUnknownKeysAsLatin) {
  EXPECT_EQ("en", TextTables::Instance().Language());
  EXPECT_EQ(u"Spielen", (TextTables::Instance().SetLanguage("de"), LocalizedText("play")));
  // An unknown key is shown through the Latin conversion, not decoded as UTF-8.
  EXPECT_EQ(u"x\u00e4?", LocalizedText("x\xe4\xe9"));
}

TEST_F(TextTablesTest, ReleaseStartsAfresh) {
  TextTables::Instance().SetLanguage("de");
  TextTables::Release();
  EXPECT_EQ("en", TextTables::Instance().Language());
  EXPECT_EQ(u"Skip", LocalizedText("skip"));
}

}  // namespace
}  // namespace korvalume
