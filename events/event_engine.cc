/*
 * Reads event rules from text into events_ and the route and share lists, then runs or answers
 * them by local time. A line goes from read_text through parse_line to parse_times or parse_route.
 * Records of action kinds are run by run_events, one a call, and next_allowed keeps an event from
 * running again before its next start; tests such as event_holds look up records by kind, window
 * and node. load_map must come after a load, since it copies saved next_allowed values onto the
 * events already there. previous_run_ holds the moment of an earlier pass and lets critical events
 * catch up.
 */
#include "events/event_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/config_line.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr int kMaxIncludeNesting = 10;
constexpr size_t kEventLineMax = 255;

struct KindWord {
  const char* word;
  uint16_t kind;
};

constexpr KindWord kKinds[] = {
    {"POLL", kEvPoll},
    {"HOLD", kEvHold},
    {"DYNAMIC", kEvDynamic},
    {"MAIL-FROM", kEvMailFrom},
    {"MAIL-FOR", kEvMailFor},
    {"MAIL", kEvMailFor},
    {"FILES-FOR", kEvFilesFor},
    {"FILES", kEvFilesFor},
    {"REPACK", kEvRepack},
    {"EXIT", kEvExit},
    {"DIRECT", kEvDirect},
    {"DENY", kEvDeny},
    {"EXEC", kEvExec},
    {"SET", kEvSet},
    {"NOFREQ", kEvNoFreq},
    {"NOFRQ", kEvNoFreq},
    {"NOREQ", kEvNoFreq},
    {"FREQ", kEvFreq},
    {"REQ", kEvFreq},
    {"SEND", kEvSend},
    {"POST", kEvPost},
    {"FREEZE", kEvFreeze},
    {"FILES-FROM", kEvFilesFrom},
    {"PRIOR", kEvPriority},
    {"PRIORITY", kEvPriority},
    {"DROP", kEvDrop},
    {"MAILONLY", kEvMailOnly},
    {"BREAK", kEvBreak},
    {"UPDFREQ", kEvUpdFreq},
    {"UPDREQ", kEvUpdFreq},
    {"SENDONLY", kEvSendOnly},
    {"SHARE", kEvShare},
    {"LIMITOUT", kEvLimitOut},
    {"LIMITIN", kEvLimitIn},
    {"RESTOREOUT", kEvRestoreOut},
    {"RESTOREIN", kEvRestoreIn},
    {"KEYMACRO", kEvKeyMacro},
    {"FLAVOR", kEvFlavour},
    {"FLAVOUR", kEvFlavour},
    {"ALL-FOR", kEvAllFor},
    {"ALL-FROM", kEvAllFrom},
    {"DELAYFILES", kEvDelayFiles},
};

