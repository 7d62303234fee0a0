// Test helper: the English language texts from lang/english.txt installed as
// the message provider while alive, so log lines read as they do in use.
// Single-threaded tests only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "common/messages.h"

namespace korvex::testing {

// Puts its provider in place on construction and gives back the earlier one on destruction, so
// nested objects must end in reverse order.
class EnglishMessages {
 public:
  EnglishMessages() {
    // The table outlives the object and is read once; if the file could not be opened it stays
    // empty and the next object tries again.
    if (texts().empty()) load();
    previous_ = set_message_provider(&EnglishMessages::provide);
  }
  ~EnglishMessages() { set_message_provider(previous_); }
  EnglishMessages(const EnglishMessages&) = delete;
  EnglishMessages& operator=(const EnglishMessages&) = delete;

 private:
  static std::map<int, std::string>& texts() {
    static std::map<int, std::string> t;
    return t;
  }
  // The pointer remains valid after return, since a filled table is not loaded again. An unknown
  // number gives null.
  static const char* provide(int n) {
    auto it = texts().find(n);
    return it == texts().end() ? nullptr : it->second.c_str();
  }
  static void load() {
    std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/lang/english.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // NUMBER <TAB> NAME <TAB> ARGUMENTS <TAB> TEXT
      size_t t0 = line.find('\t');
      // A missing tab carries npos through to t2, so one check rejects lines with fewer than three
      // tabs.
      size_t t1 = t0 == std::string::npos ? t0 : line.find('\t', t0 + 1);
      size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
      if (t2 == std::string::npos) continue;
      std::string raw = line.substr(t2 + 1);
      std::string text;
      for (size_t i = 0; i < raw.size(); ++i) {
        // A lone backslash at the end is kept as it is.
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
          text += raw[i];
          continue;
        }
        char c = raw[++i];
        if (c == 'n') text += '\n';
        else if (c == 'r') text += '\r';
        else if (c == 't') text += '\t';
        else if (c == 'x' && i + 2 < raw.size()) {
          // For "\x41" i stands on the x, the two digits give 65, and "A" is added; an unlisted
          // escape yields its own character.
          text += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else text += c;
      }
      texts()[std::atoi(line.c_str())] = text;
    }
  }
  MessageProvider previous_ = nullptr;
};

}  // namespace korvex::testing
