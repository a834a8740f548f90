// Runs the built updater in a folder and collects what it left: exit code, output, log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/settings.h"
#include "support/temp_dir.h"

namespace korvalume::testing {

struct UpdaterRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string log;  // "updater.log" afterwards
  // Every address the updater asked the browser to open, one a line, as far as the browser
  // (started and not waited for) had written them when the run ended; see AwaitBrowserCalls.
  std::string browser;
  std::string browserLog;  // the file the recording browser appends to
};

/// The browser's record once it holds `count` lines, or whatever it holds after `waitMs`: the
/// updater hands the address over and ends without waiting for the browser to take it.
inline std::string AwaitBrowserCalls(const UpdaterRun& run, size_t count, int waitMs = 5000) {
  std::string text;
  for (int waited = 0;; waited += 20) {
    std::FILE* file = std::fopen(run.browserLog.c_str(), "rb");
    text.clear();
    if (file != nullptr) {
      char buffer[4096];
      size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
      std::fclose(file);
    }
    size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    if (lines >= count || waited >= waitMs) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

/// The argument in single quotes for the shell that starts the updater.
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

/// Where the programs under test come from: the Linux build beside the tests, or, when
/// KORVALUME_WINE (the Wine loader) and KORVALUME_WINDOWS_BIN (the folder of the .exe files) are
/// both set, the Windows build, started through Wine in the prefix WINEPREFIX names.
struct ProgramMode {
  std::string wine;  // empty: the Linux build
  std::string bin;
};

inline const ProgramMode& Programs() {
  static const ProgramMode mode = [] {
    const char* wine = std::getenv("KORVALUME_WINE");
    const char* bin = std::getenv("KORVALUME_WINDOWS_BIN");
    if (wine == nullptr || bin == nullptr || *wine == '\0' || *bin == '\0')
      return ProgramMode{"", KORVALUME_BIN_DIR};
    // Without a prefix of its own Wine would set up and change the user's.
    if (std::getenv("WINEPREFIX") == nullptr) {
      std::fprintf(stderr, "KORVALUME_WINE is set but WINEPREFIX is not\n");
      std::exit(2);
    }
    // Wine's own diagnostics would mix with what the programs write on standard error.
    setenv("WINEDEBUG", "-all", 1);
    return ProgramMode{wine, bin};
  }();
  return mode;
}

inline bool UnderWine() { return !Programs().wine.empty(); }

/// The platform folder the programs under test look in: the environment's, as they read it,
/// else the Windows build's "pc" or this build's own.
inline std::string ServerPlatform() {
  const char* set = std::getenv("KORVALUME_PLATFORM");
  if (UnderWine() && (set == nullptr || *set == '\0')) return "pc";
  return PlatformFolder();
}

/// The name the program has in a game folder: "updater" or "updater.exe".
inline std::string ProgramFile(const std::string& stem) { return UnderWine() ? stem + ".exe" : stem; }

/// The built program.
inline std::string BuiltProgram(const std::string& stem) { return Programs().bin + "/" + ProgramFile(stem); }

/// The shell words that start the program at `path`: the path itself, or Wine with the path.
inline std::string StartCommand(const std::string& path) {
  return UnderWine() ? ShellQuote(Programs().wine) + " " + ShellQuote(path) : ShellQuote(path);
}

/// What a program wrote, with line ends as the Linux build writes them: the Windows console ends
/// every line with CR LF.
inline std::string ProgramOutput(std::string text) {
  if (!UnderWine()) return text;
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') lf += text[i];
  }
  return lf;
}

/// A program for configurations that need a game: it starts, ends at once with exit code 0 and
/// needs no input.
inline std::string NoOpGame() { return UnderWine() ? "hostname" : "true"; }

/// A program that keeps running for about `seconds` and needs no input: the file to copy and
/// its arguments.
struct Sleeper {
  std::string program;
  std::string arguments;
};

inline Sleeper SleeperProgram(int seconds) {
  if (!UnderWine()) return {"/bin/sleep", std::to_string(seconds)};
  // Wine's ping waits a second between its echo requests.
  return {std::string(std::getenv("WINEPREFIX")) + "/drive_c/windows/system32/ping.exe",
          "-n " + std::to_string(seconds) + " 127.0.0.1"};
}

/// A run that takes longer has hung; it is stopped and reports exit code 124.
inline constexpr int kRunLimitSeconds = 120;

/// Starts the built updater with the arguments in `dir` and waits for it: console shell, locks
/// in a folder of the tests, servers on a closed loopback port so nothing leaves the machine.
/// `environment` ("NAME=value ...", already quoted) is set after these and can replace them. Output files
/// are kept in a sibling folder so the game folder holds only what the updater wrote.
/// With `wholeChain`, the updater in `dir` is started as a player starts it ("./updater"), and the
/// run ends only when every process it started has ended too: they share its standard error,
/// which is read to its end, and one time limit holds for them all.
inline UpdaterRun RunUpdater(const TempDir& dir, const std::vector<std::string>& args,
                             const std::string& environment = "", bool wholeChain = false) {
  static TempDir outputs;
  // Counted atomically: tests may start runs from several threads at once.
  static std::atomic<int> runNumber{0};
  // A browser that only records: a crash report of a test's game goes nowhere.
  static const bool browser = [] {
    outputs.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$KORVALUME_TEST_BROWSER_LOG\"\n");
    return std::system(("chmod +x " + ShellQuote(outputs.Path("bin/xdg-open"))).c_str()) == 0;
  }();
  EXPECT_TRUE(browser);
  const std::string name = "run" + std::to_string(++runNumber);
  const std::string stem = outputs.Path(name);
  std::string command =
      "cd " + ShellQuote(dir.Path()) +
      " && KORVALUME_UI=console KORVALUME_UPDATE_SERVER=127.0.0.1:9 KORVALUME_SCENE_SERVICE=127.0.0.1:9 "
      "KORVALUME_BUGREPORT=127.0.0.1:9 XDG_RUNTIME_DIR=" +
      ShellQuote(outputs.Path()) + " PATH=" + ShellQuote(outputs.Path("bin")) + ":\"$PATH\"" +
      " KORVALUME_TEST_BROWSER_LOG=" + ShellQuote(stem + ".browser") + " " + environment + " timeout -k 5 " +
      std::to_string(kRunLimitSeconds);
  const std::string out = ShellQuote(stem + ".out"), err = ShellQuote(stem + ".err"),
                    rc = ShellQuote(stem + ".rc");
  if (wholeChain) {
    // The updater's own code is written inside; the time limit, which ends the whole group,
    // leaves 124 in its place.
    command += " sh -c " +
               ShellQuote("{ \"$0\" \"$@\" 2>&1 >" + out + "; echo $? >" + rc + "; } | cat >" + err) + " " +
               StartCommand("./" + ProgramFile("updater"));
  } else {
    command += " " + StartCommand(BuiltProgram("updater"));
  }
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  command += wholeChain ? " || echo $? >" + rc : " >" + out + " 2>" + err + "; echo $? >" + rc;
  UpdaterRun run;
  // A copy of the updater written by one thread of a test can be held open for writing for a
  // moment by a child another thread forks before its exec closes the descriptor: the start
  // then fails with "Text file busy" before the updater has run at all, and is simply made again.
  for (int attempt = 0;; ++attempt) {
    if (std::system(command.c_str()) == -1) {
      ADD_FAILURE() << "cannot start " << command;
      return run;
    }
    run.exitCode = std::atoi(outputs.Read(name + ".rc").c_str());
    run.out = ProgramOutput(outputs.Read(name + ".out"));
    run.err = ProgramOutput(outputs.Read(name + ".err"));
    if (run.exitCode != 126 || run.err.find("Text file busy") == std::string::npos || attempt == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.log = dir.Read("updater.log");
  run.browser = outputs.Read(name + ".browser");
  run.browserLog = stem + ".browser";
  return run;
}

/// Puts at `path` what a reader must refuse without waiting: "pipe" (a FIFO nobody writes to),
/// "folder", or "device" (a link to /dev/zero, which never ends); false when it cannot.
inline bool MakeIrregularFile(const std::string& path, const std::string& kind) {
  std::error_code error;
  if (kind == "folder") return std::filesystem::create_directory(path, error);
  if (kind == "device") {
    std::filesystem::create_symlink("/dev/zero", path, error);
    return !error;
  }
  return kind == "pipe" && std::system(("mkfifo " + ShellQuote(path)).c_str()) == 0;
}

/// True when "updater.log" has the line (without its time stamp).
inline bool HasLogLine(const UpdaterRun& run, const std::string& line) {
  return run.log.find("|" + line + "\r\n") != std::string::npos;
}

}  // namespace korvalume::testing
