/*
 * Reads the control lines of a message into a MessageKludges, puts the addresses they give into a
 * header, and formats the Via line. parse_kludges walks the text once and leaves the number fields
 * to scan_numbers; its result is what apply_address_kludges works from, without seeing the text
 * again. No state is kept between calls.
 */
#include "netmail/message_kludges.h"

#include <cstdio>

#include "common/clock.h"
#include "common/text.h"

namespace korvex {
namespace {

// Reads up to `count` signed numbers separated by the characters in seps;
// returns how many were read.
int scan_numbers(std::string_view s, const char* seps, int count, int16_t* out) {
  // The character seps[n - 1] must follow number n when another is wanted, so seps holds count - 1
  // characters. With ":/ :/" the text "2:5020/77 2:5020/9" gives 2, 5020, 77, 2, 5020, 9 and the
  // result 6.
  size_t i = 0;
  int n = 0;
  while (n < count) {
    while (i < s.size() && s[i] == ' ') ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') break;
    long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i++] - '0');
      // Holding v at 99999 keeps a long run of digits from overflowing it, while the digits are
      // still consumed.
      if (v > 99999) v = 99999;
    }
    out[n++] = static_cast<int16_t>(neg ? -v : v);
    if (n == count) break;
    if (i >= s.size() || seps[n - 1] == '\0') break;
    // A blank is checked but not stepped over here, since the skip at the top of the loop takes it
    // and any further ones.
    if (seps[n - 1] == ' ') {
      if (s[i] != ' ') break;
    } else if (s[i] != seps[n - 1]) {
      break;
    } else {
      ++i;
    }
  }
  return n;
}

}  // namespace

MessageKludges parse_kludges(std::string_view text) {
  MessageKludges k;
  bool msgid_seen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\r', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
    if (line.empty() || line.front() != '\x01') continue;
    line.remove_prefix(1);
    if (line.substr(0, 5) == "INTL ") {
      int16_t v[6];
      // A line counts only with all six numbers. A point in it, as in "2:5020/77.1 2:5020/9",
      // stops the scan at 3, because '.' is not the blank expected there.
      if (scan_numbers(line.substr(5), ":/ :/", 6, v) == 6) {
        k.intl = true;
        k.intl_dest = {v[0], v[1], v[2], 0};
        k.intl_orig = {v[3], v[4], v[5], 0};
      }
    } else if (line.substr(0, 5) == "FMPT ") {
      int16_t v;
      if (scan_numbers(line.substr(5), "", 1, &v) == 1) {
        k.fmpt = true;
        k.orig_point = v;
      }
    } else if (line.substr(0, 5) == "TOPT ") {
      int16_t v;
      if (scan_numbers(line.substr(5), "", 1, &v) == 1) {
        k.topt = true;
        k.dest_point = v;
      }
    } else if (line.substr(0, 6) == "MSGID:" && !msgid_seen) {
      msgid_seen = true;
      std::string_view addr = trim_left(line.substr(6)).substr(0, 70);
      const size_t colon = addr.find(':');
      const size_t blank = addr.find(' ');
      // The colon must come before the first blank: "2:5020/9 1" gives zone 2, while a colon found
      // only after the blank belongs to the serial part.
      if (colon != std::string_view::npos && (blank == std::string_view::npos || colon < blank)) {
        int16_t zone;
        if (scan_numbers(addr.substr(0, colon), "", 1, &zone) == 1 && zone > 0) {
          k.msgid_zone = zone;
        }
      }
    } else if (line.substr(0, 5) == "FLAGS") {
      std::string_view rest = line.substr(5);
      std::string_view word;
      while (!(word = next_word(rest, &rest)).empty()) {
        if (iequals(word, "TFS"))
          k.flags |= kFlagTfs;
        else if (iequals(word, "KFS"))
          k.flags |= kFlagKfs;
        else if (iequals(word, "HUB"))
          k.flags |= kFlagHub;
        else if (iequals(word, "LOK"))
          k.flags |= kFlagLok;
        else if (iequals(word, "DIR"))
          k.flags |= kFlagDir;
        else if (iequals(word, "IMM"))
          k.flags |= kFlagImm;
      }
    }
  }
  // TFS wins over KFS.
  if (k.flags & kFlagTfs) k.flags &= static_cast<uint16_t>(~kFlagKfs);
  return k;
}

std::string via_line(std::string_view address, int64_t local_seconds, int32_t utc_offset,
                     int version) {
  const CivilTime t = civil_time(local_seconds);
  char buf[160];
  // The precision is needed because a string_view need not end in a null. The offset is cut to
  // whole hours, so 19800 seconds prints as +5.
  std::snprintf(buf, sizeof buf, "\x01Via %.*s @%04d%02d%02d.%02d%02d%02d.UTC%+ld Korvex %d.NT\r",
                static_cast<int>(address.size()), address.data(), t.year, t.month, t.day, t.hour,
                t.minute, t.second, static_cast<long>(utc_offset / 3600), version);
  return buf;
}

void apply_address_kludges(MessageHeader* h, const MessageKludges& k, int16_t main_zone) {
  // Zones and points start afresh, while net and node keep the header's values unless INTL
  // replaces them. With main_zone 2, no INTL and an MSGID zone of 1, both zones become 1.
  h->orig_zone = h->dest_zone = main_zone;
  h->orig_point = h->dest_point = 0;
  if (k.intl) {
    h->dest_zone = k.intl_dest.zone;
    h->dest_net = k.intl_dest.net;
    h->dest_node = k.intl_dest.node;
    h->orig_zone = k.intl_orig.zone;
    h->orig_net = k.intl_orig.net;
    h->orig_node = k.intl_orig.node;
  } else if (k.msgid_zone > 0) {
    h->orig_zone = h->dest_zone = k.msgid_zone;
  }
  if (k.fmpt) h->orig_point = k.orig_point;
  if (k.topt) h->dest_point = k.dest_point;
}

}  // namespace korvex
