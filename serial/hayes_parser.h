// The command interpreter of the virtual modem: turns the bytes a program
// types in command mode into echo, settings and command lines to carry out,
// and formats result codes as a Hayes modem does (ATE, ATV, ATQ). Pure: no
// sockets, no clock. Used by VirtualModem. Thread rules: not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

enum class HayesResult : int {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kNoDialtone = 6,
  kBusy = 7,
  kNoAnswer = 8,
};

// What a command line asks the modem to do beyond its settings.
enum class HayesAction {
  kNone,    // settings only: reply OK (or ERROR)
  kAnswer,  // ATA
  kDial,    // ATD<target>
  kHangUp,  // ATH
  kReset,   // ATZ, AT&F (settings already reset)
  kOnline,  // ATO
};

struct HayesLine {
  HayesAction action = HayesAction::kNone;
  bool error = false;     // a command was not understood: reply ERROR
  bool off_hook = false;  // ATH1: the line is taken (callers get busy)
  std::string dial;       // ATD: the text after the dial letters
  std::string info;       // ATI, ATSn?: text to show before the result
};

class HayesParser {
 public:
  HayesParser() { reset(); }

  // Feeds bytes typed in command mode. Echo (when on) is appended to *out;
  // every complete command line is appended to *lines.
  void feed(std::string_view bytes, std::string* out, std::vector<HayesLine>* lines);

  // The text of a result code in the current verbose/quiet settings;
  // suffix follows CONNECT (" 33600/ARQ").
  std::string result(HayesResult code, std::string_view suffix = {}) const;

  // Factory settings: echo on, verbose, results shown.
  void reset();

  bool echo() const { return echo_; }
  bool verbose() const { return verbose_; }
  bool quiet() const { return quiet_; }

  // Splits a dial target "host:port" or "host" (port defaulting to 60179);
  // false when the text is no host name or address.
  static bool parse_target(std::string_view text, std::string* host, int* port);

 private:
  HayesLine execute(std::string_view body);

  std::string line_;
  std::string last_;    // body of the last command line, for A/
  bool seen_a_ = false; // an 'A' started a possible command
  bool in_line_ = false;
  bool echo_ = true;
  bool verbose_ = true;
  bool quiet_ = false;
  std::array<uint8_t, 100> s_registers_{};
};

}  // namespace korvex
