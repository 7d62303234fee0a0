// attach: puts files into the outbound for addresses from the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "attach/attach_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvex::run_attach(args, stdout, stderr, stdin);
}
