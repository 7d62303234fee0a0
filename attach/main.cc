// attach: puts files into the outbound for addresses from the command line.
#include <cstdio>

int main() {
  std::fprintf(stderr, "usage: attach <address> <files...>  (not built yet)\n");
  return 1;
}