bool kind_in(uint16_t kind, std::initializer_list<uint16_t> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Kinds whose text is a node condition list.
bool has_condition_text(uint16_t k) {
  return kind_in(k, {kEvPoll, kEvHold, kEvDynamic, kEvRepack, kEvDirect, kEvDeny, kEvNoFreq,
                     kEvFreeze, kEvPriority, kEvDrop, kEvMailOnly, kEvBreak, kEvSendOnly,
                     kEvLimitOut, kEvLimitIn, kEvRestoreOut, kEvRestoreIn, kEvFlavour});
}

// Kinds that need a time part (unless Start).
bool needs_time(uint16_t k) {
  return kind_in(k, {kEvPoll, kEvRepack, kEvExit, kEvExec, kEvSet, kEvFreq, kEvSend, kEvPost,
                     kEvDrop, kEvBreak, kEvUpdFreq, kEvKeyMacro, kEvFlavour});
}

// Kinds whose next-allowed time the map keeps.
bool kept_in_map(uint16_t k) {
  return kind_in(k, {kEvPoll, kEvRepack, kEvExit, kEvExec, kEvFreq, kEvSend, kEvPost, kEvDrop,
                     kEvUpdFreq, kEvKeyMacro, kEvFlavour});
}

// Judges a word by its characters only: "10:00-12:00" passes, "1:2/3" fails at the slash, a bare
// number for want of a colon. parse_times checks the ranges later.
bool is_time_spec(std::string_view w) {
  if (w.find(':') == std::string_view::npos) return false;
  for (char c : w) {
    if (!(c >= '0' && c <= '9') && std::string_view(" Pp.,:-").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// Splits a last time-spec word off rest; the word goes to *times.
void split_time_word(std::string_view* rest, std::string_view* times) {
  std::string_view r = trim(*rest);
  const size_t sp = r.find_last_of(' ');
  std::string_view last = sp == std::string_view::npos ? r : r.substr(sp + 1);
  // *times is left alone when the last word is no time spec. One word is taken, so several times
  // must be joined with commas.
  if (!is_time_spec(last)) {
    *rest = r;
    return;
  }
  *times = last;
  *rest = sp == std::string_view::npos ? std::string_view() : trim(r.substr(0, sp));
}

// Takes digits alone, no sign or blank. The limit of five characters keeps v at 99999 or less, so
// it cannot overflow before the test against max, and *out is written only on success.
bool parse_number(std::string_view s, int max, int* out) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// "hh:mm" (end_of_day: "24:00" too), optionally "d." in front.
bool parse_clock(std::string_view s, bool end_of_day, int* day, int* hour, int* minute) {
  *day = -1;
  const size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    if (!parse_number(s.substr(0, dot), 7, day)) return false;
    if (*day == 7) *day = 0;
    s = s.substr(dot + 1);
  }
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  if (!parse_number(s.substr(0, colon), 24, hour)) return false;
  if (!parse_number(s.substr(colon + 1), 59, minute)) return false;
  // Hour 24 passes the range test above but stands only as "24:00" at the end of a range; "24:30"
  // and a start of "24:00" are refused.
  if (*hour == 24 && !(end_of_day && *minute == 0)) return false;
  return true;
}

// The hour goes in the high byte, the minute in the low one: 10:30 becomes 10 * 256 + 30 = 2590.
// Minutes cannot simply be added to this form, so shift goes through packed_minutes.
uint16_t pack(int hour, int minute) {
  if (hour == 24 && minute == 0) return kEndOfDay;
  return static_cast<uint16_t>(hour * 256 + minute);
}

// Adds the relative base to a packed time.
uint16_t shift(uint16_t packed, int base_minutes) {
  // Wraps past midnight and drops the day: 23:30 with a base of 60 gives 1470 minutes, that is
  // 24:30, and so 0:30.
  int total = packed_minutes(packed) + base_minutes;
  int hour = total / 60;
  const int minute = total % 60;
  while (hour >= 24) hour -= 24;
  return static_cast<uint16_t>(hour * 256 + minute);
}

std::string format_local(const char* format, int64_t local) {
  const CivilTime c = civil_time(local);
  char buf[64];
  std::snprintf(buf, sizeof buf, format, c.day, c.month, c.hour, c.minute, c.second);
  return buf;
}

// A language message that takes one text (the loader checked its arguments).
std::string message_with(int number, const char* text) {
  char buffer[400];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buffer, sizeof buffer, message(number), text);
#pragma GCC diagnostic pop
  return buffer;
}

char day_char(int16_t day) { return day < 0 ? 'P' : static_cast<char>('0' + (day % 10)); }

}  // namespace

bool EventHooks::read_file(const std::string& path, std::string* text) {
  return korvex::read_file(path, text).ok();
}

const OwnAddresses& EventHooks::own_addresses() {
  static const OwnAddresses own;
  return own;
}

int64_t event_local_time(int64_t utc_seconds) { return local_seconds(utc_seconds); }

// State of one load, passed by reference through the nested read_text calls, so that defines and
// the error count are common to the main file and its includes.
struct EventEngine::Reading {
  int depth = 0;
  std::vector<std::pair<std::string, std::string>> defines;  // longest name first
  int errors = 0;
  std::string base_dir;
  int relative_base = 0;  // minutes of the day when the file was read
};

// The engine's clock, already turned to local time by the hook. next_allowed and previous_run_ are
// on the same scale and can be compared with it directly.
int64_t EventEngine::now() { return hooks_.local_time(clock_.now_seconds()); }

int64_t EventHooks::local_time(int64_t utc_seconds) { return event_local_time(utc_seconds); }

int EventEngine::load_events(const std::string& path) {
  std::string text;
  // The time is taken before the text is read, so a change made during the read can still show up
  // in file_changed. A file that cannot be read leaves the lists empty and counts as no error.
  file_mtime_ = file_mtime(path);
  events_.clear();
  mail_routes_.clear();
  file_routes_.clear();
  shares_.clear();
  if (!hooks_.read_file(path, &text)) return 0;
  Reading r;
  r.base_dir = path_dir(path);
  r.relative_base = local_minute_of_day(now());
  read_text(r, text, path);
  return r.errors;
}

int EventEngine::load_events_text(std::string_view text, const std::string& name) {
  events_.clear();
  mail_routes_.clear();
  file_routes_.clear();
  shares_.clear();
  Reading r;
  r.base_dir = path_dir(name);
  r.relative_base = local_minute_of_day(now());
  read_text(r, text, name);
  return r.errors;
}

bool EventEngine::file_changed(const std::string& path) const {
  // A file that stays missing is not read again at every check.
  const int64_t t = file_mtime(path);
  return t != file_mtime_;
}

// Calls itself for includes. A bad line is reported and counted in r.errors, and reading goes on,
// so the good lines still take effect.
void EventEngine::read_text(Reading& r, std::string_view text, const std::string& name) {
  ConfigLineReader reader(text);
  reader.set_line_max(kEventLineMax);
  std::string raw;
  while (reader.next(&raw)) {
    const int n = reader.line_number();
    std::string_view line;
    if (!hooks_.line_applies(raw, &line)) continue;
    line = trim(line);
    if (line.empty()) continue;
    if (istarts_with(line, "Define ")) {
      std::string_view value;
      const std::string key = oem_upper(next_word(trim(line.substr(7)), &value));
      r.defines.emplace_back(key, std::string(trim(value)));
      // The longest name must come first: with AB and ABC defined, replacing AB first would break
      // up each ABC. The stable sort leaves names of equal length in the order they were defined.
      std::stable_sort(r.defines.begin(), r.defines.end(), [](const auto& a, const auto& b) {
        return a.first.size() > b.first.size();
      });
      continue;
    }
    std::string expanded(line);
    for (const auto& [key, value] : r.defines) {
      if (key.empty()) continue;
      size_t pos = 0;
      while ((pos = ifind(expanded, key, pos)) != std::string::npos) {
        expanded.replace(pos, key.size(), value);
        // Going on behind the inserted value keeps a define whose value contains its own name from
        // expanding without end. A name later in the list can still match inside that value.
        pos += value.size();
      }
    }
    line = expanded;
    if (istarts_with(line, "Include ")) {
      std::string file = path_from_config(trim(line.substr(8)));
      // base_dir belongs to the outermost file, so a relative include inside an included file
      // starts from there too.
      if (!path_is_absolute(file)) file = path_join(r.base_dir, file);
      if (r.depth >= kMaxIncludeNesting) {
        hooks_.report(message_with(kMsgEventIncludeTooDeep, file.c_str()));
        continue;
      }
      std::string inner;
      if (!hooks_.read_file(file, &inner)) {
        ++r.errors;
        hooks_.report_error_line(name, n);
        continue;
      }
      ++r.depth;
      read_text(r, inner, file);
      --r.depth;
      continue;
    }
    if (!parse_line(r, line)) {
      ++r.errors;
      hooks_.report_error_line(name, n);
    }
  }
}

// Turns one expanded line into records; false makes read_text count and report the line. The
// prefixes are looked for in the order Critical, Start, Relative, so "Start Critical ..." takes
// Critical as the keyword and fails.
bool EventEngine::parse_line(Reading& r, std::string_view line) {
  uint8_t flags = 0;
  bool relative = false;
  if (istarts_with(line, "Critical ")) {
    flags |= kEventCritical;
    line = trim_left(line.substr(9));
  }
  if (istarts_with(line, "Start ")) {
    flags |= kEventStart;
    line = trim_left(line.substr(6));
  }
  if (istarts_with(line, "Relative ")) {
    relative = true;
    line = trim_left(line.substr(9));
  }
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  const std::string_view keyword = line.substr(0, sp);
  std::string_view rest = trim(line.substr(sp + 1));
  uint16_t kind = 0;
  for (const KindWord& k : kKinds) {
    if (iequals(keyword, k.word)) {
      kind = k.kind;
      break;
    }
  }
  if (kind == 0) return false;
  // True here means skipped without an error: a slave task keeps no records of these kinds.
  if (hooks_.slave_task() && kind_in(kind, {kEvDirect, kEvDynamic, kEvDeny})) return true;

  switch (kind) {
    case kEvMailFrom:
      return parse_route(kind, true, rest);
    case kEvMailFor:
      return parse_route(kind, false, rest);
    case kEvFilesFor:
      return parse_route(kind, false, rest);
    case kEvFilesFrom:
      return parse_route(kind, true, rest);
    case kEvShare:
      return parse_route(kind, false, rest);
    case kEvAllFor:
      return parse_route(kind, false, rest);
    case kEvAllFrom:
      return parse_route(kind, true, rest);
    default:
      break;
  }

  EventRecord base;
  base.kind = kind;
  base.flags = flags;
  std::string_view times;
  if (kind == kEvExit) {
    times = rest;
    rest = {};
  } else if (kind_in(kind, {kEvPoll, kEvExec, kEvSet, kEvFreq, kEvSend, kEvPost, kEvUpdFreq,
                            kEvRestoreOut, kEvRestoreIn, kEvKeyMacro, kEvFlavour})) {
    // A leading "(...)" holds options. It ends at a parenthesis followed by a blank or at the end
    // of the text; if neither is found, the text stays whole, parenthesis included.
    if (!rest.empty() && rest.front() == '(') {
      const size_t close = rest.find(") ");
      std::string options;
      if (close != std::string_view::npos) {
        options = oem_upper(rest.substr(1, close - 1));
        rest = trim(rest.substr(close + 2));
      } else if (rest.back() == ')') {
        options = oem_upper(rest.substr(1, rest.size() - 2));
        rest = {};
      }
      if (!kind_in(kind, {kEvExec, kEvSet, kEvKeyMacro})) {
        uint16_t& f = base.parameter;
        // Options are found as substrings, so they need no separators. NORM clears the top four
        // bits set by the four tests above it, wherever it stands in the text; the tests below may
        // set bits again.
        if (options.find("DIR") != std::string::npos) f |= kFlavourFiles;
        if (options.find("CRASH") != std::string::npos) f |= kFlavourCrash;
        if (options.find("HOLD") != std::string::npos) f |= kFlavourHold;
        if (options.find("IMM") != std::string::npos) f |= kFlavourImmediate;
        if (options.find("NORM") != std::string::npos) f &= 0x0FFF;
        if (options.find("FILE") != std::string::npos) f |= kFlavourFiles;
        if (options.find("ALL") != std::string::npos) f |= kFlavourAll;
        if (options.find("UNDIAL") != std::string::npos) f |= kFlavourUndial;
      }
    }
    split_time_word(&rest, &times);
  } else {
    // Node-list kinds; a limit needs its minutes and something after them.
    if ((kind == kEvLimitOut || kind == kEvLimitIn) && rest.find(' ') == std::string_view::npos)
      return false;
    split_time_word(&rest, &times);
    // A limit has its minutes as the first word: "30 1:2/3" gives parameter 30 and text "1:2/3".
    // The other kinds may carry a number in parentheses in front.
    if (kind == kEvLimitOut || kind == kEvLimitIn) {
      std::string_view after;
      const std::string_view minutes = next_word(rest, &after);
      int value = 0;
      if (minutes.empty() || !parse_number(minutes, 65535, &value)) return false;
      base.parameter = static_cast<uint16_t>(value);
      rest = trim(after);
    } else if (!rest.empty() && rest.front() == '(') {
      const size_t close = rest.find(')');
      int value = 0;
      if (close == std::string_view::npos ||
          !parse_number(trim(rest.substr(1, close - 1)), 65535, &value))
        return false;
      base.parameter = static_cast<uint16_t>(value);
      rest = trim(rest.substr(close + 1));
    }
    // matches takes an empty node list as every node for these four kinds, so only they may leave
    // it out.
    if (rest.empty() && !kind_in(kind, {kEvRepack, kEvBreak, kEvLimitOut, kEvLimitIn}))
      return false;
  }
  base.text = std::string(trim(rest));
  if (has_condition_text(kind) && !hooks_.condition_valid(base.text)) {
    hooks_.report(message_with(kMsgInvalidEventCondition, base.text.c_str()));
    return false;
  }
  // run_events computes this again before it runs the event and treats a difference as damage, so
  // text must not change after this point.
  base.text_crc = event_text_crc(base.text);
  return parse_times(r, base, times, relative, !needs_time(kind));
}

bool EventEngine::parse_times(Reading& r, EventRecord base, std::string_view times, bool relative,
                              bool allow_empty) {
  // Records are collected here and join events_ only after the last token has parsed, so one bad
  // time drops the whole line and not half of it.
  std::vector<EventRecord> made;
  const bool start = (base.flags & kEventStart) != 0;
  times = trim(times);
  if (times.empty() && !start && !allow_empty) return false;
  if (times.empty() || start) made.push_back(base);
  bool number_seen = false;
  size_t i = 0;
  while (i < times.size()) {
    while (i < times.size() && (times[i] == ',' || times[i] == ' ')) ++i;
    if (i >= times.size()) break;
    size_t j = i;
    while (j < times.size() && times[j] != ',' && times[j] != ' ') ++j;
    const std::string_view token = times.substr(i, j - i);
    i = j;
    EventRecord e = base;
    if (token.find(':') == std::string_view::npos) {
      int value = 0;
      if (!parse_number(token, 65535, &value)) return false;
      // A number sets the parameter for the times after it: in "Exit 3 10:00 5 12:00" the 10:00
      // record gets 3 and the 12:00 record 5.
      base.parameter = static_cast<uint16_t>(value);
      // An exit's errorlevel may follow its time as well.
      if (base.kind == kEvExit && !number_seen) {
        // With "Exit 10:00 5" the record was made with parameter 0 and gets 5 now. Only the first
        // number of the line reaches back.
        for (EventRecord& m : made) {
          if (m.parameter == 0) m.parameter = base.parameter;
        }
      }
      number_seen = true;
      continue;
    }
    int d1 = -1, h1 = 0, m1 = 0;
    if (token[0] == 'P' || token[0] == 'p') {
      // A period is written like "P.0:30": two characters are skipped and the rest is a length in
      // hours and minutes, not a clock time. A day in it is refused.
      if (token.size() < 3 || !parse_clock(token.substr(2), false, &d1, &h1, &m1) || d1 >= 0)
        return false;
      // With a period of zero run_events would set next_allowed to the current moment, and
      // run_events_until_idle would run the event again and again.
      if (h1 == 0 && m1 == 0) return false;
      e.start = pack(h1, m1);
      e.start_day = e.end_day = -1;
      e.end = h1 == 23 ? pack(23, 59) : pack(h1 + 1, m1);
    } else if (const size_t dash = token.find('-'); dash != std::string_view::npos) {
      // One dot means a day on one side only, such as "1.8:00-9:00", which is refused; a range
      // names both days or none.
      const size_t dots = static_cast<size_t>(std::count(token.begin(), token.end(), '.'));
      if (dots == 1) return false;
      int d2 = -1, h2 = 0, m2 = 0;
      if (!parse_clock(token.substr(0, dash), false, &d1, &h1, &m1) ||
          !parse_clock(token.substr(dash + 1), true, &d2, &h2, &m2))
        return false;
      e.start = pack(h1, m1);
      e.end = pack(h2, m2);
      if (d1 >= 0) {
        e.start_day = static_cast<int16_t>(d1);
        e.end_day = static_cast<int16_t>(d2);
      }
      if (relative) e.end = shift(e.end, r.relative_base);
    } else {
      if (!parse_clock(token, false, &d1, &h1, &m1)) return false;
      e.start = pack(h1, m1);
      if (d1 >= 0) {
        e.start_day = e.end_day = static_cast<int16_t>(d1);
        // A single time opens a window of one hour. With a day it stops at midnight, so "1.23:30"
        // ends at 23:59; without one, below, 23:30 ends at 0:30.
        e.end = h1 == 23 ? pack(23, 59) : pack(h1 + 1, m1);
      } else {
        e.end = h1 == 23 ? pack(0, m1) : pack(h1 + 1, m1);
        if (relative) e.end = shift(e.end, r.relative_base);
      }
    }
    if (relative) e.start = shift(e.start, r.relative_base);
    if (d1 >= 0 && relative && e.start_day >= 0 && token.find('-') == std::string_view::npos) {
      e.end = (e.start >> 8) == 23 ? pack(23, 59) : pack((e.start >> 8) + 1, e.start & 0xFF);
    }
    made.push_back(e);
  }
  for (EventRecord& e : made) {
    e.magic = kEventMagic;
    // Zero lies before any current time, so a newly read event may run as soon as its window
    // allows, unless load_map restores a later moment.
    e.next_allowed = 0;
    events_.push_back(std::move(e));
  }
  return true;
}

// Takes out the window first, as the word around the first '-', then the last word as target and
// the rest as nodes. "1:2/3 8:00-9:00 Hub" gives the window "8:00-9:00", the nodes "1:2/3" and the
// hub target. Without a dash the route is open all day.
bool EventEngine::parse_route(uint16_t kind, bool origin, std::string_view rest) {
  RouteEntry entry;
  entry.origin = origin;
  std::string text(trim(rest));
  entry.window = "0:00-24:00";
  if (const size_t dash = text.find('-'); dash != std::string::npos) {
    size_t from = text.rfind(' ', dash);
    from = from == std::string::npos ? 0 : from + 1;
    size_t to = text.find(' ', dash);
    if (to == std::string::npos) to = text.size();
    entry.window = text.substr(from, to - from);
    text.erase(from, to - from);
  }
  std::string_view body = trim(text);
  if (body.find(" | ") != std::string_view::npos) return false;
  const size_t sp = body.find_last_of(' ');
  if (sp == std::string_view::npos) return false;  // no node list
  const std::string_view target = body.substr(sp + 1);
  entry.nodes = std::string(trim(body.substr(0, sp)));
  if (entry.nodes.empty()) return false;
  const OwnAddresses& own = hooks_.own_addresses();
  if (istarts_with(target, "Hub")) {
    entry.target = {kRouteHub, kRouteHub, kRouteHub, kRouteHub};
  } else if (istarts_with(target, "Host")) {
    entry.target = {kRouteHost, kRouteHost, kRouteHost, kRouteHost};
  } else if (istarts_with(target, "Boss")) {
    entry.target = {kRouteBoss, kRouteBoss, kRouteBoss, kRouteBoss};
  } else {
    for (char c : target) {
      if (!(c >= '0' && c <= '9') && std::string_view(":/.%").find(c) == std::string_view::npos)
        return false;
    }
    if (target.find(':') != std::string_view::npos && target.find('/') == std::string_view::npos)
      return false;
    Address a;
    if (parse_address(own, target, &a) != 0) return false;
    if (a.zone == -1 || a.net == -1 || a.node == -1 || a.point == -1) return false;
    if (is_own_address(own, a)) return false;
    entry.target = a;
  }
  if (!hooks_.condition_valid(entry.nodes)) return false;
  switch (kind) {
    case kEvMailFrom:
    case kEvMailFor:
      mail_routes_.push_back(entry);
      break;
    case kEvFilesFor:
    case kEvFilesFrom:
      file_routes_.push_back(entry);
      break;
    case kEvAllFor:
    case kEvAllFrom:
      mail_routes_.push_back(entry);
      file_routes_.push_back(entry);
      break;
    case kEvShare:
      shares_.push_back(entry);
      break;
    default:
      return false;
  }
  return true;
}

// ---------------------------------------------------------------- the map

void EventEngine::load_map(const std::string& path) {
  map_path_ = path;
  hooks_.report(message(kMsgReadingEventsMap));
  std::string bytes;
  if (!korvex::read_file(path, &bytes).ok()) return;
  if (bytes.size() % kEventRecordSize != 0) {
    hooks_.log("Events map " + path + " is damaged, it is written anew");
    return;
  }
  // All records are decoded before the first is applied, so a damaged map changes no event.
  std::vector<EventRecord> saved;
  for (size_t off = 0; off < bytes.size(); off += kEventRecordSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + off);
    EventRecord rec =
        decode_event_record(std::span<const uint8_t, kEventRecordSize>(p, kEventRecordSize));
    if (rec.magic != kEventMagic) {
      hooks_.log("Events map " + path + " is damaged, it is written anew");
      return;
    }
    saved.push_back(rec);
  }
  // While no earlier pass is known, the time the map was last written serves as the run before,
  // from which missed_while_down measures.
  if (previous_run_ == 0) {
    const int64_t t = file_mtime(path);
    if (t > 0) previous_run_ = hooks_.local_time(t);
  }
  for (const EventRecord& rec : saved) {
    // Only kinds in kept_in_map get their time back. A Set event, for one, starts from zero and
    // can run again after a restart.
    if ((rec.flags & kEventStart) != 0 || !kept_in_map(rec.kind)) continue;
    for (EventRecord& e : events_) {
      if (same_event_key(e, rec)) {
        e.next_allowed = rec.next_allowed;
        break;
      }
    }
  }
}

