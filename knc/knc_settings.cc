// knc's control file and address parser.
#include "knc/knc_settings.h"

#include <algorithm>
#include <cstdlib>

#include "common/config_line.h"
#include "common/text.h"
#include "platform/platform.h"

namespace korvex {

namespace {

// Reads an optionally signed decimal number at *pos; false when none.
bool read_number(std::string_view s, size_t* pos, int16_t* value) {
  // Works on a local index, so *pos and *value change only on success and a caller can still look
  // at the text from where the number should have begun.
  size_t i = *pos;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  size_t digits = i;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    // Stopping here keeps v from overflowing however many digits follow: "99999" passes at 9999
    // and fails at 99999. The limit is 32768, not 32767, because the sign is applied later and
    // "-32768" is valid.
    if (v > 32768) return false;
    ++i;
  }
  // No digit was read, so an empty text, a lone "-" or a letter is not a number.
  if (i == digits) return false;
  if (negative) v = -v;
  if (v > 32767 || v < -32768) return false;
  *value = static_cast<int16_t>(v);
  *pos = i;
  return true;
}

// The whole trimmed text must be the number: "3x" stops at position 1 of 2 and is refused. *out
// may already be written by then, so use it only when this returns true.
bool parse_int16(std::string_view text, int16_t* out) {
  size_t pos = 0;
  text = trim(text);
  return read_number(text, &pos, out) && pos == text.size();
}

void add_zone(std::vector<int16_t>* zones, std::string_view value, std::string_view file,
              int line, FILE* err) {
  int16_t zone = 0;
  if (!parse_int16(value, &zone)) {
    std::fprintf(err, "%.*s:%d: \"%.*s\" is not a zone number\n", static_cast<int>(file.size()),
                 file.data(), line, static_cast<int>(value.size()), value.data());
    return;
  }
  // The limit holds for each of the two zone lists on its own, and the zones already stored stay.
  // A repeated zone is stored again and counts toward the limit.
  if (zones->size() >= static_cast<size_t>(kKncMaxZones)) {
    std::fprintf(err, "%.*s:%d: more than %d zones; zone %d left out\n",
                 static_cast<int>(file.size()), file.data(), line, kKncMaxZones, zone);
    return;
  }
  zones->push_back(zone);
}

// The last ReducedList line wins, because mode and numbers are both replaced here.
void read_reduced(std::string_view value, KncSettings* s) {
  std::string upper = oem_upper(value);
  size_t at = 0;
  s->reduced_numbers.clear();
  if (size_t z = upper.find("ZONE"); z != std::string::npos) {
    s->reduced = ReducedMode::kZone;
    at = z + 4;
  } else if (size_t n = upper.find("NET"); n != std::string::npos) {
    s->reduced = ReducedMode::kNet;
    at = n + 4;
  } else if (size_t r = upper.find("REGION"); r != std::string::npos) {
    s->reduced = ReducedMode::kRegion;
    // One character more than the word is skipped, the blank or a plural "S": for "regions 50 46"
    // this is 7, leaving " 50 46". The net case does the same.
    at = r + 7;
  } else {
    s->reduced = ReducedMode::kNone;
    return;
  }
  // The mode word may end the value: "NET" has size 3 but at is 4, and substr would throw. The
  // view points into upper, which must outlive the loop.
  std::string_view rest = at < upper.size() ? std::string_view(upper).substr(at) : "";
  while (s->reduced_numbers.size() < static_cast<size_t>(kKncMaxReduced)) {
    std::string_view word = next_word(rest, &rest);
    if (word.empty()) break;
    s->reduced_numbers.push_back(std::atoi(std::string(word).c_str()));
  }
}

}  // namespace

