// One event of the event file, as the engine keeps it and as the events map
// file stores it (29 little-endian bytes), with the window test and the time
// arithmetic of the schedule. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

// Kind codes of the event file.
enum EventKindCode : uint16_t {
  kEvPoll = 2,
  kEvHold = 3,
  kEvDynamic = 4,
  kEvMailFrom = 5,
  kEvMailFor = 6,
  kEvFilesFor = 7,
  kEvRepack = 8,
  kEvExit = 9,
  kEvDirect = 10,
  kEvDeny = 11,
  kEvExec = 12,
  kEvSet = 13,
  kEvNoFreq = 14,
  kEvFreq = 15,
  kEvSend = 16,
  kEvPost = 17,
  kEvFreeze = 18,
  kEvFilesFrom = 19,
  kEvPriority = 21,
  kEvDrop = 22,
  kEvMailOnly = 23,
  kEvBreak = 24,
  kEvUpdFreq = 25,
  kEvSendOnly = 26,
  kEvShare = 27,
  kEvLimitOut = 29,
  kEvLimitIn = 30,
  kEvRestoreOut = 31,
  kEvRestoreIn = 32,
  kEvKeyMacro = 33,
  kEvFlavour = 34,
  kEvAllFor = 37,
  kEvAllFrom = 38,
  kEvDelayFiles = 39,
};

// Flags byte of a record.
inline constexpr uint8_t kEventCritical = 1;
inline constexpr uint8_t kEventStart = 2;

inline constexpr uint16_t kEventMagic = 0x3F9D;
inline constexpr uint16_t kEndOfDay = 23 * 256 + 60;  // 0x173C
inline constexpr uint32_t kStartEventRan = 0xFFFFFFFF;
inline constexpr size_t kEventRecordSize = 29;

// Own bits of the flavour word (the low twelve are netmail attributes).
inline constexpr uint16_t kFlavourCrash = 0x0002;
inline constexpr uint16_t kFlavourHold = 0x0200;
inline constexpr uint16_t kFlavourFiles = 0x1000;
inline constexpr uint16_t kFlavourAll = 0x2000;
inline constexpr uint16_t kFlavourUndial = 0x4000;
inline constexpr uint16_t kFlavourImmediate = 0x8000;

struct EventRecord {
  uint16_t kind = 0;
  uint16_t start = 0;        // hour * 256 + minute; the period of a periodic event
  uint16_t end = kEndOfDay;  // hour * 256 + minute
  int16_t start_day = 0;     // 0 Sunday .. 6 Saturday; -1 periodic
  int16_t end_day = 6;
  uint16_t parameter = 0;     // flavour word or a number
  uint8_t flags = 0;          // kEventCritical, kEventStart
  uint16_t text_crc = 0;      // CRC-16/XMODEM of text, 0 without text
  uint32_t next_allowed = 0;  // local seconds; kStartEventRan for a Start event that ran
  uint16_t magic = kEventMagic;
  std::string text;

  bool periodic() const { return start_day < 0; }
};

// The 29 bytes of the map file (text and link fields written as zero).
[[nodiscard]] std::array<uint8_t, kEventRecordSize> encode_event_record(const EventRecord& e);
// The fields of 29 bytes (no text).
[[nodiscard]] EventRecord decode_event_record(std::span<const uint8_t, kEventRecordSize> bytes);
// The first 15 bytes: what identifies an event across readings of the file.
[[nodiscard]] bool same_event_key(const EventRecord& a, const EventRecord& b);

// CRC-16/XMODEM of a text; 0 for an empty text.
[[nodiscard]] uint16_t event_text_crc(std::string_view text);

// "Poll", "Exit", ... for action kinds; "" for the others.
[[nodiscard]] const char* event_kind_name(uint16_t kind);
// Action kinds: carried out by the engine once per window.
[[nodiscard]] bool is_action_kind(uint16_t kind);

// Day of week (0 Sunday) and minute of the day of local seconds.
[[nodiscard]] int local_weekday(int64_t local_seconds);
[[nodiscard]] int local_minute_of_day(int64_t local_seconds);
// hour * 256 + minute as minutes of the day (0x173C: 1440).
[[nodiscard]] int packed_minutes(uint16_t packed);

// The window test: the day lies in the day range (wrapping over the week)
// and the time in [start, end) (wrapping over midnight when end < start).
// Periodic events and start == end never hold.
[[nodiscard]] bool event_window_holds(const EventRecord& e, int64_t local_seconds);

// Local seconds of the next moment after now at which the clock shows the
// event's start time (today when still ahead, else tomorrow).
[[nodiscard]] int64_t next_start_moment(const EventRecord& e, int64_t local_now);

}  // namespace korvex
