#include "core/modem_host_impl.h"

#include "common/log_sink.h"
#include "core/main_loop.h"
#include "core/sound.h"

namespace korvex {
namespace {

struct SoundName {
  const char* name;
  uint16_t code;
};
constexpr SoundName kSounds[] = {
    {"Connect", kSoundConnect}, {"Begin", kSoundBegin}, {"End", kSoundEnd},
    {"unpack", kSoundUnpack},   {"Chat", kSoundChat},   {"human", kSoundHuman},
    {"abort", kSoundAbort},     {"error", kSoundError}, {"Tick", kSoundTick},
    {"Ring", kSoundRing},
};

// Bytes drained from the line in one pass of the stand-in handshake, so
// that a flooding caller cannot keep it from looking at the clock.
constexpr int kDrainPerPass = 65536;

}  // namespace

bool LoopModemHost::key_waiting() { return services_.key_waiting(); }

int LoopModemHost::poll_key() {
  if (!services_.key_waiting()) return 0;
  const KeyCode key = services_.take_key();
  // The operator's exit keys end the program from any wait of the dialogue.
  if (key == kKeyAltX || key == kKeyAltQ) services_.set_exit_code(10);
  return key;
}

void LoopModemHost::drop_type_ahead() { services_.drop_type_ahead(); }

bool LoopModemHost::exit_requested() { return services_.exit_code() != 0; }

void LoopModemHost::end_immediate_call() {
  if (loop_ != nullptr) loop_->end_immediate_call();
}

void LoopModemHost::show_status(std::string_view text) { services_.show_status(text); }
void LoopModemHost::set_title(std::string_view text) { services_.set_title(text); }
void LoopModemHost::end_screen_saver() { services_.end_screen_saver(); }

void LoopModemHost::sound(std::string_view event) {
  for (const SoundName& s : kSounds) {
    if (event == s.name) services_.sound(s.code);
  }
}

void LoopModemHost::run_modem_action(const ExternResponse& entry) {
  services_.run_command(entry.action);
}

void LoopModemHost::run_command(std::string_view command) { services_.run_command(command); }

int LoopModemHost::handshake(CallRole role) {
  log_line(kDefaultLogColour, "%s handshake: no session layer in this build",
           role == CallRole::kAnswering ? "Answering" : "Calling");
  // Keep the line until the remote goes, the operator ends the program or
  // the time is up; whatever the remote sends is read and dropped.
  const int64_t start = clock_.now_hundredths();
  while (port_.carrier() != kNoCarrier && services_.exit_code() == 0) {
    const int64_t now = clock_.now_hundredths();
    if (now < start || now - start >= kHandshakeStandInSeconds * 100) break;
    if (services_.key_waiting()) {
      const int key = poll_key();
      if (key == kKeyEsc) break;
      continue;
    }
    int drained = 0;
    while (drained < kDrainPerPass && port_.ready()) {
      port_.get();
      ++drained;
    }
    if (drained == 0) clock_.sleep_ms(50);
  }
  return kHandshakeFailed;
}

}  // namespace korvex