bool parse_knc_address(std::string_view text, const Address& own, Address* out) {
  std::string s(trim(text));
  // With the dot gone, ".9" is a bare "9", which is read below as a point of the own node.
  if (!s.empty() && s[0] == '.') {
    s.erase(0, 1);
  } else if (!s.empty() && s[0] == '/') {
    s.erase(0, 1);
    // "/15" becomes "15.0", so the dot makes 15 a node; a bare "15" would be read as a point.
    if (s.find('.') == std::string::npos) s += ".0";
  }
  if (s.size() > 29) s.resize(29);
  std::string t;
  for (char c : s) {
    // read_number knows only digits and a sign, so the wildcard is spelled as the number that
    // stands for it.
    if (c == '*') {
      t += "-1";
    } else {
      t.push_back(c);
    }
  }
  if (t.empty()) return false;
  bool colon = t.find(':') != std::string::npos;
  bool slash = t.find('/') != std::string::npos;
  bool dot = t.find('.') != std::string::npos;
  if (slash && !dot) t += ".0";

  // Starting from own supplies the parts to the left of the first written one. *out is set only at
  // the end, so a refused text leaves it alone.
  Address a = own;
  int16_t* fields[4] = {&a.zone, &a.net, &a.node, &a.point};
  const char separators[4] = {':', '/', '.', 0};
  // The highest separator present tells which part comes first: "5030/1.4" has no colon but a
  // slash, so it starts at the net and the zone stays that of own.
  int first = colon ? 0 : slash ? 1 : dot ? 2 : 3;
  size_t pos = 0;
  for (int f = first; f < 4; ++f) {
    if (!read_number(t, &pos, fields[f])) {
      if (f == first) return false;
      // A form cut short ("2:5020"): the parts not written are 0.
      for (int g = f; g < 4; ++g) *fields[g] = 0;
      break;
    }
    if (f == 3) break;
    if (pos >= t.size() || t[pos] != separators[f]) {
      // "2:5020" ends up here after the net, with pos at the end of the text, and gets node 0 and
      // point 0.
      for (int g = f + 1; g < 4; ++g) *fields[g] = 0;
      break;
    }
    ++pos;
  }
  // What follows the address may only be a domain or blanks.
  while (pos < t.size() && (t[pos] >= '0' && t[pos] <= '9')) ++pos;
  // In "2:99999/1" the net is out of range and pos stays before it; the digits are skipped above,
  // and the "/" found here makes the address malformed.
  if (pos < t.size() && t[pos] != '@' && !is_blank(t[pos]) && t[pos] != ',') return false;
  *out = a;
  return true;
}

void read_knc_control(std::string_view text, std::string_view file_name, KncSettings* settings,
                      bool verbose, FILE* out, FILE* err) {
  *settings = KncSettings{};
  ConfigLineReader reader(text);
  reader.set_line_max(kKncControlLineMax);
  std::string line;
  while (reader.next(&line)) {
    int number = reader.line_number();
    size_t sep = line.find_first_of(" =");
    if (sep == std::string::npos) continue;
    std::string keyword = line.substr(0, sep);
    std::string value(trim_left(std::string_view(line).substr(sep + 1)));
    if (value.empty()) continue;
    // Echoed before the keyword is looked up, so unknown keywords show too, and the value appears
    // as written, before any path conversion.
    if (verbose) std::fprintf(out, "<%s>=<%s>\n", keyword.c_str(), value.c_str());
    auto is = [&](const char* k) { return iequals(keyword, k); };
    if (is("address")) {
      Address a;
      // Parts left out come from the address set so far, so a second address line builds on the
      // first. A bad one leaves own unchanged.
      if (parse_knc_address(value, settings->own, &a)) {
        settings->own = a;
      } else {
        std::fprintf(err, "%.*s:%d: \"%s\" is not an address\n", static_cast<int>(file_name.size()),
                     file_name.data(), number, value.c_str());
      }
    } else if (is("PATH")) {
      settings->nodelist_dir = path_with_slash(path_from_config(value));
    } else if (is("LIST") || is("NODELIST") || is("POINTLIST")) {
      // The line number is kept because resolve_list_patterns reports problems with a pattern
      // later, when the control text is no longer at hand.
      settings->patterns.push_back({value, number});
    } else if (is("Flag")) {
      if (settings->flags.size() < static_cast<size_t>(kKncMaxFlags)) {
        settings->flags.push_back(value);
      } else {
        std::fprintf(err, "%.*s:%d: more than %d flags; \"%s\" left out\n",
                     static_cast<int>(file_name.size()), file_name.data(), number, kKncMaxFlags,
                     value.c_str());
      }
    } else if (is("NOZONE") || is("EXZONE") || is("-ZONE")) {
      add_zone(&settings->excluded_zones, value, file_name, number, err);
    } else if (is("USEZONE") || is("ZONE") || is("+ZONE")) {
      add_zone(&settings->included_zones, value, file_name, number, err);
    } else if (is("ReducedList")) {
      read_reduced(value, settings);
    }
  }
}

bool is_semaphore_flag(std::string_view flag) { return istarts_with(flag, "\\SEM"); }

// Without a backslash the whole flag is the name.
std::string semaphore_flag_name(std::string_view flag) {
  size_t slash = flag.rfind('\\');
  return std::string(slash == std::string_view::npos ? flag : flag.substr(slash + 1));
}

const char* reduced_mode_name(ReducedMode mode) {
  switch (mode) {
    case ReducedMode::kZone:
      return "Zone";
    case ReducedMode::kNet:
      return "Net";
    case ReducedMode::kRegion:
      return "Region";
    case ReducedMode::kNone:
      break;
  }
  // Reached for kNone, which has no name.
  return "";
}

}  // namespace korvex
