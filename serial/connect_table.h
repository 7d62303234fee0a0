// The connect table: the reply text a modem gives for each line speed and the
// protocol parameters used at that speed, and the parameters of the current
// connection derived from it. Used by the modem dialogue and the
// configuration's modem defaults. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace korvex {

// Places of ConnectEntry::numbers.
enum ConnectNumber : int {
  kConnectMaxBlock = 0,
  kConnectStartBlock = 1,
  kConnectTimeout = 2,
  kConnectMinCpsIn = 3,
  kConnectMinCpsOut = 4,
};

// The built-in table, highest speed first (64000 ... 300 "CONNECT").
std::vector<ConnectEntry> builtin_connect_table();

// The built-in table with the configured entries laid over it: an entry for
// a built-in speed replaces it, others are added; sorted by descending speed.
std::vector<ConnectEntry> merge_connect_table(const std::vector<ConnectEntry>& configured);

// The result of looking a reply line up in the table.
struct ConnectMatch {
  bool matched = false;
  uint32_t speed = 0;
  const ConnectEntry* entry = nullptr;  // null when the speed came from the line
};

// The first entry (highest speed first) whose text occurs in the line. An
// occurrence followed by more digits ("CONNECT 9600" in "CONNECT 96000") or,
// for a text without a number, by a speed ("CONNECT" in "CONNECT 115200") is
// no match; such a line, when no entry matches, gives its own speed.
ConnectMatch match_connect(std::string_view line, const std::vector<ConnectEntry>& table);

// Link type of a connection.
enum LinkType : int {
  kLinkPlain = 1,
  kLinkErrorCorrected = 2,
};

// Parameters of the current connection (ZModem blocks, time-outs, minimum
// speeds), set at every connection.
struct ConnectionParameters {
  uint32_t speed = 0;
  bool error_corrected = false;
  LinkType link_type = kLinkPlain;
  int max_block = 8192;      // ZMaxBlock
  int start_block = 512;     // ZStartBlock
  int timeout = 10;          // ZTimeout (tripled with error correction)
  int short_timeout = 10;    // the short protocol time-out: 5 without error correction
  int min_cps_in = 0;        // MinCPS_In
  int min_cps_out = 0;       // MinCPS_Out
};

// Parameters for a connection at speed: the entry of exactly this speed
// replaces the defaults (8192, 512, 10, 0, 0).
ConnectionParameters connection_parameters(uint32_t speed, bool error_corrected,
                                           const std::vector<ConnectEntry>& table);

}  // namespace korvex
