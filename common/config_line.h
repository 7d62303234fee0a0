// The configuration-line reader shared by the configuration file and every
// side file read with the same rules (security list, aliases, events, ...).
// Thread rules: one reader per file, used by one thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korvex {

// At most this many characters of a physical line are taken; the rest of a
// longer line is read as the next line.
inline constexpr size_t kConfigLineMax = 198;

class ConfigLineReader {
 public:
  // Takes ownership of nothing; the FILE stays the caller's.
  explicit ConfigLineReader(FILE* file) : file_(file) {}
  // Reads the lines of a text already in memory (a copy is kept).
  explicit ConfigLineReader(std::string_view text) : file_(nullptr), text_(text) {}

  // Reads the next non-empty logical line: ';' comments dropped, CR/LF
  // dropped, tabs to blanks, surrounding blanks removed. Returns false at
  // end of file. line_number() is the number of the line just returned;
  // lines count from 1, the split pieces of an overlong line each count.
  // A zero byte reads as a blank.
  bool next(std::string* line);
  int line_number() const { return line_number_; }
  // Side files read with a smaller piece length (lists of 180 characters,
  // session lists of 99) set it before the first next(); 0 is taken as 1.
  void set_line_max(size_t n) { line_max_ = n == 0 ? 1 : n; }

 private:
  // Next byte of the source, or -1 at its end.
  int get();
  // Puts back the byte just read by get().
  void unget(int c);
  // One physical piece: at most line_max_ characters (CR not counted).
  bool read_piece(std::string* raw);

  FILE* file_;
  std::string text_;
  size_t pos_ = 0;
  size_t line_max_ = kConfigLineMax;
  int line_number_ = 0;
};

// Applies the same cleaning to one raw text (no length split).
std::string clean_config_line(std::string_view raw);

}  // namespace korvex
