// updater-publish: the publisher's tool (keys, signing, config files).
#include <cstdio>

int main() {
  std::fputs("updater-publish: no subcommands yet\n", stderr);
  return 1;
}
