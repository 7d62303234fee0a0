/*
 * Drives KeyQueues through its public calls with a FakeClock, so the time spent waiting in get_key
 * can be checked. The cases cover order, capacity, the precedence of stuffed keys and key macros;
 * the last one runs a second thread against the reader.
 */
#include "screen/key_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace korvex {
namespace {

TEST(KeyQueues, TypedKeysComeOutInTheOrderTyped) {
  FakeClock clock;
  KeyQueues q(clock);
  ASSERT_TRUE(q.push_typed('a'));
  ASSERT_TRUE(q.push_typed('b'));
  EXPECT_EQ(q.get_key(), 'a');
  EXPECT_EQ(q.get_key(), 'b');
  EXPECT_FALSE(q.key_waiting());
}

TEST(KeyQueues, The101stTypedKeyIsLost) {
  FakeClock clock;
  KeyQueues q(clock);
  // Distinct codes show which keys survive: 0x100 to 0x163 come back in order, and 0x164, the
  // 101st, is the one refused.
  for (int i = 0; i < 101; ++i) {
    bool kept = q.push_typed(static_cast<KeyCode>(0x100 + i));
    EXPECT_EQ(kept, i < 100) << i;
  }
  EXPECT_EQ(q.typed_count(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q.take_key(), 0x100 + i);
  EXPECT_EQ(q.take_key(), kKeyNone);
}

TEST(KeyQueues, StuffedKeysComeFirstAndAreMarked) {
  FakeClock clock;
  KeyQueues q(clock);
  // Although 't' is queued first, the stuffed 3 and 4 have to come out before it.
  ASSERT_TRUE(q.push_typed('t'));
  ASSERT_EQ(q.stuff_key(3), KeyQueueResult::kOk);
  ASSERT_EQ(q.stuff_key(4), KeyQueueResult::kOk);
  EXPECT_EQ(q.get_key(), 3);
  EXPECT_TRUE(q.last_key_was_stuffed());
  EXPECT_EQ(q.get_key(), 4);
  EXPECT_EQ(q.get_key(), 't');
  EXPECT_FALSE(q.last_key_was_stuffed());
}

TEST(KeyQueues, StuffedQueueRefusesThe101stKey) {
  FakeClock clock;
  KeyQueues q(clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q.stuff_key(static_cast<KeyCode>(i + 1)), KeyQueueResult::kOk);
  EXPECT_EQ(q.stuff_key(0x4242), KeyQueueResult::kFull);
  EXPECT_EQ(q.take_key(), 1);
  EXPECT_EQ(q.stuff_key(0x4242), KeyQueueResult::kOk);
}

TEST(KeyQueues, ClearKeysEmptiesOnlyTheTypedQueue) {
  FakeClock clock;
  KeyQueues q(clock);
  ASSERT_TRUE(q.push_typed('x'));
  ASSERT_EQ(q.stuff_key('s'), KeyQueueResult::kOk);
  q.clear_keys();
  EXPECT_EQ(q.take_key(), 's');
  EXPECT_FALSE(q.key_waiting());
}

TEST(KeyQueues, GetKeyWaitsRunningTheIdleHookAndRecordsActivity) {
  FakeClock clock;
  clock.set_seconds(1000);
  KeyQueues q(clock);
  int idle = 0;
  q.set_idle_hook([&] {
    // get_key looks again right after the hook, so the third pass, which pushes the key, does not
    // sleep.
    if (++idle == 3) q.push_typed('k');
  });
  EXPECT_EQ(q.get_key(), 'k');
  EXPECT_EQ(idle, 3);
  // Two 50 ms sleeps passed before the key came.
  EXPECT_EQ(clock.now_hundredths(), 10);
  EXPECT_EQ(q.activity_time(), 1000);
}

struct MacroCase {
  const char* text;
  std::vector<KeyCode> keys;
};

// The row <Alt- expects kOk with no keys, because a name that reads as 0 is skipped rather than
// refused; a<F2 shows that an unclosed name runs to the end of the text.
TEST(FeedKeyMacro, ReadsNamesAndCharactersInOrder) {
  const MacroCase kCases[] = {
      {"  ab", {'a', 'b'}},
      {"<Alt-X>", {0x2D00}},
      {"x<Ret>y<F1>", {'x', 0x0D, 'y', 0x3B00}},
      {"<Ctrl-Tab><Alt-=>", {0x9400, 0x8300}},
      {"<Alt-", {}},      // an unfinished name that reads as nothing
      {"a<F2", {'a', 0x3C00}},
      {"", {}},
  };
  for (const MacroCase& c : kCases) {
    SCOPED_TRACE(c.text);
    FakeClock clock;
    KeyQueues q(clock);
    ASSERT_EQ(q.feed_key_macro(c.text), KeyQueueResult::kOk);
    std::vector<KeyCode> got;
    while (q.key_waiting()) got.push_back(q.take_key());
    EXPECT_EQ(got, c.keys);
  }
}

TEST(FeedKeyMacro, RefusesMoreThan99KeysAndStuffsNothing) {
  FakeClock clock;
  KeyQueues q(clock);
  // The queue is empty and would hold 100 keys, so this refusal comes from the macro limit of 99.
  EXPECT_EQ(q.feed_key_macro(std::string(100, 'z')), KeyQueueResult::kFull);
  EXPECT_EQ(q.stuffed_count(), 0);
  EXPECT_EQ(q.feed_key_macro(std::string(99, 'z')), KeyQueueResult::kOk);
  EXPECT_EQ(q.stuffed_count(), 99);
}

TEST(FeedKeyMacro, FillsTheQueueAndDropsTheRest) {
  FakeClock clock;
  KeyQueues q(clock);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(q.stuff_key('s'), KeyQueueResult::kOk);
  // With 60 keys queued, 40 of the 50 fit; the last 10 are lost and the result is still kOk.
  EXPECT_EQ(q.feed_key_macro(std::string(50, 'm')), KeyQueueResult::kOk);
  EXPECT_EQ(q.stuffed_count(), 100);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(q.take_key(), 's');
  for (int i = 0; i < 40; ++i) ASSERT_EQ(q.take_key(), 'm');
  EXPECT_EQ(q.take_key(), kKeyNone);
}

TEST(KeyQueues, TypedKeysFromAnotherThreadKeepTheirOrder) {
  FakeClock clock;
  KeyQueues q(clock);
  std::thread typist([&] {
    // 2000 keys are far more than the queue holds, so the typist retries while push_typed refuses.
    // Codes start at 1 because 0 is kKeyNone, which the reader takes for an empty queue.
    for (int i = 0; i < 2000; ++i) {
      while (!q.push_typed(static_cast<KeyCode>(i + 1))) std::this_thread::yield();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    KeyCode k;
    while ((k = q.take_key()) == kKeyNone) std::this_thread::yield();
    ASSERT_EQ(k, i + 1);
  }
  typist.join();
}

}  // namespace
}  // namespace korvex
