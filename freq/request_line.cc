/*
 * Splits a request line from its end towards its start: the update time goes first, then the
 * password, and what is left is the name. Each step shortens the text, so the order decides what
 * the next one sees.
 */
#include "freq/request_line.h"

#include <cstdlib>

namespace korvex {
namespace {

void trim_right(std::string* s) {
  while (!s->empty() && (s->back() == ' ' || s->back() == '\t')) s->pop_back();
}

// The decimal number at the start of text (after blanks); 0 when none.
int64_t leading_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Stops before v * 10 + 9 could overflow; the digits read so far stand.
    if (v > (INT64_MAX - 9) / 10) break;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

RequestLine parse_request_line(std::string_view line) {
  RequestLine r;
  std::string text(line);
  if (size_t plus = text.find(" +"); plus != std::string::npos) {
    r.newer_than = leading_number(std::string_view(text).substr(plus + 2));
    text.resize(plus);
  } else if (size_t minus = text.find(" -"); minus != std::string::npos) {
    // "-N": N itself is new enough.
    r.newer_than = leading_number(std::string_view(text).substr(minus + 2)) - 1;
    // " -1000" gives 999, as consider() refuses times up to and including the limit; " -0" would
    // give -1 and is raised to 0, any time.
    if (r.newer_than < 0) r.newer_than = 0;
    text.resize(minus);
  }
  trim_right(&text);

  size_t cut = text.find(" !");
  size_t pw = std::string::npos;
  if (cut != std::string::npos) {
    pw = cut + 2;
  } else if ((cut = text.find('|')) != std::string::npos) {
    pw = cut + 1;
    if (pw < text.size() && (text[pw] == '|' || text[pw] == '!')) ++pw;
  }
  if (cut != std::string::npos) {
    // Set even when nothing follows the mark, so callers must test the password for being empty.
    r.has_password = true;
    size_t start = pw;
    while (start < text.size() && text[start] == ' ') ++start;
    r.password = text.substr(start < text.size() ? start : text.size());
    trim_right(&r.password);
    text.resize(cut);
    trim_right(&text);
  }
  size_t first = 0;
  while (first < text.size() && text[first] == ' ') ++first;
  r.name = text.substr(first);
  return r;
}

bool request_names_path(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

std::string printable_request(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Without the cast, letters above 0x7F would be negative where char is signed, and turn into
    // '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace korvex
