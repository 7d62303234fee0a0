// knc: the nodelist compiler.
#include <string>
#include <vector>

#include "knc/knc_program.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  korvex::KncEnvironment env;
  env.control_dir = korvex::knc_program_dir(argc > 0 ? argv[0] : nullptr);
  // Runs beside the mailer: stay out of its way on a busy machine.
  korvex::set_nice(10);
  return korvex::knc_main(args, env, {});
}
