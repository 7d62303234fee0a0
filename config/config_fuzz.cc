// Fuzz target: arbitrary bytes as a configuration file through the reader
// and apply_keyword. Nothing touches the disk: directory creation and file
// reading are replaced, so includes and side files always fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/messages.h"
#include "config/configuration.h"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Settings s;
  OwnAddresses own;
  ConfigState state;
  state.system_directory = "/nonexistent-korvex-fuzz/";
  state.task_number = 2;
  state.hooks.report = [](bool, ReportKind, const std::string&) {};
  state.hooks.make_dirs = [](std::string_view) { return Status{}; };
  state.hooks.read_text = [](std::string_view, std::string*) {
    return Status{StatusCode::kNotFound, 2, "not found"};
  };
  ConfigTarget target{s, own, state};
  std::string_view text(reinterpret_cast<const char*>(data), size);

  ConfigReading reading(target, true);
  (void)read_configuration_text(reading, text, "fuzz.ctl");

  // The first line as a run-time set statement: keyword, blank, value.
  std::string_view line = text.substr(0, text.find('\n'));
  size_t blank = line.find(' ');
  if (blank != std::string_view::npos) {
    (void)apply_keyword(target, line.substr(0, blank), line.substr(blank + 1), false, true);
  }
  return 0;
}
