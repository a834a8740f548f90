// Where a release's files lie on the update server, shared by the release and verify commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalume::publish {

/// The subcommands beside main.cpp's own: each takes the arguments after its name and returns
/// the process's exit code (0 success, 1 failure).
int ReleaseCommand(const std::vector<std::string>& args);
int VerifyCommand(const std::vector<std::string>& args);
extern const char* const kReleaseArguments;
extern const char* const kReleaseHelp;
extern const char* const kVerifyArguments;
extern const char* const kVerifyHelp;

/// One line of a game's releases: the version folder and the names in it.
struct ReleaseLine {
  std::string game;
  std::string edition;
  std::string platform;
  std::optional<std::string> module;

  /// "<game>/<platform>/live/<edition>", the folder the players' updaters read below the root.
  std::string VersionFolder() const;
  /// "_main.txt.bin", or "_<module>.txt.bin" for a module: the newest version file.
  std::string NewestName() const;
  /// "v", or "<module>_v" for a module: the version files are this followed by the update number.
  std::string VersionStem() const;
};

/// True for a name that may stand as one folder or file name part: ASCII letters, digits,
/// "-", "_" and ".", not beginning with ".".
bool IsPlainName(std::string_view name);

/// The path below the server root ("/" between parts, no leading or trailing "/") that a
/// scheme-less address "host[:port]/path" names: where its file or folder lies in a folder that
/// is served as the root. Nothing, with `error` set, for an address without host or path, with
/// a blank, a control character, a query or fragment, or a part that is empty or begins with
/// "." (so no "..", and nothing in a hidden folder).
std::optional<std::string> AddressPath(std::string_view address, std::string& error);

/// Narrows an error text that the updater's code widened byte by byte back to its bytes.
std::string NarrowBytes(std::u16string_view text);

}  // namespace korvalume::publish
