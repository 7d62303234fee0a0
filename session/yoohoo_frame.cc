/*
 * Translates between HelloPacket and the fixed 128-byte hello layout, checks a received packet,
 * and maps protocol letters to capability bits. On receipt, HelloAssembler::feed collects the
 * bytes and compares the CRC; after kGood, bytes() can go to parse_hello. For the protocol,
 * hello_offer makes the caller's bits, hello_choice_answering picks from them, hello_answer_bits
 * encodes that pick, and hello_choice_calling reads it back. Builder and parser share the field
 * offsets, so a change to the layout touches both.
 */
#include "session/yoohoo_frame.h"

#include <algorithm>

#include "common/crc.h"
#include "common/text.h"

namespace korvex {
namespace {

// Numbers go low byte first, unlike the CRC: product 0xD7 at offset 4 becomes D7 00.
void put16(HelloBytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Writes no terminator and relies on the zero-filled array of build_hello_bytes. An 8-character
// password fills its field, so no NUL of its own follows it.
void put_text(HelloBytes& b, size_t at, std::string_view s, size_t max) {
  for (size_t k = 0; k < s.size() && k < max; ++k) b[at + k] = static_cast<uint8_t>(s[k]);
}

// Characters from `at` up to the first NUL, at most max and never past end.
std::string get_text(std::span<const uint8_t> b, size_t at, size_t max, size_t end) {
  std::string s;
  for (size_t k = at; k < end && s.size() < max && b[k] != 0; ++k)
    s.push_back(static_cast<char>(b[k]));
  return s;
}

constexpr size_t kName = 10, kNameSize = 60;
constexpr size_t kSysop = 70, kSysopSize = 20;
constexpr size_t kAddress = 90;
constexpr size_t kPassword = 98, kPasswordSize = 8;
constexpr size_t kCapabilities = 114;

struct Product {
  uint16_t code;
  const char* name;
};
constexpr Product kProducts[] = {
    {2, "SEAdog"},     {5, "Opus"},           {6, "Dutchie"},
    {12, "FrontDoor"}, {26, "D'Bridge"},      {27, "BinkleyTerm"},
    {32, "The-Box"},   {39, "Chameleon"},     {57, "TrapDoor"},
    {62, "dbLink"},    {66, "TIMS"},          {78, "Lora-CBIS"},
    {80, "InterMail"}, {94, "rfmail"},        {105, "Portal of Power"},
    {215, "Korvex"},   {216, "BinkEMSI"},     {226, "MainDoor"},
    {254, "Bink/+"},   {0, "Unknown mailer"},
};

}  // namespace

HelloBytes build_hello_bytes(const HelloPacket& p) {
  HelloBytes b{};
  put16(b, 0, 'o');
  put16(b, 2, 1);
  put16(b, 4, p.product);
  put16(b, 6, p.major);
  put16(b, 8, p.minor);
  if (!p.domain.empty() && (p.capabilities & yoohoo::kDomain)) {
    // A 50-character name is cut to 42, its NUL falls on byte 52 and the domain starts at 53. The
    // domain may then take 69 - 53 = 16 bytes, which leaves byte 69 zero as its terminator.
    std::string_view name = std::string_view(p.system_name).substr(0, 42);
    put_text(b, kName, name, 42);
    // After the name's NUL, the domain and its NUL, inside the field.
    size_t at = kName + name.size() + 1;
    put_text(b, at, p.domain, kName + kNameSize - 1 - at);
  } else {
    put_text(b, kName, p.system_name, 58);
  }
  put_text(b, kSysop, p.sysop, 19);
  put16(b, kAddress, static_cast<uint16_t>(p.address.zone));
  put16(b, kAddress + 2, static_cast<uint16_t>(p.address.net));
  put16(b, kAddress + 4, static_cast<uint16_t>(p.address.node));
  put16(b, kAddress + 6, static_cast<uint16_t>(p.address.point));
  put_text(b, kPassword, p.password, kPasswordSize);
  put16(b, kCapabilities, p.capabilities);
  return b;
}

HelloPacket parse_hello(std::span<const uint8_t> b) {
  HelloPacket p;
  if (b.size() < yoohoo::kHelloSize) return p;
  p.product = get16(b, 4);
  p.major = get16(b, 6);
  p.minor = get16(b, 8);
  p.capabilities = get16(b, kCapabilities);
  p.system_name = get_text(b, kName, kNameSize, kName + kNameSize);
  if (p.capabilities & yoohoo::kDomain) {
    size_t at = kName + p.system_name.size() + 1;
    // A name that fills the field leaves no room for a domain.
    if (at < kName + kNameSize) p.domain = get_text(b, at, 15, kName + kNameSize);
  }
  p.sysop = get_text(b, kSysop, 19, kSysop + kSysopSize);
  // The cast through int16_t restores the sign: -1 travels as 0xFFFF and would otherwise be read
  // as 65535.
  p.address.zone = static_cast<int16_t>(get16(b, kAddress));
  p.address.net = static_cast<int16_t>(get16(b, kAddress + 2));
  p.address.node = static_cast<int16_t>(get16(b, kAddress + 4));
  p.address.point = static_cast<int16_t>(get16(b, kAddress + 6));
  p.password = get_text(b, kPassword, kPasswordSize, kPassword + kPasswordSize);
  return p;
}

HelloAssembler::State HelloAssembler::feed(uint8_t byte) {
  if (at_ < yoohoo::kHelloSize) {
    bytes_[at_++] = byte;
    return State::kMore;
  }
  if (at_ == yoohoo::kHelloSize) {
    crc_high_ = byte;
    ++at_;
    return State::kMore;
  }
  // The 130th byte brings the verdict. Clearing at_ lets the next packet start without reset(),
  // while bytes_ keeps the finished one until the next feed overwrites its first byte.
  at_ = 0;
  uint16_t got = static_cast<uint16_t>(crc_high_ << 8 | byte);
  bool good = got == crc16_xmodem(bytes_) && bytes_[0] == 'o';
  return good ? State::kGood : State::kBad;
}

const char* product_name(uint16_t code) {
  for (const Product& p : kProducts) {
    // The closing entry has code 0 and matches whatever reaches it, so it must stay last.
    if (p.code == code || p.code == 0) return p.name;
  }
  return "Unknown mailer";
}

uint16_t hello_offer(std::string_view order, bool half_duplex) {
  uint16_t bits = 0;
  for (char c : oem_upper(order)) {
    if (c == '1') bits |= yoohoo::kZModem;
    if (c == 'Z') bits |= yoohoo::kZedZap;
    if (c == 'J' && !half_duplex) bits |= yoohoo::kJanus;
    if (c == 'H') bits |= yoohoo::kHydra;
  }
  return bits == 0 ? yoohoo::kZModem : bits;
}

ProtocolCode hello_choice_calling(uint16_t answer, std::string_view order_in) {
  std::string order = oem_upper(order_in);
  auto has = [&](char c) { return order.find(c) != std::string::npos; };
  // The letters only permit a protocol here; their order does not count. With both bits answered,
  // "ZH1" gives Hydra, because Hydra is tested before ZedZap.
  if ((answer & yoohoo::kJanus) && has('J')) return kProtocolJanus;
  if ((answer & yoohoo::kHydra) && has('H')) return kProtocolHydra;
  if ((answer & yoohoo::kZedZap) && has('Z')) return kProtocolZedZap;
  return kProtocolZModem;
}

ProtocolCode hello_choice_answering(uint16_t offer, std::string_view order, bool half_duplex) {
  // Here the order of the letters decides. "HZ1" against an offer of 0x0004 passes over H and Z,
  // then takes ZModem at '1'.
  for (char c : oem_upper(order)) {
    if (c == '1') return kProtocolZModem;
    if (c == 'H' && (offer & yoohoo::kHydra)) return kProtocolHydra;
    if (c == 'J' && !half_duplex && (offer & yoohoo::kJanus)) return kProtocolJanus;
    if (c == 'Z' && (offer & yoohoo::kZedZap)) return kProtocolZedZap;
  }
  return kProtocolZedZap;
}

uint16_t hello_answer_bits(ProtocolCode protocol) {
  switch (protocol) {
    case kProtocolHydra:
    case kProtocolXHydra:
      return yoohoo::kHydra;
    case kProtocolJanus:
      return yoohoo::kJanus;
    case kProtocolZedZap:
      return yoohoo::kZedZap;
    default:
      return yoohoo::kZModem;
  }
}

}  // namespace korvex
