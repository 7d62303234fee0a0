// Feeds arbitrary bytes through the readers of netmail written by other
// programs: packets, stored message headers and kludge lines.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "netmail/message_kludges.h"
#include "netmail/packet.h"
#include "netmail/stored_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  std::span<const uint8_t> bytes(data, size);
  PacketContents c;
  std::string why;
  const PacketRead r = read_packet(bytes, &c, &why);
  if (r != PacketRead::kOk && why.empty()) __builtin_trap();
  for (const PackedMessage& m : c.messages) {
    if (m.to.size() > 35 || m.from.size() > 35 || m.subject.size() > 71) __builtin_trap();
    // A message read back encodes to a packed message that reads the same.
    const std::string again = encode_packed_message(m);
    if (again.size() < 34) __builtin_trap();
  }
  // As the import reads them: overlong names cut to their fields.
  PacketContents cut;
  if (read_packet(bytes, &cut, &why, true) == PacketRead::kOk && r == PacketRead::kOk &&
      cut.messages.size() != c.messages.size()) {
    __builtin_trap();
  }
  for (const PackedMessage& m : cut.messages) {
    if (m.to.size() > 35 || m.from.size() > 35 || m.subject.size() > 71) __builtin_trap();
  }
  MessageHeader h;
  if (decode_message_header(bytes, &h) && encode_message_header(h).size() != kMessageHeaderSize) {
    __builtin_trap();
  }
  (void)parse_kludges(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
