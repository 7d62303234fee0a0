// Arbitrary line bytes into the handshake recogniser, and arbitrary packet
// data into the EMSI_DAT frame check, parser and judge.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/emsi.h"
#include "session/emsi_frame.h"
#include "session/handshake_recognizer.h"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The recogniser in both roles, with every detector on.
  for (int role = 0; role < 2; ++role) {
    HandshakeState state;
    state.reset(role ? SessionRole::kAnswering : SessionRole::kCalling);
    // The recogniser gets a length and CRC of our own packet on record, as it would have after a
    // send.
    state.own_dat_length = 0x20;
    state.own_dat_crc = 0x1234;
    RecognizerOptions options;
    options.yoohoo_enable = options.fts1_enable = true;
    options.extern_mail = {{"FrontDoor", false, false}, {"BBS", true, true}};
    HandshakeRecognizer r(options, state);
    // The time is a counter that moves by one for each byte, so the same input gives the same run
    // with no real clock.
    int64_t now = 0;
    r.start(now);
    for (uint8_t b : bytes) {
      now += 1;
      char ev = r.feed(b, now);
      if (ev == kEventPending) continue;
      if (ev == kEventDat) {
        EmsiPacket p;
        (void)parse_emsi_dat(r.dat_data(), &p);
      }
      // An event restarts the recogniser, so the bytes after the first recognised sequence are
      // still tried.
      r.start(now);
    }
    (void)r.finish();
  }

  std::string_view framed;
  (void)check_emsi_dat_frame(bytes, &framed);
  EmsiPacket p;
  (void)parse_emsi_dat(bytes, &p);
  (void)emsi_unescape(bytes);
  (void)emsi_escape_ident(bytes);
  (void)emsi_without_password(bytes);

  // Built once and kept between inputs, since it does not depend on the data.
  static EmsiConfig config = [] {
    EmsiConfig c;
    c.own.main = {{2, 5020, 1, 0}, ""};
    // Three passwords let the two roles pick different ones: the answering side takes pw1, the
    // calling side pw3.
    c.security = {{{2, 5020, 2, 0}, "pw1,pw2,pw3"}};
    return c;
  }();
  for (int role = 0; role < 2; ++role) {
    HandshakeState state;
    state.reset(role ? SessionRole::kAnswering : SessionRole::kCalling);
    EmsiResult result;
    (void)judge_emsi_dat(bytes, config, state, 1'700'000'000, &result);
  }
  return 0;
}