// Writes all events but the Start ones, whatever their kind; load_map decides which of the times
// it uses.
bool EventEngine::save_events_map(const std::string& path) const {
  std::string bytes;
  for (const EventRecord& e : events_) {
    if (e.flags & kEventStart) continue;
    const auto b = encode_event_record(e);
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (!write_file(path, bytes).ok()) return false;
  (void)set_owner_only(path);
  return true;
}

std::vector<std::string> EventEngine::map_listing() const {
  std::vector<std::string> lines;
  const int64_t t = hooks_.local_time(clock_.now_seconds());
  char head[96];
  const CivilTime c = civil_time(t);
  std::snprintf(head, sizeof head, "Events map, created %8lX (%02d/%02d %02d:%02d:%02d)",
                static_cast<unsigned long>(static_cast<uint32_t>(t)), c.day, c.month, c.hour,
                c.minute, c.second);
  lines.emplace_back(head);
  for (const EventRecord& e : events_) {
    if (e.magic != kEventMagic) {
      lines.emplace_back("Structure is corrupted");
      break;
    }
    if (!is_action_kind(e.kind)) continue;
    char line[400];
    if (e.next_allowed == kStartEventRan) {
      std::snprintf(line, sizeof line, "-- Start                  %02x                 %-7.7s %s",
                    e.flags, event_kind_name(e.kind), e.text.c_str());
    } else {
      const std::string when = format_local("(%02d/%02d %02d:%02d:%02d)", e.next_allowed);
      std::snprintf(line, sizeof line, "%8lX %s %02x %c.%02d:%02d-%c.%02d:%02d %-7.7s %s",
                    static_cast<unsigned long>(e.next_allowed), when.c_str(), e.flags,
                    day_char(e.start_day), e.start >> 8, e.start & 0xFF, day_char(e.end_day),
                    e.end >> 8, e.end & 0xFF, event_kind_name(e.kind), e.text.c_str());
    }
    lines.emplace_back(line);
  }
  return lines;
}

// ---------------------------------------------------------------- the engine

bool EventEngine::missed_while_down(const EventRecord& e, int64_t now) {
  const int day = local_weekday(now);
  // A day range may wrap: from 5 to 1 holds on 5, 6, 0 and 1. The day tested is that of now.
  const bool day_ok = e.start_day <= e.end_day ? (day >= e.start_day && day <= e.end_day)
                                               : (day >= e.start_day || day <= e.end_day);
  if (!day_ok || previous_run_ <= 0 || previous_run_ > now) return false;
  const int prev = local_minute_of_day(previous_run_);
  int cur = local_minute_of_day(now);
  if (cur < prev || now - previous_run_ >= 86400) cur += 1440;
  auto between = [&](int x) {
    if (x < prev) x += 1440;
    return x <= cur;
  };
  return between(packed_minutes(e.start)) && between(packed_minutes(e.end));
}

int EventEngine::corruption(const EventRecord& e) {
  hooks_.log(message(kMsgEventsCorrupted));
  char line[400];
  if (e.magic != kEventMagic) {
    std::snprintf(line, sizeof line, "Magic field corrupted 0x%x", e.magic);
    hooks_.log(line);
  }
  std::snprintf(line, sizeof line, "%8lX %02x %c.%02d:%02d-%c.%02d:%02d %-7.7s <%s> %x",
                static_cast<unsigned long>(e.next_allowed), e.flags, day_char(e.start_day),
                e.start >> 8, e.start & 0xFF, day_char(e.end_day), e.end >> 8, e.end & 0xFF,
                event_kind_name(e.kind), e.text.c_str(), e.text_crc);
  hooks_.log(line);
  for (const std::string& l : map_listing()) hooks_.log(l);
  hooks_.set_exit_code(1);
  return kEventsExited;
}

// Runs at most one event, the first due one in the order of events_, and returns its kind, so the
// caller repeats the call until it gets kEventsNothing. Start mode takes Start events alone and
// does not look at their windows; normal mode leaves them out.
int EventEngine::run_events(bool start_mode) {
  const int64_t t = now();
  for (EventRecord& e : events_) {
    if (e.magic != kEventMagic) return corruption(e);
    if (!is_action_kind(e.kind)) continue;
    if (e.kind == kEvDrop && hooks_.slave_task()) continue;
    if (int64_t{e.next_allowed} > t) continue;
    const bool is_start = (e.flags & kEventStart) != 0;
    if (start_mode) {
      if (!is_start) continue;
    } else {
      if (is_start) continue;
      bool run = e.periodic() || event_window_holds(e, t);
      if (!run && (e.flags & kEventCritical) && missed_while_down(e, t)) {
        const char* name = event_kind_name(e.kind);
        char text[400];
        std::snprintf(text, sizeof text, "%s '%s'", message(kMsgMissedEvent), name);
        hooks_.log(text);
        std::snprintf(text, sizeof text, "%s '%s%s%-.60s'", message(kMsgRunningMissedEvent), name,
                      e.text.empty() ? "" : " ", e.text.c_str());
        hooks_.log(text);
        if (!hooks_.confirm_missed(name, e.text)) {
          // Asked once: the catch-up waits for the next window.
          e.next_allowed = static_cast<uint32_t>(next_start_moment(e, t));
          // previous_run_ stays as it is, so other missed events can still be found by the next
          // call.
          return kEventsCancelled;
        }
        run = true;
      }
      if (!run) continue;
    }
    if (e.text_crc != 0 && e.text_crc != event_text_crc(e.text)) return corruption(e);
    // next_allowed is set before the action runs, so a map saved inside run_action already has the
    // new time. The marker for a Start event must rank above any current time, or the check at the
    // top of the loop would let it run again. A period of 0:30 gives t + 1800 seconds, counted
    // from this run.
    if (start_mode) {
      e.next_allowed = kStartEventRan;
    } else if (e.periodic()) {
      e.next_allowed = static_cast<uint32_t>(t + int64_t{packed_minutes(e.start)} * 60);
    } else {
      e.next_allowed = static_cast<uint32_t>(next_start_moment(e, t));
    }
    run_action(e, t);
    return e.kind;
  }
  // The start pass leaves the time of the run before, so that the normal
  // pass after it still sees what was missed while the mailer was down.
  if (!start_mode) previous_run_ = t;
  return kEventsNothing;
}

void EventEngine::run_action(EventRecord& e, int64_t t) {
  switch (e.kind) {
    case kEvPoll:
      hooks_.poll(e.text, e.parameter);
      break;
    case kEvRepack:
      hooks_.repack(e.text);
      repack_done();
      break;
    case kEvExit:
      hooks_.set_exit_code(e.parameter);
      // The exit code can end run_events_until_idle before a pass that finds nothing has set
      // previous_run_, so it is set here.
      previous_run_ = t;
      break;
    case kEvExec:
      // Saved before the hook takes control, so the file has this event's next time even if the
      // call does not come back.
      if (!map_path_.empty()) (void)save_events_map(map_path_);
      hooks_.exec(e.text);
      break;
    case kEvSet:
      hooks_.set(e.text);
      break;
    case kEvFreq:
    case kEvUpdFreq:
    case kEvSend:
    case kEvPost:
      hooks_.robot_messages(e.kind, e.text, e.parameter);
      break;
    case kEvDrop:
      hooks_.drop(e.text);
      break;
    case kEvKeyMacro:
      if (!map_path_.empty()) (void)save_events_map(map_path_);
      hooks_.key_macro(e.text);
      break;
    case kEvFlavour:
      hooks_.change_flavour(e.text, e.parameter);
      break;
    default:
      break;
  }
}

// Repeats run_events until nothing is due, a result is negative or an exit code is set. An empty
// map_path keeps the path given to load_map.
int EventEngine::run_events_until_idle(bool start_mode, const std::string& map_path) {
  if (!map_path.empty()) map_path_ = map_path;
  bool any = false;
  int last = 0;
  for (;;) {
    const int r = run_events(start_mode);
    if (r == 0) break;
    last = r;
    if (r > 0) any = true;
    if (r == kEventsExited || r < 0 || hooks_.exit_code_set()) break;
  }
  if (any) {
    hooks_.after_events();
    if (!map_path_.empty()) (void)save_events_map(map_path_);
  }
  // kEventsExited goes before all else. A cancelled catch-up is returned as such only when no
  // event ran before it; otherwise the caller gets kEventsRan.
  if (last == kEventsExited) return kEventsExited;
  return any ? kEventsRan : last;
}

// ---------------------------------------------------------------- the tests

bool EventEngine::matches(const EventRecord& e, const Address& a) {
  std::string_view nodes = e.text;
  // The text of this kind is a file mask, a '=' or a blank, then the nodes. Without the separator
  // the node list is empty, and the event matches nobody.
  if (e.kind == kEvDelayFiles) {
    const size_t split = nodes.find_first_of("= ");
    nodes = split == std::string_view::npos ? std::string_view() : trim(nodes.substr(split + 1));
  }
  if (nodes.empty()) return kind_in(e.kind, {kEvBreak, kEvLimitIn, kEvLimitOut, kEvRepack});
  return hooks_.node_matches(nodes, a);
}

bool EventEngine::event_holds(const Address& a, uint16_t kind, uint32_t value,
                              uint16_t* parameter) {
  if (a == kBareNumber) return false;
  const int64_t t = now();
  for (const EventRecord& e : events_) {
    if (e.kind != kind || !event_window_holds(e, t)) continue;
    // The parameter is a threshold: 100 holds for a value of 99 but not for 100, and zero holds
    // for any value.
    if (e.parameter != 0 && e.parameter <= value) continue;
    if (!matches(e, a)) continue;
    if (parameter != nullptr) *parameter = e.parameter;
    return true;
  }
  return false;
}

// Gives the match level of the first event that fits. An empty text is passed over here, even for
// kinds where matches takes it as every node.
int EventEngine::event_match(const Address& a, uint16_t kind) {
  if (a == kBareNumber) return 0;
  const int64_t t = now();
  for (const EventRecord& e : events_) {
    if (e.kind != kind || !event_window_holds(e, t)) continue;
    if (e.text.empty()) continue;
    const int level = hooks_.node_match_level(e.text, a);
    if (level != 0) return level;
  }
  return 0;
}

bool EventEngine::route_window_now(std::string_view window) {
  return route_window_open(window, now());
}

// The smallest limit among the open, matching events wins: 30 and 60 give 30. Zero means that no
// limit applies.
int EventEngine::session_limit(const Address& a, bool incoming) {
  const uint16_t kind = incoming ? kEvLimitIn : kEvLimitOut;
  const int64_t t = now();
  int best = 0;
  for (const EventRecord& e : events_) {
    if (e.kind != kind || e.parameter == 0 || !event_window_holds(e, t) || !matches(e, a)) continue;
    if (best == 0 || e.parameter < best) best = e.parameter;
  }
  return best;
}

bool EventEngine::break_due(const Address& a) {
  const int64_t t = now();
  bool due = false;
  for (EventRecord& e : events_) {
    if (e.kind != kEvBreak || int64_t{e.next_allowed} > t || !event_window_holds(e, t)) continue;
    // Asking uses the event up: its time moves to the next start, so a second call in the same
    // window no longer finds it due.
    e.next_allowed = static_cast<uint32_t>(next_start_moment(e, t));
    if (matches(e, a)) due = true;
  }
  return due;
}

// Open when one of the comma-separated ranges holds. A token without a dash or with a bad clock is
// passed over, so a window of such tokens alone is never open. Days count only when both sides
// name one; otherwise the record keeps its default days.
bool route_window_open(std::string_view window, int64_t local_seconds) {
  size_t i = 0;
  while (i < window.size()) {
    size_t j = window.find(',', i);
    if (j == std::string_view::npos) j = window.size();
    const std::string_view token = trim(window.substr(i, j - i));
    i = j + 1;
    const size_t dash = token.find('-');
    if (dash == std::string_view::npos) continue;
    int d1 = -1, h1 = 0, m1 = 0, d2 = -1, h2 = 0, m2 = 0;
    if (!parse_clock(token.substr(0, dash), false, &d1, &h1, &m1) ||
        !parse_clock(token.substr(dash + 1), true, &d2, &h2, &m2))
      continue;
    EventRecord e;
    e.start = pack(h1, m1);
    e.end = pack(h2, m2);
    if (d1 >= 0 && d2 >= 0) {
      e.start_day = static_cast<int16_t>(d1);
      e.end_day = static_cast<int16_t>(d2);
    }
    if (event_window_holds(e, local_seconds)) return true;
  }
  return false;
}

std::vector<Address> EventEngine::shared_addresses(const Address& remote) {
  std::vector<Address> out;
  const int64_t t = now();
  for (const RouteEntry& s : shares_) {
    // These targets carry a constant in place of a real address, so there is nothing to hand out.
    if (s.target.zone == kRouteHub || s.target.zone == kRouteHost || s.target.zone == kRouteBoss)
      continue;
    if (route_window_open(s.window, t) && hooks_.node_matches(s.nodes, remote))
      out.push_back(s.target);
  }
  return out;
}

bool EventEngine::file_delayed(std::string_view name, const Address& a) {
  const int64_t t = now();
  for (const EventRecord& e : events_) {
    if (e.kind != kEvDelayFiles || !event_window_holds(e, t)) continue;
    std::string_view text = e.text;
    const size_t split = text.find_first_of("= ");
    const std::string_view mask = text.substr(0, split);
    if (!wildcard_match(mask, name) || !matches(e, a)) continue;
    hooks_.log("Sending of " + std::string(name) + " is delayed");
    return true;
  }
  return false;
}

// Makes Set events due again after a reload. run_events still holds plain ones to their window; a
// critical one is reset only inside it, since with zero outside it could be taken as missed and
// run late.
void EventEngine::configuration_reloaded() {
  const int64_t t = now();
  for (EventRecord& e : events_) {
    if (e.kind != kEvSet || (e.flags & kEventStart)) continue;
    if (!(e.flags & kEventCritical) || event_window_holds(e, t)) e.next_allowed = 0;
  }
}

// Moves on all repack events whose window is open, so that after one repack the others do not
// follow it in the same window.
void EventEngine::repack_done() {
  const int64_t t = now();
  for (EventRecord& e : events_) {
    if (e.kind == kEvRepack && event_window_holds(e, t))
      e.next_allowed = static_cast<uint32_t>(next_start_moment(e, t));
  }
}

}  // namespace korvex
