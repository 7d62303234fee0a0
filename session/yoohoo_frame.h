// The WaZOO YooHoo hello packet of FTS-0006: building ours, reading the
// remote's from the line byte by byte (0x1F, 128 bytes, CRC-16 high byte
// first), its fields, the capability bits and the product-code names. Pure
// functions; used by the YooHoo handshake and its fuzz target. Safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/session_types.h"

namespace korvex {

namespace yoohoo {
inline constexpr uint8_t YOOHOO = 0xF1;
inline constexpr uint8_t ENQ = 0x05;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t HELLO_START = 0x1F;
inline constexpr uint8_t NAK = '?';  // a hello packet to send again
inline constexpr size_t kHelloSize = 128;

// Capability bits.
inline constexpr uint16_t kZModem = 0x0004;
inline constexpr uint16_t kZedZap = 0x0008;
inline constexpr uint16_t kJanus = 0x0010;
inline constexpr uint16_t kHydra = 0x0020;
inline constexpr uint16_t kDomain = 0x4000;    // the system name carries a domain
inline constexpr uint16_t kRequests = 0x8000;  // file requests are served now

inline constexpr uint16_t kProductCode = 0xD7;
}  // namespace yoohoo

using HelloBytes = std::array<uint8_t, yoohoo::kHelloSize>;

// The fields of a hello packet.
struct HelloPacket {
  uint16_t product = 0;
  uint16_t major = 0, minor = 0;
  std::string system_name;  // up to its first NUL
  std::string domain;       // after the system name's NUL when kDomain is set
  std::string sysop;        // at most 19 characters up to the first NUL
  Address address;          // zone, net, node, point
  std::string password;     // at most 8 characters up to the first NUL
  uint16_t capabilities = 0;
};

// Our packet's contents: the system name is cut to 58 characters, or to 42
// followed by the domain when one is given (and kDomain is set).
[[nodiscard]] HelloBytes build_hello_bytes(const HelloPacket& packet);
// The fields of a packet whose CRC and signal were checked.
[[nodiscard]] HelloPacket parse_hello(std::span<const uint8_t> bytes);

// Collects a hello packet after its 0x1F: 128 bytes and the CRC.
class HelloAssembler {
 public:
  enum class State {
    kMore,  // feed another byte
    kGood,  // a whole packet with the right CRC and the signal 'o'
    kBad,   // CRC or signal wrong
  };
  void reset() { at_ = 0; }
  [[nodiscard]] State feed(uint8_t byte);
  const HelloBytes& bytes() const { return bytes_; }

 private:
  size_t at_ = 0;
  uint8_t crc_high_ = 0;
  HelloBytes bytes_{};
};

// The name of a mailer's product code ("Unknown mailer" for codes not in
// the table).
[[nodiscard]] const char* product_name(uint16_t code);

// The calling side's offer from ProtocolOrder: 1 ZModem, Z ZedZap, J Janus
// (not on a half-duplex link), H Hydra; ZModem when nothing results.
[[nodiscard]] uint16_t hello_offer(std::string_view protocol_order, bool half_duplex);
// The calling side's protocol from the answerer's bits.
[[nodiscard]] ProtocolCode hello_choice_calling(uint16_t answer, std::string_view protocol_order);
// The answering side's protocol: the first ProtocolOrder letter the caller
// offers ('1' takes ZModem unseen); ZedZap when none fits.
[[nodiscard]] ProtocolCode hello_choice_answering(uint16_t offer, std::string_view protocol_order,
                                                  bool half_duplex);
// The answer's bit for the chosen protocol.
[[nodiscard]] uint16_t hello_answer_bits(ProtocolCode protocol);

}  // namespace korvex
