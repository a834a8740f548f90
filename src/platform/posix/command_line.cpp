// The process's command line from /proc/self/cmdline (NUL-separated arguments).
#include "platform/command_line.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

namespace korvalume::platform {

std::string ProcessCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string result;
  size_t start = 0;
  bool first = true;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!first) result += ' ';
    first = false;
    // An empty argument would vanish from the joined text without its quotes, and one with a
    // line end would be cut there by the option parser, which splits at line ends too.
    result += QuotedIfSplit(std::string_view(raw).substr(start, end - start), " \t\r\n", true);
    start = end + 1;
  }
  return result;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argv == nullptr || argc <= 0) return {};
  return std::vector<std::string>(argv, argv + argc);
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace korvalume::platform
