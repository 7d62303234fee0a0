// The keys of the main loop's wait: which action each PC key code starts.
// Used by the main loop; a pure table, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "screen/key_codes.h"

namespace korvex {

enum class KeyAction : int {
  kNone = 0,
  kExit,             // Alt-X, Alt-Q: kExitOperator
  kCallNow,          // Space
  kAnswerNow,        // Alt-A
  kWaitLonger,       // + or =
  kWaitShorter,      // -
  kImmediateCall,    // Shift-Tab, Ctrl-Tab (variant 1 for Ctrl-Tab)
  kPollMessage,      // Alt-P
  kRequestMessage,   // Alt-R
  kAttachMessage,    // Alt-S, Alt-D (variant 1 for Alt-D)
  kRescanOutbound,   // Alt-Y
  kRemoveOutbound,   // Del
  kChangeFlavour,    // Ctrl-F
  kToggleQueueFlag,  // I H P U C: flag in `flag`
  kSetQueueFlag,     // Tab, Backspace, Ctrl-O/Ctrl-P, 0xFE, Ctrl-D
  kClearQueueFlag,   // Ctrl-R, Ctrl-U, Alt-C/Ctrl-C, Alt-U, Ctrl-B
  kQueueEditor,      // Enter: K-QUEUE.EXE
  kNodeInfo,         // Ctrl-Enter
  kNodeLookup,       // / ? Alt-/ Ctrl-F1
  kApplyKeyword,     // Alt-= Alt--
  kModemCommand,     // Alt-Z
  kTerminal,         // Alt-T
  kShell,            // Alt-O
  kHistory,          // Alt-I
  kLogView,          // Alt-M
  kPortStatus,       // Alt-'
  kEventsMap,        // Alt-Backspace
  kHelp,             // F1
  kUserKeyList,      // Alt-F1
  kMoveCursor,       // Up, Down, PgUp, PgDn, Home, End
  kUserKey,          // a Key definition: `user_key` indexes Settings::keys
};

struct KeyBinding {
  KeyAction action = KeyAction::kNone;
  int flag = 0;      // queue flag bit of the queue-flag actions
  int variant = 0;   // the second form of a key pair (Ctrl-Tab, Alt-D)
  int user_key = -1; // index into the Key definitions
};

// The action of a key: a Key definition of the configuration first (first
// match), so that the sysop can give any key his own meaning, then the
// built-in table. Alt-X and Alt-Q are always the exit keys.
[[nodiscard]] KeyBinding find_key_binding(KeyCode code, const std::vector<KeyDefinition>& keys);

// Short English name of an action for log lines.
[[nodiscard]] const char* key_action_name(KeyAction action);

// False for the functions this version does not have yet (the keys say so
// when pressed).
[[nodiscard]] bool key_action_available(KeyAction action);

// The F1 key table: a line per key (keys, what it does, whether it works
// here), then the Key definitions of the configuration.
[[nodiscard]] std::vector<std::string> key_help_lines(const std::vector<KeyDefinition>& keys);

}  // namespace korvex
