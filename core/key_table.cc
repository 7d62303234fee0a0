/*
 * Turns key codes into actions, names the actions and builds the help text. A lookup tries the
 * operator's key definitions first and the built-in rows after them, except for the exit keys,
 * which go straight to the built-in rows. The help is written from a second table that nothing
 * ties to the first, so a changed binding has to be entered in both. The help's last column comes
 * from key_action_available, which the lookup itself does not consult.
 */
#include "core/key_table.h"

#include <cstdio>

#include "screen/key_names.h"

namespace korvex {
namespace {

// One key and what it yields. In the queue flag rows flag is a single bit, 0x01 to 0x10, and it is
// 0 elsewhere; variant tells apart keys that share an action, as Shift-Tab (0) and Ctrl-Tab (1) do
// for the immediate call.
struct Row {
  KeyCode code;
  KeyAction action;
  int flag;
  int variant;
};

using A = KeyAction;

// Codes without a named constant in screen/key_codes.h are written as the
// PC BIOS gives them.
constexpr Row kRows[] = {
    {kKeyAltX, A::kExit, 0, 0},
    {kKeyAltQ, A::kExit, 0, 0},
    {0x20, A::kCallNow, 0, 0},
    {kKeyAltA, A::kAnswerNow, 0, 0},
    {'+', A::kWaitLonger, 0, 0},
    {'=', A::kWaitLonger, 0, 0},
    {'-', A::kWaitShorter, 0, 0},
    {kKeyShiftTab, A::kImmediateCall, 0, 0},
    {kKeyCtrlTab, A::kImmediateCall, 0, 1},
    {kKeyAltP, A::kPollMessage, 0, 0},
    {0x1300, A::kRequestMessage, 0, 0},   // Alt-R
    {0x1F00, A::kAttachMessage, 0, 0},    // Alt-S
    {0x2000, A::kAttachMessage, 0, 1},    // Alt-D
    {0x1500, A::kRescanOutbound, 0, 0},   // Alt-Y
    {kKeyDel, A::kRemoveOutbound, 0, 0},
    {0x06, A::kChangeFlavour, 0, 0},      // Ctrl-F
    {'I', A::kToggleQueueFlag, 0x01, 0},
    {'i', A::kToggleQueueFlag, 0x01, 0},
    {'H', A::kToggleQueueFlag, 0x02, 0},
    {'h', A::kToggleQueueFlag, 0x02, 0},
    {'P', A::kToggleQueueFlag, 0x04, 0},
    {'p', A::kToggleQueueFlag, 0x04, 0},
    {'U', A::kToggleQueueFlag, 0x08, 0},
    {'u', A::kToggleQueueFlag, 0x08, 0},
    {'C', A::kToggleQueueFlag, 0x10, 0},
    {'c', A::kToggleQueueFlag, 0x10, 0},
    {kKeyTab, A::kSetQueueFlag, 0x01, 0},
    {kKeyBackspace, A::kSetQueueFlag, 0x02, 0},
    {0x0F, A::kSetQueueFlag, 0x04, 0},    // Ctrl-O
    {0x10, A::kSetQueueFlag, 0x04, 0},    // Ctrl-P
    {0xFE, A::kSetQueueFlag, 0x08, 0},
    {0x04, A::kSetQueueFlag, 0x10, 0},    // Ctrl-D
    {0x12, A::kClearQueueFlag, 0x01, 0},  // Ctrl-R
    {0x15, A::kClearQueueFlag, 0x02, 0},  // Ctrl-U
    {0x2E00, A::kClearQueueFlag, 0x04, 0},  // Alt-C
    {kKeyCtrlC, A::kClearQueueFlag, 0x04, 0},
    {0x1600, A::kClearQueueFlag, 0x08, 0},  // Alt-U
    {0x02, A::kClearQueueFlag, 0x10, 0},  // Ctrl-B
    {kKeyEnter, A::kQueueEditor, 0, 0},
    {kKeyCtrlEnter, A::kNodeInfo, 0, 0},
    {'/', A::kNodeLookup, 0, 0},
    {'?', A::kNodeLookup, 0, 0},
    {0x3500, A::kNodeLookup, 0, 0},       // Alt-/
    {kKeyCtrlF1, A::kNodeLookup, 0, 0},
    {kKeyAltEquals, A::kApplyKeyword, 0, 0},
    {kKeyAltMinus, A::kApplyKeyword, 0, 0},
    {0x2C00, A::kModemCommand, 0, 0},     // Alt-Z
    {0x1400, A::kTerminal, 0, 0},         // Alt-T
    {0x1800, A::kShell, 0, 0},            // Alt-O
    {0x1700, A::kHistory, 0, 0},          // Alt-I
    {kKeyAltM, A::kLogView, 0, 0},
    {kKeyAltApostrophe, A::kPortStatus, 0, 0},
    {kKeyAltBackspace, A::kEventsMap, 0, 0},
    {kKeyF1, A::kHelp, 0, 0},
    {kKeyAltF1, A::kUserKeyList, 0, 0},
    {kKeyUp, A::kMoveCursor, 0, 0},
    {kKeyDown, A::kMoveCursor, 0, 0},
    {kKeyPgUp, A::kMoveCursor, 0, 0},
    {kKeyPgDn, A::kMoveCursor, 0, 0},
    {kKeyHome, A::kMoveCursor, 0, 0},
    {kKeyEnd, A::kMoveCursor, 0, 0},
    {kKeyLeft, A::kMoveCursor, 0, 0},
    {kKeyRight, A::kMoveCursor, 0, 0},
};

}  // namespace

// The last member of the result is the index into keys for a user key and -1 for a built-in one.
// That index is good only as long as the caller's vector keeps its order.
KeyBinding find_key_binding(KeyCode code, const std::vector<KeyDefinition>& keys) {
  // The operator can always stop the mailer from the keyboard.
  const bool exit_key = code == kKeyAltX || code == kKeyAltQ;
  // For an exit key the condition fails at once, so a definition on Alt-X or Alt-Q cannot take the
  // key away.
  for (size_t i = 0; i < keys.size() && !exit_key; ++i) {
    // Code 0 never matches a definition. When two definitions share a code, the earlier one wins.
    if (keys[i].code == code && code != 0) {
      return {KeyAction::kUserKey, 0, 0, static_cast<int>(i)};
    }
  }
  // Codes are compared exactly, which is why letters have a row for each case. 'h' finds its own
  // row and returns the toggle action with flag 0x02, variant 0 and index -1.
  for (const Row& r : kRows) {
    if (r.code == code) return {r.action, r.flag, r.variant, -1};
  }
  return {};
}

// The names are string literals, so the caller may keep the pointer and must not free it.
const char* key_action_name(KeyAction action) {
  switch (action) {
    case A::kNone: return "none";
    case A::kExit: return "exit";
    case A::kCallNow: return "call now";
    case A::kAnswerNow: return "answer now";
    case A::kWaitLonger: return "wait longer";
    case A::kWaitShorter: return "wait shorter";
    case A::kImmediateCall: return "immediate call";
    case A::kPollMessage: return "poll message";
    case A::kRequestMessage: return "file request message";
    case A::kAttachMessage: return "file attach message";
    case A::kRescanOutbound: return "outbound rescan";
    case A::kRemoveOutbound: return "remove outbound";
    case A::kChangeFlavour: return "change flavour";
    case A::kToggleQueueFlag: return "toggle queue flag";
    case A::kSetQueueFlag: return "set queue flag";
    case A::kClearQueueFlag: return "clear queue flag";
    case A::kQueueEditor: return "queue editor";
    case A::kNodeInfo: return "node information";
    case A::kNodeLookup: return "node lookup";
    case A::kApplyKeyword: return "configuration keyword";
    case A::kModemCommand: return "modem command";
    case A::kTerminal: return "terminal";
    case A::kShell: return "shell";
    case A::kHistory: return "session history";
    case A::kLogView: return "log view";
    case A::kPortStatus: return "port status line";
    case A::kEventsMap: return "events map";
    case A::kHelp: return "help";
    case A::kUserKeyList: return "user key list";
    case A::kMoveCursor: return "queue cursor";
    case A::kUserKey: return "user key";
  }
  // Reached only by a value outside the cases above. The switch has no default, which lets a
  // compiler warn when a new action is left without a name.
  return "?";
}

// Tells the help what to show as "yes" or "not yet"; it blocks nothing. find_key_binding still
// returns kPollMessage for Alt-P, so whoever acts on the binding has to deal with such actions.
bool key_action_available(KeyAction action) {
  switch (action) {
    case A::kPollMessage:
    case A::kRequestMessage:
    case A::kAttachMessage:
    case A::kHistory:
      return false;
    // A new action counts as available unless it is listed above. So does kNone, which makes the
    // help rows carrying it show "yes".
    default:
      return true;
  }
}

namespace {

// One line of help, which may sum up several keys. The action serves only to fill the availability
// column: the "+ = / -" row carries kWaitLonger although '-' is bound to kWaitShorter.
struct HelpRow {
  const char* keys;
  const char* what;
  KeyAction action;
};

// The formats pad but do not cut, so keys should stay within 20 characters and what within 40, or
// the later columns shift. "^R ^U Alt-C Alt-U ^B" fills its 20 exactly.
constexpr HelpRow kHelpRows[] = {
    {"Alt-X, Alt-Q", "end the mailer (errorlevel 10)", A::kExit},
    {"Space", "end the wait and call now", A::kCallNow},
    {"Alt-A", "answer now", A::kAnswerNow},
    {"+ =  /  -", "wait a second longer / shorter", A::kWaitLonger},
    {"Shift-Tab, Ctrl-Tab", "immediate call; again: cancel it", A::kImmediateCall},
    {"Alt-P", "poll message to an address", A::kPollMessage},
    {"Alt-R", "file request message", A::kRequestMessage},
    {"Alt-S, Alt-D", "file attach messages", A::kAttachMessage},
    {"Alt-Y", "rescan the whole outbound", A::kRescanOutbound},
    {"Del", "remove the cursor entry's outbound", A::kRemoveOutbound},
    {"Ctrl-F", "change the cursor entry's flavour", A::kChangeFlavour},
    {"I H P U C", "toggle a queue flag of the cursor entry", A::kToggleQueueFlag},
    {"Tab BkSp ^O ^P ^D", "set a queue flag for an address", A::kSetQueueFlag},
    {"^R ^U Alt-C Alt-U ^B", "clear a queue flag for an address", A::kClearQueueFlag},
    {"Enter", "queue editor K-QUEUE.EXE, if present", A::kQueueEditor},
    {"Ctrl-Enter", "node information of the cursor entry", A::kNodeInfo},
    {"/ ? Alt-/ Ctrl-F1", "node lookup", A::kNodeLookup},
    {"Alt-=, Alt--", "apply a configuration keyword", A::kApplyKeyword},
    {"Alt-Z", "send a modem command", A::kModemCommand},
    {"Alt-T", "terminal (the Terminal program)", A::kTerminal},
    {"Alt-O", "operating system shell", A::kShell},
    {"Alt-I", "session history", A::kHistory},
    {"Alt-M", "queue window or full log", A::kLogView},
    {"Alt-'", "port status line on or off", A::kPortStatus},
    {"Alt-Backspace", "events map to the log", A::kEventsMap},
    {"F1", "this help", A::kHelp},
    {"Alt-F1", "the user keys (Key definitions)", A::kUserKeyList},
    {"Alt-K", "hide or show the screen", A::kNone},
    {"Arrows PgUp PgDn", "move the queue cursor", A::kMoveCursor},
    {"Alt-H in a session", "hang up", A::kNone},
    {"Alt-T in a session", "end the session (no terminal)", A::kNone},
};

}  // namespace

// Gives the heading, then the built-in rows in table order, then the user keys, if there are some,
// in the order of keys.
std::vector<std::string> key_help_lines(const std::vector<KeyDefinition>& keys) {
  std::vector<std::string> lines;
  char line[160];
  // Fits the help window of an 80-column screen.
  std::snprintf(line, sizeof line, "%-20s %-40s %s", "Key", "What it does", "Here");
  lines.push_back(line);
  for (const HelpRow& r : kHelpRows) {
    // The widest row takes 20 + 1 + 40 + 1 + 7 = 69 columns, the 7 being "not yet".
    std::snprintf(line, sizeof line, "%-20s %-40s %s", r.keys, r.what,
                  key_action_available(r.action) ? "yes" : "not yet");
    lines.push_back(line);
  }
  // A user key that takes over a built-in one is listed here as well, while the built-in row above
  // stays as it is.
  if (!keys.empty()) {
    lines.emplace_back();
    lines.emplace_back("User keys (Key):");
    for (const KeyDefinition& k : keys) {
      // snprintf cuts the line at 159 characters, so after a key name of up to 20 an action keeps
      // its first 138. The string from key_name lives until the call ends, long enough for its
      // c_str().
      std::snprintf(line, sizeof line, "%-20s %s", key_name(k.code).c_str(), k.action.c_str());
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace korvex
