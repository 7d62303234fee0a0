#include "core/main_loop.h"

#include "common/clock.h"
#include "common/log_sink.h"
#include "core/configuration.h"
#include "core/lifecycle.h"
#include "platform/platform.h"
#include "screen/console.h"

namespace korvex {
namespace {

// How often the configuration file's modification time is looked at.
constexpr int64_t kReloadCheckHundredths = 500;

void handle_key(KeyCode key) {
  core_state().activity_time = now_seconds();
  if (handle_screen_key(key)) return;
  if (key == kKeyAltX || key == kKeyAltQ) set_exit_code(10);
}

}  // namespace

void main_loop() {
  Clock& clock = system_clock();
  int64_t next_reload_check = clock.now_hundredths() + kReloadCheckHundredths;
  while (exit_code() == 0) {
    // Without a keyboard SIGTERM is the operator's Alt-X.
    if (terminate_requested()) {
      set_exit_code(10);
      break;
    }
    while (exit_code() == 0 && key_ready()) handle_key(get_key());
    if (exit_code() != 0) break;
    if (clock.now_hundredths() >= next_reload_check) {
      next_reload_check = clock.now_hundredths() + kReloadCheckHundredths;
      ConfigState& state = config_state();
      if (state.changed_in_memory) state.force_reload = true;
      if (load_configuration(false) != ConfigResult::kOk) set_exit_code(2);
    }
    clock.sleep_ms(50);
  }
}

}  // namespace korvex
