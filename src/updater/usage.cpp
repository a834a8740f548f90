// The usage text of "updater --help".
#include "updater/usage.h"

namespace korvalume {

// A linear scan over whole tokens that stops at the first match, so the request counts wherever it
// stands: {"updater", "-config", "my.cfg", "-h"} gives true at index 3. Tokens are not paired into
// options and values here; that is sound only while no option accepts a value beginning with "-",
// so a new option that does would have its value mistaken for a request.
bool AsksForHelp(const std::vector<std::string>& arguments) {
  // Index 0 holds the program path and is skipped, so the program's own name can never ask for
  // help. Starting at 1 also covers an empty vector, where the loop body does not run and the
  // result is false.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // The comparison is exact and case-sensitive: "-H", "-helpme" and "--help=1" do not match.
    if (a == "--help" || a == "-help" || a == "-h") return true;
  }
  return false;
}

// Returns a pointer to a string literal, which lives as long as the process: the caller must not
// free or change it. The text is fixed, so the defaults it quotes are copies. "quib/", "game.log"
// and "config.bin" repeat the initial values in UpdaterConfig, and exit codes 0 and 4 repeat what
// Updater::Run returns; a change there has to be made here as well.
const char* UpdaterUsage() {
  // Adjacent literals join into one string, so each piece needs its own "\n", or two lines of the
  // output run together. Descriptions start after 25 columns; "-allowedgameflags A,B" leaves just
  // two blanks, so a longer option would have to shift the whole column.
  return "usage: updater [-config FILE] [OPTION VALUE ...]\n"
         "       updater -install PACKET [OPTION VALUE ...]\n"
         "       updater -release 1 -old_version FILE -old_hashes FILE -new_version FILE\n"
         "               -new_hashes FILE -source FOLDER -target FOLDER -tag TAG -url BASE\n"
         "               -platform NAME [-module NAME] -language L -edition E -game G\n"
         "       updater -hash FILE\n"
         "       updater --help\n"
         "\n"
         "A normal run updates the game in the working folder from the update server, then starts\n"
         "the game and watches it. Its options come from the scrambled file config.bin (one\n"
         "\"-name value\" a line); the command line adds only what config.bin allows.\n"
         "\n"
         "Options of the normal run (in config.bin):\n"
         "  -game NAME             game name, part of the server paths (required)\n"
         "  -edition NAME          edition, part of the server paths (required)\n"
         "  -language CODE         language of texts and messages: de, en, fr, es, it, no, rm (required)\n"
         "  -execute PROGRAM       the game, started after the update\n"
         "  -module NAME           a module of the game, its own version file (repeatable)\n"
         "  -test 1                the server's test stage instead of live\n"
         "  -local FILE            read the newest version file from this file\n"
         "  -nohash 1              never renew the updater itself\n"
         "  -updater NAME          the updater's own file name\n"
         "  -quibpath FOLDER       the scene update's folder (default quib/)\n"
         "  -gamelogfile FILE      the game's log the crash report reads (default game.log)\n"
         "  -bugreport ADDRESS     the crash report's address\n"
         "  -allowedgameflags A,B  command-line options passed through to the game\n"
         "  -installation ID       the installation id (written on the first run)\n"
         "Options of the command line:\n"
         "  -config FILE           read the options from FILE instead of config.bin\n"
         "  -check 1               take the options from the command line alone\n"
         "  -delete FILE           remove an old updater file (the self-update passes it)\n"
         "  -multistart 1          allow a second updater of the same game\n"
         "  -verify 1              read every installed file instead of trusting the digests kept\n"
         "                         in updater.digests, and repair what differs\n"
         "\n"
         "Tool modes (no window; exit code 0 on success, 4 on failure with the reason on\n"
         "standard error and in updater.log):\n"
         "  -install PACKET        unpack one packet file into the working folder\n"
         "  -release 1             build a release: the hash list of -source against -old_hashes\n"
         "                         (a missing file makes every file new), the packets in -target,\n"
         "                         named -tag_[module_]patch_PLATFORM.gar and\n"
         "                         -tag_[module_]install_PLATFORM_NN.gar, listed under -url in\n"
         "                         -new_version (next after -old_version, a plain version file),\n"
         "                         its manifest beside it, and -new_hashes; prints a summary line\n"
         "  -hash FILE             print the SHA-256 of FILE and write it to updater.hash\n"
         "\n"
         "Deployment settings (build settings; an environment variable of the same name overrides\n"
         "each): KORVALUME_UPDATE_SERVER (host[:port]), KORVALUME_SCENE_SERVICE (host[:port] or\n"
         "http://host[:port]/path?query; empty: no scene update), KORVALUME_BUGREPORT,\n"
         "KORVALUME_PUBLIC_KEY, KORVALUME_MANIFEST_KEY, KORVALUME_CHECK_TEXT, KORVALUME_MAGIC,\n"
         "KORVALUME_VERSION_FILE_CAP, KORVALUME_PLATFORM, KORVALUME_REQUIRE_MANIFEST,\n"
         "KORVALUME_SYSTEM_REPORT, KORVALUME_VERIFY_EVERY (every N-th start reads every installed\n"
         "file, as -verify does; default 20). KORVALUME_UI=console or window chooses the shell.\n";
}

}  // namespace korvalume
