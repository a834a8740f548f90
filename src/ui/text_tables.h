// Built-in translations of every text the user sees, looked up by short key.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvalume {

/// The process-wide translation tables: for each language code ("en", "de", "fr", "rm",
/// "no", "es") a map from key to wide text. English is the fallback of every language.
class TextTables {
 public:
  /// The process-wide tables, built on the first call (language "en"); never fails.
  static TextTables& Instance();

  /// Destroys the process-wide tables; the next Instance() builds them afresh.
  static void Release();

  /// Selects the language of later lookups. Any code is accepted; one without a table
  /// makes every lookup English.
  void SetLanguage(std::string_view code);

  /// The code given to the last SetLanguage ("en" at first).
  const std::string& Language() const { return current_; }

  /// The text of `key` in the current language; a key the language lacks falls back to
  /// English, and a key English lacks comes back as the key itself (LatinToWide).
  std::u16string Lookup(std::string_view key) const;

 private:
  using KeyMap = std::map<std::string, std::u16string, std::less<>>;

  TextTables();
  void AddLanguage(const char* code, KeyMap map);

  std::map<std::string, KeyMap, std::less<>> languages_;
  std::string current_ = "en";
};

/// Shorthand for TextTables::Instance().Lookup(key).
std::u16string LocalizedText(std::string_view key);

}  // namespace korvalume
