/*
 * Marks addresses as busy so that tasks and other mailers do not work on the same one at once. A
 * flag can take three forms, chosen by option bits: a named semaphore, a file of this task in
 * flag_dir, and a .BSY or .CSY file in the BSO. flag_test looks at the forms in options_.scan;
 * flag_create makes those in options_.create and takes back earlier ones when a later one fails;
 * flag_remove undoes them. table_ holds the semaphores this object raised, and a locked record
 * file lists them, so that a test can tell living holders from dead ones.
 */
#include "outbound/busy_flags.h"

#include <algorithm>
#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "outbound/bso.h"
#include "outbound/case_path.h"
#include "outbound/outbound_key.h"
#include "platform/file_lock.h"

namespace korvex {

namespace {

// Milliseconds spent waiting for a unit held by another task's test.
constexpr int kGiveBackTries = 50;

char kind_char(FlagKind kind) { return kind == FlagKind::kBusy ? '`' : '\''; }
std::string_view bso_flag_ext(FlagKind kind) { return kind == FlagKind::kBusy ? ".BSY" : ".CSY"; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = oem_toupper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal characters as a task number; -1 when they are not.
int parse_task(std::string_view two) {
  if (two.size() != 2) return -1;
  int hi = hex_digit(two[0]);
  int lo = hex_digit(two[1]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// Flag names have room for two digits, so the number is cut to 0..255, the range parse_task
// returns; 258 becomes 2.
int task_byte(int16_t task) { return static_cast<uint8_t>(task); }

// Such an address gets no flags: creation reports success and removal does nothing.
bool skip_address(const Address& a) { return a == kBareNumber; }

// Record files tell apart the BusyFlags objects of every task.
uint32_t g_record_counter = 0;

// The semaphore names listed in a record file.
std::vector<std::string> record_names(const std::string& path) {
  std::string data;
  std::vector<std::string> names;
  if (!read_file(path, &data).ok()) return names;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    if (end > at) names.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

// The shape write_record makes: SEM, eight digits, a dot, a backquote and two task digits, 3 + 8 +
// 1 + 1 + 2 = 15. The digits themselves are not checked here.
bool is_semaphore_record(std::string_view name) {
  return name.size() == 15 && name.substr(0, 3) == "SEM" && name[11] == '.' && name[12] == '`';
}

// Looks for words anywhere in the value, so their order and separators do not matter. Several
// words add up, and a value with none of them gives 0.
uint16_t parse_busy_flag_styles(std::string_view value) {
  uint16_t bits = 0;
  if (ifind(value, "Sem") != std::string_view::npos) bits |= kFlagStyleSem;
  if (ifind(value, "Bink") != std::string_view::npos) bits |= kFlagStyleBso;
  if (ifind(value, "Fdoor") != std::string_view::npos) bits |= kFlagStyleOwn;
  if (ifind(value, "Normal") != std::string_view::npos) bits |= kFlagStyleOwn;
  if (ifind(value, "Full") != std::string_view::npos) bits |= kFlagStyleAll;
  return bits;
}

std::string semaphore_name_for_path(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view rest = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return std::string(kSemaphorePrefix) + std::string(rest);
}

BusyFlags::BusyFlags(const OutboundDirs& dirs, const BusyFlagOptions& options, Clock& clock)
    : dirs_(dirs), options_(options), clock_(clock) {}

BusyFlags::~BusyFlags() {
  // A POSIX semaphore keeps its count after the last handle closes; give
  // back what this task raised, as closing the last Win32 handle would.
  for (SemaphoreSlot& s : table_) {
    if (!s.handle.is_open()) continue;
    give_back(s);
    s.handle.close();
  }
  // Comes after the units are given back: if the task dies before this point, the record still
  // names what it left raised.
  if (record_.is_open()) {
    (void)remove_file(record_path_);
    (void)record_.close();
  }
}

void BusyFlags::write_record() {
  if (dirs_.flag_dir.empty()) return;
  if (record_path_.empty()) {
    char name[32];
    // The process number above a counter of eight bits keeps the files of several objects apart:
    // process 0x1234 makes 00123400 first, then 00123401.
    uint32_t id = (static_cast<uint32_t>(process_id()) << 8) | (g_record_counter++ & 0xFF);
    std::snprintf(name, sizeof name, "SEM%08X.`%02X", static_cast<unsigned>(id),
                  task_byte(options_.task));
    record_path_ = path_with_slash(dirs_.flag_dir) + name;
  }
  // The file stays open for the life of the object, because its lock is what shows others that
  // this task is alive.
  if (!record_.is_open()) {
    if (!record_.open(record_path_, File::Mode::kCreate).ok()) return;
    // Shared: a reader's probe for an exclusive lock finds it; several
    // objects of one task never get in each other's way.
    (void)lock_file(record_, LockKind::kShared);
  }
  std::string text;
  for (const SemaphoreSlot& s : table_) {
    if (s.handle.is_open()) text += s.name + "\n";
  }
  (void)record_.truncate(0);
  (void)record_.write_at(0, text.data(), static_cast<int64_t>(text.size()));
}

BusyFlags::RecordHolders BusyFlags::record_holders(std::string_view name) {
  RecordHolders h;
  if (dirs_.flag_dir.empty()) return h;
  std::vector<DirEntry> files;
  (void)list_dir(dirs_.flag_dir, "SEM*", &files);
  for (const DirEntry& f : files) {
    if (f.is_dir || !is_semaphore_record(f.name)) continue;
    std::string path = path_join(dirs_.flag_dir, f.real_name);
    std::vector<std::string> names = record_names(path);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // The shared lock of a living owner blocks this probe. A record that nobody locks is taken as
    // left behind by a task that died.
    if (locked_elsewhere(path, LockKind::kExclusive)) {
      h.live = true;
    } else {
      h.dead.push_back(path);
    }
  }
  return h;
}

void BusyFlags::clear_dead_record(const std::string& path) {
  std::vector<std::string> names = record_names(path);
  (void)remove_file(path);
  for (const std::string& name : names) {
    NamedSemaphore sem;
    // Units carry no owner, so a semaphore that a living task lists too is left as it is;
    // otherwise its flag would be lost with the rest.
    if (!sem.open(name, false).ok() || record_holders(name).live) continue;
    while (sem.try_wait()) {
    }
    log_line(kDefaultLogColour, "Stale semaphore %s cleared", name.c_str());
  }
}

void BusyFlags::give_back(SemaphoreSlot& s) {
  // Another task's test holds one unit for a moment (it lowers the count and
  // raises it again); a unit not there now is taken a little later, or the
  // count would stay raised for good.
  int left = s.raised;
  for (int tries = 0; left > 0 && tries < kGiveBackTries; ++tries) {
    if (s.handle.try_wait()) {
      --left;
      // Success starts the wait over, so each unit gets close to 50 tries of its own.
      tries = 0;
    } else {
      sleep_ms(1);
    }
  }
  s.raised = left;
}

std::string BusyFlags::own_flag_path(const Address& a, FlagKind kind) const {
  if (dirs_.flag_dir.empty()) return {};
  char ext[8];
  std::snprintf(ext, sizeof ext, ".%c%02X", kind_char(kind), task_byte(options_.task));
  return path_with_slash(dirs_.flag_dir) + outbound_key_text(a) + ext;
}

std::string BusyFlags::bso_flag_path(const Address& a, FlagKind kind) const {
  return bso_path(dirs_, a, bso_flag_ext(kind));
}

std::string BusyFlags::semaphore_flag_name(const Address& a, FlagKind kind) {
  char buf[32];
  // Eight hexadecimal digits of the key, then .BSY or .CSY. Creating, testing and removing take
  // the name from here, so they agree on it.
  std::snprintf(buf, sizeof buf, "%08lX%s", static_cast<unsigned long>(outbound_key(a)),
                std::string(bso_flag_ext(kind)).c_str());
  return std::string(kSemaphorePrefix) + buf;
}

bool BusyFlags::stale(int64_t mtime) const {
  // In network mode no flag ages. A file dated in the future has a negative age and counts as
  // fresh.
  return !options_.network && clock_.now_seconds() - mtime > kStaleFlagSeconds;
}

void BusyFlags::note_busy(const Address& a, int task) {
  if (a.zone == 0 || options_.quiet || !status_line_) return;
  int64_t now = clock_.now_hundredths();
  // One note a second at most, over all addresses together: after a note at 500 hundredths, 599 is
  // dropped and 600 is shown. A negative last_note_ means none was shown yet.
  if (last_note_ >= 0 && now - last_note_ < 100) return;
  last_note_ = now;
  std::string text = std::string(message(kMsgBusy)) + " " +
                     (options_.own != nullptr ? format_address(*options_.own, a, {}, true, true)
                                              : format_address(a));
  if (task >= 0) text += " [" + std::to_string(task) + "]";
  status_line_(text);
}

int BusyFlags::other_task_flag(const Address& a, FlagKind kind) {
  if (dirs_.flag_dir.empty()) return -1;
  std::string key = outbound_key_text(a);
  std::string pattern = key + "." + kind_char(kind) + "??";
  std::vector<DirEntry> files;
  (void)list_dir(dirs_.flag_dir, pattern, &files);
  for (const DirEntry& f : files) {
    if (f.is_dir || f.name.size() != key.size() + 4 || f.name[key.size() + 1] != kind_char(kind)) {
      continue;
    }
    int task = parse_task(std::string_view(f.name).substr(key.size() + 2));
    if (task < 0) continue;
    bool ours = task == task_byte(options_.task);
    if (stale(f.mtime)) {
      // Ours is a leftover of an earlier run; another task's is ignored.
      if (ours) (void)remove_file(path_join(dirs_.flag_dir, f.real_name));
      continue;
    }
    // A fresh flag of this task is passed over, which lets flag_create call this right after
    // making its own file.
    if (!ours) return task;
  }
  return -1;
}

bool BusyFlags::flag_test(const Address& a, FlagKind kind) {
  bool held = false;
  if ((options_.scan & kFlagStyleSem) && semaphore_test(semaphore_flag_name(a, kind))) held = true;
  if (!held && (options_.scan & kFlagStyleBso) && !dirs_.bink_outbound.empty()) {
    if (std::optional<std::string> f = bso_find(dirs_, a, bso_flag_ext(kind))) {
      if (stale(file_mtime(*f))) {
        log_line(kDefaultLogColour, "Stale flag %s removed", f->c_str());
        (void)remove_file(*f);
      } else {
        held = true;
      }
    }
  }
  if (held) {
    note_busy(a, -1);
    return true;
  }
  if (options_.scan & kFlagStyleOwn) {
    int task = other_task_flag(a, kind);
    if (task >= 0) {
      note_busy(a, task);
      return true;
    }
  }
  return false;
}

int BusyFlags::flag_create(const Address& a, FlagKind kind) {
  if (skip_address(a)) return 0;
  std::string sem;
  if (options_.create & kFlagStyleSem) {
    sem = semaphore_flag_name(a, kind);
    if (semaphore_create(sem) != 0) return -1;
  }
  // own and sem stay empty when their form is not in use, so the undo steps below touch only what
  // this call made.
  std::string own;
  if ((options_.create & kFlagStyleOwn) && !dirs_.flag_dir.empty()) {
    own = own_flag_path(a, kind);
    Status st = create_exclusive(own);
    // Each task's file has its own name, so the exclusive creation alone
    // does not stop two tasks that tested at the same moment: whoever finds
    // the other's flag after making its own steps back.
    if (st.ok() && other_task_flag(a, kind) >= 0) {
      (void)remove_file(own);
      st.code = StatusCode::kExists;
    }
    if (!st.ok()) {
      if (!sem.empty()) semaphore_remove(sem);
      return -1;
    }
    // A call flag ends here when the own form made it; a .CSY file is made when that form is off.
    // flag_remove follows the same rule.
    if (kind == FlagKind::kCall) return 0;
  }
  if ((options_.create & kFlagStyleBso) && !dirs_.bink_outbound.empty()) {
    std::string path = bso_path_for_write(dirs_, a, bso_flag_ext(kind));
    Status st = make_dirs(path_dir(path));
    // Another program's flag in any letter case holds the node as well.
    if (st.ok() && bso_find(dirs_, a, bso_flag_ext(kind))) st.code = StatusCode::kExists;
    if (st.ok()) st = create_exclusive(path);
    if (!st.ok()) {
      if (!own.empty()) (void)remove_file(own);
      if (!sem.empty()) semaphore_remove(sem);
      return -1;
    }
  }
  return 0;
}

void BusyFlags::flag_remove(const Address& a, FlagKind kind) {
  if (a.zone == 0 || skip_address(a)) return;
  if (options_.create & kFlagStyleSem) semaphore_remove(semaphore_flag_name(a, kind));
  if ((options_.create & kFlagStyleOwn) && !dirs_.flag_dir.empty()) {
    (void)remove_file(own_flag_path(a, kind));
    if (kind == FlagKind::kCall) return;
  }
  if ((options_.create & kFlagStyleBso) && !dirs_.bink_outbound.empty()) {
    // Found by name, not by owner, so flag_remove is for addresses where flag_create succeeded.
    if (std::optional<std::string> f = bso_find(dirs_, a, bso_flag_ext(kind))) {
      (void)remove_file(*f);
    }
    if (a.zone != dirs_.main_zone) {
      std::string base = bso_base_path(dirs_, a);
      // The point directory goes first, as the zone directory is not empty while it is there.
      if (a.point != 0) {
        if (std::optional<std::string> pnt = find_any_case(path_dir(base))) (void)remove_dir(*pnt);
      }
      if (std::optional<std::string> zone = find_any_case(bso_zone_dir(dirs_, a.zone))) {
        (void)remove_dir(*zone);
      }
    }
  }
}

BusyFlags::SemaphoreSlot* BusyFlags::find_slot(std::string_view name) {
  for (SemaphoreSlot& s : table_) {
    if (s.handle.is_open() && s.name == name) return &s;
  }
  return nullptr;
}

int BusyFlags::semaphore_create(std::string_view name) {
  // A name raised before is raised again in the same slot, and raised adds up, so removal gives
  // back the full amount. Other holders are not looked for here; flag_test does that.
  SemaphoreSlot* slot = find_slot(name);
  if (!slot) {
    for (SemaphoreSlot& s : table_) {
      if (!s.handle.is_open()) {
        slot = &s;
        break;
      }
    }
    if (!slot) return -1;
    Status st = slot->handle.open(name, true);
    if (!st.ok()) {
      log_line(kDefaultLogColour, "%s", st.message.c_str());
      return -1;
    }
    slot->name = std::string(name);
    slot->raised = 0;
  }
  if (!slot->handle.post(kSemaphoreRaise).ok()) return -1;
  slot->raised += kSemaphoreRaise;
  write_record();
  return 0;
}

bool BusyFlags::semaphore_test(std::string_view name) {
  if (SemaphoreSlot* slot = find_slot(name)) {
    // A count above zero means held. Taking a unit is the way to see it, and the unit goes back at
    // once.
    if (!slot->handle.try_wait()) return false;
    (void)slot->handle.post(1);
    return true;
  }
  NamedSemaphore s;
  if (!s.open(name, false).ok()) return false;
  if (!s.try_wait()) return false;
  (void)s.post(1);
  RecordHolders holders = record_holders(name);
  // Without any record the raised count is believed, as it may come from a program that keeps
  // none.
  if (!holders.dead.empty() && !holders.live) {
    // POSIX semaphores outlive the task that raised them: one raised only
    // by tasks that died holds nothing.
    for (const std::string& record : holders.dead) clear_dead_record(record);
    if (!s.try_wait()) return false;
    (void)s.post(1);
  }
  return true;
}

void BusyFlags::semaphore_remove(std::string_view name) {
  if (SemaphoreSlot* slot = find_slot(name)) {
    give_back(*slot);
    slot->handle.close();
    slot->name.clear();
    slot->raised = 0;
    write_record();
    return;
  }
  // No slot here means the amount is unknown, so the count is taken down to zero, whoever raised
  // it.
  NamedSemaphore s;
  if (!s.open(name, false).ok()) return;
  while (s.try_wait()) {
  }
}

// Call it before this task makes flags: in task mode its own flag files are deleted whatever their
// age. The result counts the flag files of other tasks, so a task with three files counts three
// times.
int BusyFlags::clear_own_flags() {
  if (dirs_.flag_dir.empty()) return 0;
  std::vector<DirEntry> files;
  (void)list_dir(dirs_.flag_dir, "*", &files);
  // Semaphores an earlier run of this task number raised and never gave
  // back (it was killed): given back now, unless a live task holds them too.
  for (const DirEntry& f : files) {
    if (f.is_dir || !is_semaphore_record(f.name)) continue;
    if (parse_task(std::string_view(f.name).substr(13)) != task_byte(options_.task)) continue;
    std::string path = path_join(dirs_.flag_dir, f.real_name);
    // Another living run with this task number still holds the record.
    if (locked_elsewhere(path, LockKind::kExclusive)) continue;
    clear_dead_record(path);
  }
  if (!options_.task_mode) return 0;
  int others = 0;
  for (const DirEntry& f : files) {
    // Record names contain the same dot and backquote, so they would be taken for flags.
    if (f.is_dir || is_semaphore_record(f.name)) continue;
    size_t at = std::string::npos;
    for (size_t i = 0; i + 1 < f.name.size(); ++i) {
      if (f.name[i] == '.' && (f.name[i + 1] == '`' || f.name[i + 1] == '\'')) {
        at = i;
        break;
      }
    }
    if (at == std::string::npos) continue;
    int task = parse_task(std::string_view(f.name).substr(at + 2, 2));
    if (task < 0) continue;
    if (task == task_byte(options_.task)) {
      (void)remove_file(path_join(dirs_.flag_dir, f.real_name));
    } else {
      ++others;
    }
  }
  return others;
}

}  // namespace korvex
