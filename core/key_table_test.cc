// The wait's key table: codes to actions, queue flag bits, the variants of a
// key pair and the fall-through to the Key definitions.
#include "core/key_table.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

// Runs codes through the built-in table alone. They stand as numbers instead of the named
// constants, so a listed key whose constant changes its value fails here; 0x2D00, for one, must
// stay an exit key. The last case, 'x', has no row and must give kNone with flag and variant 0.
TEST(KeyTable, CodesGiveTheirActions) {
  struct Case {
    KeyCode code;
    KeyAction action;
    int flag;
    int variant;
  };
  using A = KeyAction;
  const Case kCases[] = {
      {0x2D00, A::kExit, 0, 0},           {0x1000, A::kExit, 0, 0},
      {0x20, A::kCallNow, 0, 0},          {0x1E00, A::kAnswerNow, 0, 0},
      {'+', A::kWaitLonger, 0, 0},        {'=', A::kWaitLonger, 0, 0},
      {'-', A::kWaitShorter, 0, 0},       {0x0F00, A::kImmediateCall, 0, 0},
      {0x9400, A::kImmediateCall, 0, 1},  {0x1F00, A::kAttachMessage, 0, 0},
      {0x2000, A::kAttachMessage, 0, 1},  {'i', A::kToggleQueueFlag, 1, 0},
      {'C', A::kToggleQueueFlag, 0x10, 0}, {0x09, A::kSetQueueFlag, 1, 0},
      {0x08, A::kSetQueueFlag, 2, 0},     {0x0F, A::kSetQueueFlag, 4, 0},
      {0x10, A::kSetQueueFlag, 4, 0},     {0xFE, A::kSetQueueFlag, 8, 0},
      {0x04, A::kSetQueueFlag, 0x10, 0},  {0x12, A::kClearQueueFlag, 1, 0},
      {0x2E00, A::kClearQueueFlag, 4, 0}, {0x03, A::kClearQueueFlag, 4, 0},
      {0x02, A::kClearQueueFlag, 0x10, 0}, {0x0D, A::kQueueEditor, 0, 0},
      {0x0A, A::kNodeInfo, 0, 0},         {0x5E00, A::kNodeLookup, 0, 0},
      {0x8300, A::kApplyKeyword, 0, 0},   {0x8200, A::kApplyKeyword, 0, 0},
      {0x2C00, A::kModemCommand, 0, 0},   {0x1800, A::kShell, 0, 0},
      {0x2800, A::kPortStatus, 0, 0},     {0x0E00, A::kEventsMap, 0, 0},
      {0x3B00, A::kHelp, 0, 0},           {0x6800, A::kUserKeyList, 0, 0},
      {0x5300, A::kRemoveOutbound, 0, 0}, {0x06, A::kChangeFlavour, 0, 0},
      {'x', A::kNone, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // The empty definition list leaves the answer to the table.
    KeyBinding b = find_key_binding(c.code, {});
    EXPECT_EQ(b.action, c.action);
    EXPECT_EQ(b.flag, c.flag);
    EXPECT_EQ(b.variant, c.variant);
  }
}

TEST(KeyTable, KeyDefinitionsTakeEveryKeyButTheExitKeys) {
  // Positions matter in this list: the exit keys stand first and last, 0x7800 stands twice, at 1
  // and 2, and 0x1500, at 3, is also a built-in key.
  std::vector<KeyDefinition> keys = {{0x2D00, "<Alt-X>", "never"},
                                     {0x7800, "<Alt-1>", "first"},
                                     {0x7800, "<Alt-1>", "second"},
                                     {0x1500, "<Alt-Y>", "rescan-my-way"},
                                     {0x1000, "<Alt-Q>", "never"}};
  EXPECT_EQ(find_key_binding(0x2D00, keys).action, KeyAction::kExit);
  EXPECT_EQ(find_key_binding(0x1000, keys).action, KeyAction::kExit);
  // A built-in key the sysop defined runs his action.
  KeyBinding own = find_key_binding(0x1500, keys);
  EXPECT_EQ(own.action, KeyAction::kUserKey);
  EXPECT_EQ(own.user_key, 3);
  // The same code without definitions gives the built-in rescan, which shows that the definition
  // above had replaced it.
  EXPECT_EQ(find_key_binding(0x1500, {}).action, KeyAction::kRescanOutbound);
  KeyBinding b = find_key_binding(0x7800, keys);
  EXPECT_EQ(b.action, KeyAction::kUserKey);
  // Index 1 and not 2: the earlier of two definitions of a code wins.
  EXPECT_EQ(b.user_key, 1);
  // 0x7900 is in neither the definitions nor the table.
  EXPECT_EQ(find_key_binding(0x7900, keys).action, KeyAction::kNone);
}

}  // namespace
}  // namespace korvex
