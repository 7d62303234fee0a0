// The configuration-line reader: physical pieces of at most 198 characters,
// then the common cleaning.
#include "common/config_line.h"

namespace korvex {

int ConfigLineReader::get() {
  if (file_ != nullptr) {
    int c = std::getc(file_);
    return c == EOF ? -1 : c;
  }
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_++]);
}

void ConfigLineReader::unget(int c) {
  if (c < 0) return;
  if (file_ != nullptr) {
    std::ungetc(c, file_);
  } else {
    --pos_;
  }
}

bool ConfigLineReader::read_piece(std::string* raw) {
  raw->clear();
  bool any = false;
  for (;;) {
    int c = get();
    if (c < 0) return any;
    any = true;
    if (c == '\n') return true;
    // CR is dropped and, as in a DOS text file, not counted.
    if (c == '\r') continue;
    if (raw->size() >= line_max_) {
      // The piece is full: the rest of the line is the next line. A line
      // end right here closes this piece (handled above), so a line of
      // exactly the maximum length stays one line.
      unget(c);
      return true;
    }
    raw->push_back(c == 0 ? ' ' : static_cast<char>(c));
  }
}

bool ConfigLineReader::next(std::string* line) {
  std::string raw;
  while (read_piece(&raw)) {
    ++line_number_;
    *line = clean_config_line(raw);
    if (!line->empty()) return true;
  }
  return false;
}

std::string clean_config_line(std::string_view raw) {
  size_t semi = raw.find(';');
  if (semi != std::string_view::npos) raw = raw.substr(0, semi);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\r' || c == '\n') continue;
    out.push_back(c == '\t' ? ' ' : c);
  }
  size_t end = out.size();
  while (end > 0 && out[end - 1] == ' ') --end;
  size_t start = 0;
  while (start < end && out[start] == ' ') ++start;
  return out.substr(start, end - start);
}

}  // namespace korvex
