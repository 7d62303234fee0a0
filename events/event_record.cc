/*
 * Packs an event into fixed byte offsets and back, and works out from local seconds whether its
 * window holds and when it next starts. Two events are compared through the encoder, so the byte
 * layout also decides what counts as the same event. The window test and the next start share the
 * helpers that turn seconds and packed hours into days and minutes. No function keeps state
 * between calls.
 */
#include "events/event_record.h"

#include "common/binary_io.h"
#include "common/crc.h"

namespace korvex {

std::array<uint8_t, kEventRecordSize> encode_event_record(const EventRecord& e) {
  std::array<uint8_t, kEventRecordSize> b{};
  put_le16(&b[0], e.kind);
  put_le16(&b[2], e.start);
  put_le16(&b[4], e.end);
  put_le16(&b[6], static_cast<uint16_t>(e.start_day));
  put_le16(&b[8], static_cast<uint16_t>(e.end_day));
  put_le16(&b[10], e.parameter);
  b[12] = e.flags;
  put_le16(&b[13], e.text_crc);
  put_le32(&b[15], e.next_allowed);
  // 19..22: the text pointer of the writer's memory, meaningless on disk.
  put_le16(&b[23], e.magic);
  // 25..28: the link, likewise.
  return b;
}

EventRecord decode_event_record(std::span<const uint8_t, kEventRecordSize> b) {
  EventRecord e;
  e.kind = get_le16(&b[0]);
  e.start = get_le16(&b[2]);
  e.end = get_le16(&b[4]);
  e.start_day = static_cast<int16_t>(get_le16(&b[6]));
  e.end_day = static_cast<int16_t>(get_le16(&b[8]));
  e.parameter = get_le16(&b[10]);
  e.flags = b[12];
  e.text_crc = get_le16(&b[13]);
  e.next_allowed = get_le32(&b[15]);
  e.magic = get_le16(&b[23]);
  return e;
}

bool same_event_key(const EventRecord& a, const EventRecord& b) {
  const auto x = encode_event_record(a);
  const auto y = encode_event_record(b);
  // Bytes 0 to 14 run from kind to text_crc. next_allowed begins at byte 15 and stays out, so an
  // event that has run still matches a fresh reading of it.
  for (size_t i = 0; i < 15; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

uint16_t event_text_crc(std::string_view text) {
  if (text.empty()) return 0;
  return crc16_xmodem(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

const char* event_kind_name(uint16_t kind) {
  switch (kind) {
    case kEvPoll:
      return "Poll";
    case kEvRepack:
      return "Repack";
    case kEvExit:
      return "Exit";
    case kEvExec:
      return "Exec";
    case kEvSet:
      return "Set";
    case kEvFreq:
      return "Freq";
    case kEvSend:
      return "Send";
    case kEvPost:
      return "Post";
    case kEvDrop:
      return "Drop";
    case kEvUpdFreq:
      return "UpdReq";
    case kEvKeyMacro:
      return "KeyMacro";
    case kEvFlavour:
      return "Flavor";
    default:
      return "";
  }
}

// A kind counts as an action when it has a name, so a new case in event_kind_name changes the
// answer here too.
bool is_action_kind(uint16_t kind) { return event_kind_name(kind)[0] != '\0'; }

int local_weekday(int64_t t) {
  int64_t days = t / 86400;
  // Division rounds toward zero, so moments before 1970 need one day less: t = -1 gives day -1 and
  // then weekday 3, a Wednesday.
  if (t % 86400 < 0) --days;
  // 1 January 1970 was a Thursday.
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

int local_minute_of_day(int64_t t) {
  int64_t s = t % 86400;
  if (s < 0) s += 86400;
  return static_cast<int>(s / 60);
}

int packed_minutes(uint16_t packed) { return (packed >> 8) * 60 + (packed & 0xFF); }

bool event_window_holds(const EventRecord& e, int64_t now) {
  if (e.periodic()) return false;
  const int day = local_weekday(now);
  // A range such as 5 to 1 wraps over Saturday: days 5, 6, 0 and 1 pass.
  const bool day_ok = e.start_day <= e.end_day ? (day >= e.start_day && day <= e.end_day)
                                               : (day >= e.start_day || day <= e.end_day);
  if (!day_ok) return false;
  const int t = local_minute_of_day(now);
  const int start = packed_minutes(e.start);
  const int end = packed_minutes(e.end);
  if (start < end) return t >= start && t < end;
  if (end < start) return t >= start || t < end;
  return false;
}

int64_t next_start_moment(const EventRecord& e, int64_t now) {
  int64_t midnight = now - (now % 86400 + 86400) % 86400;
  int64_t at = midnight + int64_t{packed_minutes(e.start)} * 60;
  // A start equal to now counts as past and moves to tomorrow.
  if (at <= now) at += 86400;
  return at;
}

}  // namespace korvex
