// knc: the nodelist compiler.
#include <cstdio>

int main() {
  std::fprintf(stderr, "usage: knc [options]  (nodelist compiler; not built yet)\n");
  return 1;
}
