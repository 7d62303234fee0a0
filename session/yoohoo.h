// The WaZOO YooHoo handshake (FTS-0006) in both roles: YOOHOO and ENQ, our
// hello packet and the remote's, judged with the EMSI handshake's rules
// (addresses, passwords, busy flags, minimum speed) into the same session
// result, so that the transfer phase runs as after EMSI. Used by the
// handshake entry points; one session at a time, main thread only.
#pragma once

#include <cstdint>

#include "session/emsi.h"
#include "session/handshake_recognizer.h"
#include "session/yoohoo_frame.h"

namespace korvex {

// Results of read_hello_packet.
enum HelloRead : int {
  kHelloGood = 0,
  kHelloBad = 1,      // CRC or signal wrong
  kHelloTooLong = 2,  // bytes still arriving after 10 seconds
  kHelloLost = -1,    // silence, carrier lost or the operator's key
};

class YooHooEngine {
 public:
  YooHooEngine(HandshakeReader& reader, const EmsiConfig& config, EmsiResult& result)
      : reader_(reader), config_(config), result_(result) {}

  // The whole handshake: SESSION_READY or SESSION_FAILED.
  [[nodiscard]] int yoohoo_session_start();
  // Sends our hello packet and waits for its acknowledgement: 0 or -1.
  [[nodiscard]] int send_hello();
  // Gets, acknowledges and judges the remote's hello packet and chooses the
  // protocol: 0 or -1.
  [[nodiscard]] int receive_hello();
  // Our packet into bytes; returns its CRC-16.
  uint16_t build_hello(HelloBytes* bytes);
  // The remote's packet after its 0x1F; a HelloRead.
  [[nodiscard]] int read_hello_packet(HelloBytes* bytes);

  // Speeds up tests: a scale for the handshake's waits; 100 = as specified.
  int wait_percent = 100;

 private:
  HandshakeState& state() { return reader_.state(); }
  bool calling() { return !reader_.state().answering(); }
  int64_t now() { return reader_.clock().now_hundredths(); }
  int64_t secs(int s) const { return static_cast<int64_t>(s) * wait_percent; }
  void send(uint8_t b);
  // The next byte within ms: the byte, -1 time-out, -2 carrier or key.
  int wait_byte(int64_t deadline);
  void pause(int ms);
  bool judge(const HelloPacket& p);

  HandshakeReader& reader_;
  const EmsiConfig& config_;
  EmsiResult& result_;
};

}  // namespace korvex
