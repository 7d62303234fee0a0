/*
 * Matches the printf conversions of a text, left to right, with the kinds of the arguments a
 * caller will pass. check_format parses each conversion, sorts it into text, int or long and
 * compares it with the next unread kind; the first mismatch ends the walk through refuse, which
 * words the reason. parse_arg_list makes the kind string from its written form. No state is kept
 * between calls.
 */
#include "core/format_check.h"

#include <cstddef>

namespace korvex {
namespace {

FormatVerdict refuse(FormatVerdict verdict, std::string* reason, size_t pos,
                     const char* why) {
  if (reason != nullptr) {
    *reason = "conversion at offset " + std::to_string(pos) + ": " + why;
  }
  return verdict;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FormatVerdict check_format(std::string_view text, std::string_view args,
                           std::string* reason) {
  size_t next_arg = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // start stays on the '%' for the reason text while i moves on. In "Connect %" start is 8 and i
    // becomes 9, the size, so the steps below are passed over and the walk ends at the incomplete
    // conversion.
    const size_t start = i++;
    if (i < text.size() && text[i] == '%') continue;  // "%%" reads nothing
    // Flags, including glibc's thousands grouping.
    while (i < text.size() &&
           (text[i] == '-' || text[i] == '+' || text[i] == ' ' || text[i] == '#' ||
            text[i] == '0' || text[i] == '\'')) {
      ++i;
    }
    // A '*' would take an extra int from the caller's arguments, and one conversion would no
    // longer stand for one kind.
    if (i < text.size() && text[i] == '*') {
      return refuse(FormatVerdict::kForbidden, reason, start, "'*' width");
    }
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i < text.size() && text[i] == '$') {
      return refuse(FormatVerdict::kForbidden, reason, start, "positional argument");
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      if (i < text.size() && text[i] == '*') {
        return refuse(FormatVerdict::kForbidden, reason, start, "'*' precision");
      }
      while (i < text.size() && is_digit(text[i])) ++i;
    }
    // Length: h and hh still read an int; l reads a long; nothing else.
    bool is_long = false;
    bool is_short = false;
    if (i < text.size() && text[i] == 'h') {
      is_short = true;
      ++i;
      if (i < text.size() && text[i] == 'h') ++i;
    } else if (i < text.size() && text[i] == 'l') {
      is_long = true;
      ++i;
      if (i < text.size() && text[i] == 'l') {
        return refuse(FormatVerdict::kForbidden, reason, start, "'ll' length");
      }
    }
    if (i >= text.size()) {
      return refuse(FormatVerdict::kForbidden, reason, start, "incomplete conversion");
    }
    char kind;
    switch (text[i]) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        // An h or hh needs no kind of its own, since char and short are promoted to int when
        // passed through varargs. Signedness is not compared either.
        kind = is_long ? kArgLong : kArgInt;
        break;
      case 'c':
        if (is_long) return refuse(FormatVerdict::kForbidden, reason, start, "wide character");
        kind = kArgInt;
        break;
      case 's':
        if (is_long || is_short) {
          return refuse(FormatVerdict::kForbidden, reason, start, "length on %s");
        }
        kind = kArgText;
        break;
      case 'n':
        return refuse(FormatVerdict::kForbidden, reason, start, "%n");
      default:
        return refuse(FormatVerdict::kForbidden, reason, start,
                      "conversion not allowed in a message");
    }
    if (next_arg >= args.size()) {
      return refuse(FormatVerdict::kTooManyArgs, reason, start,
                    "more conversions than the caller passes");
    }
    if (args[next_arg] != kind) {
      std::string why = "reads ";
      why += kind == kArgText ? "a text" : kind == kArgLong ? "a long" : "an int";
      why += " where the caller passes ";
      why += args[next_arg] == kArgText ? "a text"
             : args[next_arg] == kArgLong ? "a long" : "an int";
      return refuse(FormatVerdict::kWrongType, reason, start, why.c_str());
    }
    ++next_arg;
  }
  return FormatVerdict::kOk;
}

// On false, kinds keeps what was read before the bad word. The loop runs while pos <= size so that
// an empty word at the end is seen: in "s," the second round starts at 2, the size, finds "" and
// refuses. With "s,d,ld" the last comma is set to 6 and pos ends at 7.
bool parse_arg_list(std::string_view written, std::string* kinds) {
  kinds->clear();
  if (written == "-") return true;
  size_t pos = 0;
  while (pos <= written.size()) {
    size_t comma = written.find(',', pos);
    if (comma == std::string_view::npos) comma = written.size();
    std::string_view word = written.substr(pos, comma - pos);
    if (word == "s") {
      kinds->push_back(kArgText);
    } else if (word == "d") {
      kinds->push_back(kArgInt);
    } else if (word == "ld") {
      kinds->push_back(kArgLong);
    } else {
      return false;
    }
    pos = comma + 1;
  }
  return true;
}

}  // namespace korvex
