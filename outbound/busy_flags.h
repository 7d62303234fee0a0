// Busy and call flags that keep tasks sharing one outbound from serving or
// calling the same node at once: own-style files in Flag_Dir, BSO .BSY/.CSY
// files and named semaphores, plus the task's table of semaphore handles.
// One BusyFlags per task, used from the main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/settings.h"
#include "outbound/outbound_dirs.h"
#include "platform/platform.h"

namespace korvex {

enum class FlagKind {
  kBusy,  // a session with the node is in progress
  kCall,  // the task is dialling the node
};

// Style bits of Busy_Flags_Scan and Busy_Flags_Create.

// A file flag older than this (seconds) was left by a task that died.
inline constexpr int64_t kStaleFlagSeconds = 18000;
// Prefix of every semaphore name.
inline constexpr std::string_view kSemaphorePrefix = "KORVEX_SEM_";
// Entries of a task's semaphore table.
inline constexpr size_t kSemaphoreTableSize = 256;
// What semaphore_create adds to the count.
inline constexpr int kSemaphoreRaise = 2;

// The style bits of a Busy_Flags_Scan / Busy_Flags_Create value: the words
// found anywhere in it, without regard to case (none found: 0).
[[nodiscard]] uint16_t parse_busy_flag_styles(std::string_view value);

struct BusyFlagOptions {
  uint16_t scan = kFlagStyleOwn;    // Busy_Flags_Scan
  uint16_t create = kFlagStyleOwn;  // Busy_Flags_Create
  int16_t task = 1;                 // task number (-N)
  bool network = false;             // -NETWORK / -NETWARE: flags never go stale
  bool quiet = false;               // -M: no busy notes on the status line
  bool task_mode = false;           // TASK_Mode given (MASTER or SLAVE)
  bool master = true;               // TASK_Mode MASTER, or no TASK_Mode
  // Busy notes show addresses in the short form and by alias name with
  // these; null: the full form.
  const OwnAddresses* own = nullptr;
};

// "KORVEX_SEM_" + the rest of a path after its last '/' (or '\\').
[[nodiscard]] std::string semaphore_name_for_path(std::string_view path);

class BusyFlags {
 public:
  // Receives the status-line text of a busy node ("Busy: 1:2/3 [2]").
  using StatusLine = std::function<void(const std::string&)>;

  BusyFlags(const OutboundDirs& dirs, const BusyFlagOptions& options, Clock& clock);
  ~BusyFlags();  // closes the table's handles; what they raised is given back
  BusyFlags(const BusyFlags&) = delete;
  BusyFlags& operator=(const BusyFlags&) = delete;

  void set_status_line(StatusLine s) { status_line_ = std::move(s); }
  void set_options(const BusyFlagOptions& o) { options_ = o; }
  const BusyFlagOptions& options() const { return options_; }

  // True when another task or program holds the node's flag of that kind.
  [[nodiscard]] bool flag_test(const Address& a, FlagKind kind);
  // Creates the flag in every Busy_Flags_Create style: 0, or -1 when a file
  // flag exists already (the node is busy; nothing of ours is left behind).
  [[nodiscard]] int flag_create(const Address& a, FlagKind kind);
  // Removes our flag of that kind.
  void flag_remove(const Address& a, FlagKind kind);

  // Named semaphores: raise by 2 (0, or -1 when it cannot be opened or the
  // table is full); set when the count is above 0; give back ours or drain.
  int semaphore_create(std::string_view name);
  [[nodiscard]] bool semaphore_test(std::string_view name);
  void semaphore_remove(std::string_view name);

  // Deletes this task's own-style flags (left by an earlier run that died;
  // only with TASK_Mode) and gives back the semaphores an earlier run of
  // this task number left raised; returns how many own-style flags of
  // other tasks are there.
  int clear_own_flags();

  // Names: Flag_Dir file of the own style, BSO file, semaphore.
  [[nodiscard]] std::string own_flag_path(const Address& a, FlagKind kind) const;
  [[nodiscard]] std::string bso_flag_path(const Address& a, FlagKind kind) const;
  [[nodiscard]] static std::string semaphore_flag_name(const Address& a, FlagKind kind);

 private:
  struct SemaphoreSlot {
    std::string name;
    NamedSemaphore handle;
    int raised = 0;  // what this task added to the count
  };
  SemaphoreSlot* find_slot(std::string_view name);
  // The record of the semaphores this object raised: a file in Flag_Dir
  // that it holds locked while it lives, so that a test by another task can
  // tell a semaphore left by a task that died (record no longer locked)
  // from one that a live task holds.
  void write_record();
  // Whether live tasks and tasks that died list the semaphore as raised.
  struct RecordHolders {
    bool live = false;
    std::vector<std::string> dead;  // records of tasks that died
  };
  RecordHolders record_holders(std::string_view name);
  // Gives back what a dead task's record lists (unless a live task lists
  // it too) and deletes the record.
  void clear_dead_record(const std::string& path);
  void give_back(SemaphoreSlot& s);
  bool stale(int64_t mtime) const;
  // The number of another task holding a fresh own-style flag, or -1.
  int other_task_flag(const Address& a, FlagKind kind);
  void note_busy(const Address& a, int task);

  OutboundDirs dirs_;
  BusyFlagOptions options_;
  Clock& clock_;
  StatusLine status_line_;
  int64_t last_note_ = -1;  // hundredths of the last status-line note
  std::array<SemaphoreSlot, kSemaphoreTableSize> table_;
  std::string record_path_;  // empty until the first semaphore is raised
  File record_;
};

// A record file of raised semaphores: "SEM", eight hexadecimal digits that
// tell the objects of all tasks apart, ".", a backquote and the task number.
[[nodiscard]] bool is_semaphore_record(std::string_view name);

}  // namespace korvex
