/*
 * Turns raw XModem bytes into checked blocks and decodes header fields, MODEM7 names and DOS
 * times. The parser is a state machine in which at_ alone selects the meaning of the next byte. It
 * advances only while more bytes are needed, so reset must run after a verdict before the next
 * block is fed. The other functions keep no state.
 */
#include "protocols/xmodem_block.h"

#include <algorithm>

#include "common/crc.h"

namespace korvex {

uint8_t xmodem_checksum(std::span<const uint8_t> data) {
  unsigned sum = 0;
  for (uint8_t b : data) sum += b;
  return static_cast<uint8_t>(sum & 0xFF);
}

// data_ keeps its old bytes: all 128 are overwritten before a block can be good.
void XModemBlockParser::reset() {
  at_ = 0;
  number_ = 0;
  crc_high_ = 0;
  crc_ = false;
}

XModemBlockParser::State XModemBlockParser::feed(uint8_t b) {
  constexpr size_t kTrailer = 2 + xmodem::kDataSize;  // index of the first trailer byte
  if (at_ == 0) {
    number_ = b;
  } else if (at_ == 1) {
    // Block 5 needs 250 here. Returning before the increment leaves at_ at 1, which bad_complement
    // reads.
    if (b != static_cast<uint8_t>(255 - number_)) return State::kBad;
  } else if (at_ < kTrailer) {
    data_[at_ - 2] = b;
  } else if (at_ == kTrailer) {
    if (b == xmodem_checksum(data_)) return State::kGood;
    crc_high_ = b;
  } else {
    crc_ = true;
    uint16_t got = static_cast<uint16_t>((crc_high_ << 8) | b);
    return got == crc16_xmodem(data_) ? State::kGood : State::kBad;
  }
  ++at_;
  return State::kMore;
}

namespace {

std::string text_field(std::span<const uint8_t> data, size_t at, size_t max) {
  std::string s;
  for (size_t k = at; k < data.size() && s.size() < max; ++k) {
    if (data[k] == 0) break;
    s.push_back(static_cast<char>(data[k]));
  }
  return s;
}

}  // namespace

TelinkHeader parse_telink_header(std::span<const uint8_t> d) {
  TelinkHeader h;
  if (d.size() < xmodem::kDataSize) return h;
  // The unsigned casts keep a high byte of 0x80 or more from making the length negative; bytes 0,
  // 4, 0, 0 give 1024.
  h.length =
      static_cast<int64_t>(static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                           static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24);
  h.dos_time = static_cast<uint16_t>(d[4] | d[5] << 8);
  h.dos_date = static_cast<uint16_t>(d[6] | d[7] << 8);
  h.name = text_field(d, 8, 16);
  h.program = text_field(d, 25, 15);
  return h;
}

uint8_t modem7_checksum(std::string_view collected) {
  unsigned sum = xmodem::SUB;
  for (size_t k = 0; k < collected.size() && k < 13; ++k) sum += static_cast<uint8_t>(collected[k]);
  return static_cast<uint8_t>(sum & 0xFF);
}

std::string modem7_file_name(std::string_view c) {
  if (c.size() <= 8 || c.find('.') != std::string_view::npos) return std::string(c);
  std::string_view base = c.substr(0, 8);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string_view ext = c.substr(8);
  while (!ext.empty() && ext.back() == ' ') ext.remove_suffix(1);
  std::string name(base);
  if (!ext.empty()) name += "." + std::string(ext);
  return name;
}

int64_t dos_to_unix(uint16_t date, uint16_t time) {
  if (date == 0 || time == 0) return 0;
  int year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  int hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
  // Seconds are stored halved, so the field values 30 and 31 give 60 and 62 and are refused.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return 0;
  // Days from civil (Howard Hinnant's algorithm).
  int y = year - (month <= 2 ? 1 : 0);
  int era = y / 400;
  int yoe = y - era * 400;
  int mp = (month + 9) % 12;
  // Years are counted from March, which puts the leap day last. For 1 January 1980, y is 1979, yoe
  // 379, mp 10, doy 306 and doe 138732, giving 3652 days since 1970.
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace korvex
