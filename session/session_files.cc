/*
 * Serves a file transfer protocol for one session: it hands out files to send, decides what
 * becomes of files offered by the remote, and deals with received ones. prepare_transfer comes
 * first and clears the work directory, the counters and the abort mark. On the sending side an
 * entry from the send list waits in handed_ until file_sent reports it back to the list. On the
 * receiving side decide_incoming_file leaves its result in pending_, which open_incoming_file and
 * file_received then use, so offers are handled one at a time. Progress calls feed the time and
 * speed limits, which hang up and set abort_.
 */
#include "session/session_files.h"

#include <algorithm>
#include <cstdio>

#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "platform/platform.h"
#include "protocols/transfer_log.h"
#include "session/inbound_names.h"
#include "session/session_file_io.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr int kLimitCheckHundredths = 1000;  // limits are looked at every 10 s
constexpr int kMinCpsGraceSeconds = 80;      // a file's start is not judged
// An FTS-0001 packet is a 58-byte header, its messages and a closing zero word of 2 bytes, so one
// of 60 bytes or less holds no message.
constexpr int kSmallPacket = 60;             // a packet without messages

// An empty message text counts as not defined and gives way to the fallback.
const char* word(int n, const char* fallback) {
  const char* t = message(n);
  return *t ? t : fallback;
}

// Byte count as the waiting-mail line shows it.
std::string size_text(int64_t bytes) {
  char buf[32];
  // Divisions round down: 1536 bytes show as 1k. Kilobytes run up to 10239k, and exactly 10 MB is
  // the first size shown in M.
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(bytes));
  } else if (bytes < 10 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%ldk", static_cast<long>(bytes / 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%ldM", static_cast<long>(bytes / (1024 * 1024)));
  }
  return buf;
}

bool has_dir(std::string_view name) { return name.find('/') != std::string_view::npos; }

}  // namespace

std::string choose_work_dir(const Settings& s) {
  return path_with_slash(s.task_temp_dir.empty() ? s.sys_path : s.task_temp_dir);
}

// The korvex:: prefix is needed: a plain disk_free would find this member and call itself without
// end.
std::optional<uint64_t> SessionServices::disk_free(const std::string& dir) {
  return korvex::disk_free(dir);
}

// An unreadable file gives nullopt, an empty one an empty list. Blank lines stay as empty strings,
// but a newline at the very end adds none: "a\nb\n" gives two lines.
std::optional<std::vector<std::string>> SessionServices::read_list_file(const std::string& path) {
  std::string data;
  if (!read_file(path_from_config(path), &data).ok()) return std::nullopt;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    lines.emplace_back(trim(std::string_view(data).substr(at, end - at)));
    at = end + 1;
  }
  return lines;
}

// triggers may be null; mark_triggers and run_marked then do nothing.
SessionFiles::SessionFiles(const Settings& settings, SessionFacts facts, SessionServices& services,
                           Clock& clock, std::vector<ProcessTrigger>* triggers)
    : settings_(settings),
      facts_(std::move(facts)),
      services_(services),
      clock_(clock),
      triggers_(triggers) {
  // write_session_info puts file names straight behind work_dir, so the closing slash must be
  // there from the start.
  facts_.work_dir = path_with_slash(facts_.work_dir);
  inbound_ =
      path_with_slash(facts_.protected_session ? settings_.files : settings_.files_unsecured);
  session_start_ = clock_.now_seconds();
  last_limit_check_ = clock_.now_hundredths();
}

// ------------------------------------------------------------------ prepare

void SessionFiles::prepare_transfer(SendListSource* send_list) {
  static const char* const kNamed[] = {"FAILED.TXT", "PENDED.TXT",   "FAILED.PKH",
                                       "FREQ.PKH",   "K-SERVER.PKH", "K-SERVER.TXT"};
  // Leftovers would mix with the new session: add_to_session_list appends to INBOUND.TMP and
  // OUTBOUND.TMP, and handle_request appends to an .RQ file that exists already.
  static const char* const kPatterns[] = {"*.PKH", "*.REQ", "*.RQ", "*.TMP", "K-SERV*.*"};
  const std::string& work = facts_.work_dir;
  if (!work.empty()) {
    (void)make_dirs(work);
    for (const char* name : kNamed) {
      if (std::optional<DirEntry> e = find_file(work, name)) {
        if (!e->is_dir) (void)remove_file(path_join(work, e->real_name));
      }
    }
    for (const char* pattern : kPatterns) {
      std::vector<DirEntry> entries;
      if (!list_dir(work, pattern, &entries).ok()) continue;
      for (const DirEntry& e : entries) {
        if (!e.is_dir) (void)remove_file(path_join(work, e.real_name));
      }
    }
  }
  if (facts_.calling && facts_.from_queue) services_.remove_hold_markers(facts_.remote_main);

  counters_ = SessionCounters{};
  abort_ = false;
  session_start_ = clock_.now_seconds();
  last_limit_check_ = clock_.now_hundredths();
  // Worked out again from facts_ as they stand now, because the protected state selects the
  // directory.
  inbound_ =
      path_with_slash(facts_.protected_session ? settings_.files : settings_.files_unsecured);
  if (!inbound_.empty()) (void)make_dirs(inbound_);

  send_list_ = send_list;
  second_pass_ = false;
  // The remote takes nothing on this call. With send_list_ null both hand-out methods return false
  // at once, and to_send stays 0, so no waiting mail is announced.
  if (facts_.calling && facts_.send_restriction == kSendNothing) {
    log_line(kColour, "%s", word(kMsgRemoteHoldsAll, "Remote holds all traffic (HAT)"));
    services_.create_hold_marker(facts_.remote_main, ".HAT");
    send_list_ = nullptr;
  }
  if (send_list_) counters_.to_send = send_list_->bytes_to_send();
  if (counters_.to_send > 0) {
    log_message(kColour, kMsgMailWaiting, "Mail waiting for the remote: %s",
                size_text(counters_.to_send).c_str());
  }
}

// ------------------------------------------------------------------ sending

bool SessionFiles::next_file_to_send(OutgoingEntry* entry) {
  // Entries that hand_out passes over are skipped here, so the protocol sees only files it can try
  // to send.
  if (!send_list_) return false;
  SendItem e;
  for (;;) {
    if (!send_list_->next(&e)) {
      // The first walk is over: outbound made during the session follows.
      if (!second_pass_ && facts_.send_restriction == kSendFree) {
        // Set before the list is extended, so that the next end of the walk really ends it.
        // Otherwise outbound that keeps appearing could hold the session here.
        second_pass_ = true;
        if (send_list_->add_session_outbound()) continue;
      }
      // Cleared at the end, so a later batch in the same session may again pick up new outbound
      // once.
      second_pass_ = false;
      return false;
    }
    if (hand_out(std::move(e), entry)) return true;
  }
}

// Hands out request lists ahead of the other files. The walk does not move, and its end is not
// reached here, so no session outbound is added.
bool SessionFiles::next_request_to_send(OutgoingEntry* entry) {
  if (!send_list_) return false;
  SendItem e;
  while (send_list_->next_request(&e)) {
    if (hand_out(std::move(e), entry)) return true;
  }
  return false;
}

// Turns a list entry into one for the protocol; false means the entry is passed over and the
// caller asks for the next. Disabled entries and those without a path are dropped without a report
// to the list.
bool SessionFiles::hand_out(SendItem e, OutgoingEntry* entry) {
  if ((e.flags_b & kSendItemDisabled) != 0 || e.path.empty()) return false;
  std::optional<FileInfo> info = file_info(e.path);
  if (info && info->is_dir) info.reset();
  // Attached files and flow file entries may have vanished since the list was built. Their bytes
  // leave the waiting total, held at 0 or above, and the list gets no report. An entry without
  // these flags goes on even when its file is missing.
  if ((e.flags_a & (kSendMustExistAttach | kSendMustExistFlow)) != 0 && !info) {
    counters_.to_send = std::max<int64_t>(0, counters_.to_send - e.size);
    return false;
  }
  // The placeholder size is replaced before the item is stored, because file_sent later subtracts
  // e.size from the waiting total.
  if (e.size == kSendSizeUnknown && info) e.size = static_cast<uint32_t>(info->size);
  // Reported as sent without reaching the protocol, so the list can finish with the packet as
  // after a real delivery.
  if ((e.flags_a & kSendNetmailPacket) != 0 && info && info->size <= kSmallPacket) {
    // A packet without messages counts as sent.
    send_list_->after_send(e, kSendItemSent);
    return false;
  }
  // The reference travels through the protocol in aux and is the key under which file_sent finds
  // the item again.
  int64_t ref = next_ref_++;
  entry->path = e.path;
  entry->send_as = e.send_as;
  entry->aux = ref;
  // Must stay behind the copies above, since the move empties e.
  handed_[ref] = std::move(e);
  return true;
}

// A directory counts as missing, and the outputs are left untouched when the result is false.
bool SessionFiles::stat_outgoing(const std::string& path, int64_t* size, int64_t* mtime) {
  std::optional<FileInfo> info = file_info(path);
  if (!info || info->is_dir) return false;
  *size = info->size;
  *mtime = info->mtime;
  return true;
}

std::unique_ptr<OutgoingFile> SessionFiles::open_outgoing_file(const std::string& path,
                                                               const std::string& send_as) {
  file_started_ = clock_.now_seconds();
  // The start position is not known yet, as the remote may ask for a resume; the first progress
  // call fills it in.
  file_start_pos_ = -1;
  return open_send_file(path, send_as, facts_.remote_main);
}

void SessionFiles::file_sent(const OutgoingEntry& entry, const SendReport& report) {
  // Bytes and seconds count even for a failed file or an unknown reference, since the minimum
  // speed check averages over them.
  counters_.bytes_sent += report.bytes;
  counters_.seconds_sending += report.seconds;
  auto it = handed_.find(entry.aux);
  if (it == handed_.end()) return;
  SendItem e = std::move(it->second);
  // The item is taken out of handed_, so a second report for the same reference cannot reach the
  // list twice.
  handed_.erase(it);
  SendItemResult result = kSendItemFailed;
  if (report.result == kSendDelivered && (report.missing || report.changed)) {
    // Not there to send, or not the file that went out: nothing that
    // refers to it may count it sent (no delete, no message marked sent).
    result = kSendItemRefused;
    // A changed file did go over the line and counts as a file sent, though the list hears that it
    // was refused.
    if (report.changed) ++counters_.files_sent;
  } else if (report.result == kSendDelivered) {
    result = kSendItemSent;
    // A file the remote skipped is listed too, because it has it already; only the count of files
    // sent leaves it out.
    add_to_session_list(e.path, "OUTBOUND.TMP");
    if (!report.skipped) ++counters_.files_sent;
  } else if (report.result == kSendRefused) {
    result = kSendItemRefused;
  }
  // A failed file still waits to be sent, so its bytes stay in the total.
  if (result != kSendItemFailed) {
    counters_.to_send = std::max<int64_t>(0, counters_.to_send - e.size);
  }
  if (send_list_) send_list_->after_send(e, result);
}

// ------------------------------------------------------------------ receiving

IncomingDecision SessionFiles::refuse() {
  // Clearing pending_ lets go of any twin it held and makes open_incoming_file turn down a
  // decision from before.
  pending_ = Pending{};
  return IncomingDecision{};
}

// Renames an existing file to the first free name of the ladder, so that a new file can have its
// name. False means the name is still taken and the caller must refuse the offer.
bool SessionFiles::move_out_of_way(const std::string& dir, const std::string& existing,
                                   const std::string& name, bool work_dir) {
  for (int n = 1; n <= kRenameTries; ++n) {
    std::string candidate = oem_upper(rename_candidate(name, work_dir, n));
    if (find_file(dir, candidate, true)) continue;
    Status st = move_file(path_join(dir, existing), path_join(dir, candidate), false);
    // Another task can take the candidate between the look and the move. The move does not
    // overwrite, so this only leads on to the next name.
    if (st.code == StatusCode::kExists) continue;
    if (!st.ok()) {
      log_line(kColour, "! %s", st.message.c_str());
      return false;
    }
    log_line(kColour, "? %s %s %s", existing.c_str(), word(kMsgRenamedTo, "renamed to"),
             candidate.c_str());
    return true;
  }
  log_message(kColour, kMsgNoFreeName, "No free name for %s, file refused",
              rename_wildcard(name, work_dir).c_str());
  return false;
}

// Decides name, directory, resume position and conflicts for an offered file. The steps depend on
// their order: the local name must be settled before files of that name are examined, and the
// resume position must be known before the space check. An accepted result is kept in pending_ for
// the open and the final report.
IncomingDecision SessionFiles::decide_incoming_file(std::string_view offered, int64_t length,
                                                    int64_t unix_time) {
  Pending p;
  p.length = std::max<int64_t>(length, 0);

  // The file's time
  std::optional<DosStamp> stamp = dos_stamp(unix_time);
  p.mtime = unix_time;
  if (!stamp) {
    log_line(kColour, "%s (unix)0x%lX", word(kMsgBadFileTime, "Bad file time"),
             static_cast<unsigned long>(unix_time));
    p.mtime = kFallbackFileTime;
    // same_file below reads through stamp without a test, so the fallback time must be one that
    // has a DOS form.
    stamp = dos_stamp(p.mtime);
  }

  // A safe local name
  CleanedName cleaned = clean_offered_name(offered, settings_.inbound_long_names);
  const std::string shown = printable_name(offered);
  if (cleaned.changed) {
    char text[200];
    format_message(text, sizeof text, kMsgNameChanged, "Received name %s changed", shown.c_str());
    log_line(kColour, "%s: %s", text, cleaned.name.c_str());
  }
  p.name = cleaned.name;

  // The directory
  p.work_dir = ifind(p.name, ".REQ") != std::string_view::npos ||
               (settings_.unpack && ifind(p.name, ".PKT") != std::string_view::npos);
  // Requests, and packets that are to be unpacked, go to the work directory; the rest goes to the
  // inbound.
  const std::string dir = p.work_dir ? facts_.work_dir : inbound_;
  if (dir.empty()) {
    log_line(kColour, "! %s %s: no directory", word(kMsgCannotOpenReceived, "Unable to open"),
             p.name.c_str());
    return refuse();
  }
  (void)make_dirs(dir);
  p.path = path_join(dir, p.name);
  ListFileReader reader = [this](const std::string& file) {
    return services_.read_list_file(file);
  };

  // Skipped by the configuration: it counts as complete already
  if (rx_lists_match(settings_.rx_skip_file, p.name, reader)) {
    log_line(kColour, "%s %s.", word(kMsgSkipping, "Skipping"), p.name.c_str());
    // An offset equal to the length leaves the sender nothing to send. No twin is taken, and
    // skip_listed tells file_received to neither show nor list a file.
    p.offset = p.length;
    p.skip_listed = true;
    pending_ = p;
    IncomingDecision d;
    d.action = IncomingDecision::kReceive;
    d.path = p.path;
    d.offset = p.offset;
    return d;
  }

  // Refused by the configuration (only Hydra can say so)
  bool refused = false;
  if ((facts_.protocol == kProtocolHydra || facts_.protocol == kProtocolXHydra) &&
      rx_lists_match(settings_.rx_refuse_file, p.name, reader)) {
    log_line(kColour, "%s %s.", word(kMsgRefusing, "Refusing"), p.name.c_str());
    // Only noted here; the name and space checks still run before the refusal is carried out.
    refused = true;
  }

  // A file of that name is there already. A hidden one is an incomplete
  //    file: we lock it before we look at it, and one that another task
  //    holds locked is being received there right now. It is left alone and
  //    this file takes the next free name of the ladder instead.
  std::vector<DirEntry> found;
  std::optional<DirEntry> hidden, visible;
  // Step 0 tries the offered name itself and may find files to resume or replace. From step 1 on a
  // candidate is accepted only when no file, hidden or visible, bears it.
  for (int n = 0;; ++n) {
    if (n > kRenameTries) {
      log_message(kColour, kMsgNoFreeName, "No free name for %s, file refused",
                  rename_wildcard(p.name, p.work_dir).c_str());
      return refuse();
    }
    std::string candidate = n == 0 ? p.name : oem_upper(rename_candidate(p.name, p.work_dir, n));
    found.clear();
    hidden.reset();
    visible.reset();
    (void)list_dir(dir, candidate, &found, true);
    for (const DirEntry& e : found) {
      // list_dir takes a pattern, so its hits are compared with the exact name once more.
      if (e.is_dir || !iequals(e.name, candidate)) continue;
      if (e.hidden && !hidden) hidden = e;
      if (!e.hidden && !visible) visible = e;
    }
    if (n > 0 && (hidden || visible)) continue;
    if (hidden) {
      p.twin = std::make_shared<File>();
      // Only locks an existing file: with creation allowed, one that was finished or removed
      // meanwhile would come back empty.
      Status st = take_incoming_twin(path_join(dir, hidden->real_name), false, p.twin.get());
      if (st.code == StatusCode::kExists) {
        if (n == 0) {
          log_line(kColour, "? %s %s", p.name.c_str(), "is being received by another task");
        }
        p.twin.reset();
        continue;
      }
      if (!st.ok()) {
        p.twin.reset();
        hidden.reset();  // gone meanwhile
      } else if (std::optional<FileInfo> now = file_info(path_join(dir, hidden->real_name))) {
        // The listing was read before the lock was ours, and another task may have written since.
        // The resume position must be the size as it is now.
        hidden->size = now->size;
        hidden->mtime = now->mtime;
      }
    }
    if (n > 0) {
      log_line(kColour, "? %s %s %s", p.name.c_str(), "received as", candidate.c_str());
      p.name = candidate;
    }
    break;
  }
  p.path = path_join(dir, p.name);
  // A file is taken for the offered one when its time agrees as a DOS stamp and it is not longer
  // than the offer. A longer file cannot be its beginning.
  auto same_file = [&](const DirEntry& e) {
    std::optional<DosStamp> s = dos_stamp(e.mtime);
    return s && dos_stamps_match(*s, *stamp) && e.size <= p.length;
  };
  // Two offers whose names had to be changed (shortened to 8.3, say) may
  // meet under one local name: a visible file of that name is then never
  // taken for this one, so that a different file is not skipped as here
  // already (and deleted by its sender).
  const bool name_shared = cleaned.changed;
  // -1 means nothing to resume, which differs from 0, an empty file that belongs to this offer.
  int64_t resume = -1;
  if (visible && !name_shared && same_file(*visible) && visible->size == p.length) {
    // The file is here whole: an incomplete or complete hidden copy of it
    // is one copy too many.
    if (hidden) (void)remove_file(path_join(dir, hidden->real_name));
    p.twin.reset();
    // With the hidden copy out of the way the visible file is picked up below: for 5000 bytes
    // resume becomes 5000, which equals the length, and the offer counts as complete.
    hidden.reset();
  }
  if (hidden) {
    if (same_file(*hidden)) {
      resume = hidden->size;
      p.path = path_join(dir, hidden->name);
    }
    // Otherwise it is an incomplete earlier file of another date, not this
    // one: it is ours now and the new file is written over it from 0.
  }
  if (visible) {
    // A resumable hidden file has priority. Only without one is a visible file continued, and
    // open_write_behind then hides it first.
    if (resume < 0 && !name_shared && same_file(*visible)) {
      resume = visible->size;
      p.resume_visible = true;
      p.path = path_join(dir, visible->name);
    } else if (rx_lists_match(settings_.rx_overwrite, p.name, reader)) {
      log_message(kColour, kMsgOverwriting, "Overwriting %s", p.name.c_str());
      p.replace_visible = true;
      // When a hidden file is being resumed its path stays; the visible one is replaced once that
      // file is complete.
      if (resume < 0) p.path = path_join(dir, visible->name);
    } else if (!move_out_of_way(dir, visible->name, p.name, p.work_dir)) {
      return refuse();
    }
  }
  p.offset = std::max<int64_t>(resume, 0);
  // The test on resume matters for empty files: a new one of length 0 has offset 0 as well, but
  // must still be created and received.
  p.complete = resume >= 0 && p.offset == p.length;
  if (p.resume_visible && p.offset == p.length) p.resume_visible = false;  // complete already

  // Space for what is still to come
  int64_t need = p.length - p.offset;
  // Only the missing part has to fit: 5000000 bytes resumed at 3000000 need 2000000. When the free
  // space cannot be told, the file is accepted.
  std::optional<uint64_t> free = services_.disk_free(dir);
  if (need > 0 && free && *free < static_cast<uint64_t>(need)) {
    log_line(kColour, "%s %s: %ld %s", word(kMsgNotEnoughDiskSpace, "Not enough disk space on"),
             dir.c_str(), static_cast<long>(p.length), word(kMsgBytesNeeded, "bytes needed"));
    pending_exit_code_ = kExitDiskFull;
    return refuse();
  }
  if (refused) return refuse();

  // What the remote still has for us
  counters_.remote_remaining = std::max(counters_.remote_remaining, p.length) - p.offset;

  // A complete file needs no twin, a hidden one found above is locked already, and a visible one
  // to be resumed is hidden when it is opened. What remains is a new file with offset 0.
  if (!p.complete && !p.twin && !p.resume_visible) {
    // Take the name before telling the sender to start: a task that
    // decides on the same name a moment later finds it locked.
    p.twin = std::make_shared<File>();
    Status st = take_incoming_twin(hidden_path(p.path), true, p.twin.get());
    // The whole decision is made again, at most three times; after that the clash is refused like
    // any other error. Repeating it does not distort remote_remaining: the offset is 0 here, so
    // the same maximum comes out.
    if (st.code == StatusCode::kExists && decide_retries_ < 3) {
      // Another task took the same name a moment ago: the next look
      // finds its file and takes the next name.
      p.twin.reset();
      ++decide_retries_;
      IncomingDecision again = decide_incoming_file(offered, length, unix_time);
      decide_retries_ = 0;
      return again;
    }
    if (!st.ok()) {
      log_line(kColour, "! %s %s: %s", word(kMsgCannotOpenReceived, "Unable to open"),
               p.path.c_str(), st.message.c_str());
      return refuse();
    }
  }
  // The copy shares the twin with p, so the lock outlives this call and lasts until the file is
  // opened, finished or refused.
  pending_ = p;
  IncomingDecision d;
  d.action = IncomingDecision::kReceive;
  d.path = p.path;
  d.offset = p.offset;
  d.complete = p.complete;
  return d;
}

std::unique_ptr<IncomingFile> SessionFiles::open_incoming_file(const IncomingDecision& decision) {
  // The decision must be the one made last, because the plan below is filled from pending_.
  if (decision.action != IncomingDecision::kReceive || decision.path != pending_.path) {
    log_line(kColour, "! %s %s", word(kMsgCannotOpenReceived, "Unable to open"),
             decision.path.c_str());
    return nullptr;
  }
  IncomingPlan plan;
  plan.path = pending_.path;
  plan.offset = decision.offset;
  plan.length = pending_.length;
  plan.mtime = pending_.mtime;
  plan.resume_visible = pending_.resume_visible;
  plan.replace_visible = pending_.replace_visible;
  plan.incomplete_hidden = !pending_.work_dir;
  // Holds for packets in the inbound too, when unpacking is off: a partial packet is never kept
  // for a resume.
  plan.delete_incomplete = ifind(pending_.name, ".PKT") != std::string_view::npos;
  plan.debug = facts_.debug;
  file_started_ = clock_.now_seconds();
  file_start_pos_ = decision.offset;
  File twin;
  // The open file takes over the lock, without a gap in which another task could get it. Without a
  // twin an empty File is passed.
  if (pending_.twin) twin = std::move(*pending_.twin);
  pending_.twin.reset();
  // The callback keeps a pointer to this object, which must therefore outlive the file.
  return open_write_behind(
      plan, [this](int ms) { services_.hang_up(ms); }, std::move(twin));
}

void SessionFiles::file_received(const ReceiveReport& report) {
  counters_.bytes_received += report.bytes;
  counters_.seconds_receiving += report.seconds;
  counters_.remote_remaining = std::max<int64_t>(0, counters_.remote_remaining - report.bytes);
  // A file that was here whole is neither counted as received nor passed to the triggers; at most
  // it is shown and put on the list.
  if (report.already_complete) {
    // The lock on a complete hidden copy is held until it is shown.
    std::shared_ptr<File> twin = std::move(pending_.twin);
    // The path test keeps a report about another file from being applied to the one in pending_.
    if (pending_.skip_listed || report.path != pending_.path) return;
    // A complete file kept hidden (the line dropped before its end was
    // confirmed) is shown now.
    if (!file_exists(report.path) && is_hidden(report.path)) {
      if (set_hidden(report.path, false).ok()) (void)set_file_mtime(report.path, pending_.mtime);
    }
    if (file_exists(report.path)) add_to_session_list(report.path, "INBOUND.TMP");
    return;
  }
  // A broken transfer changes only the byte, time and remaining figures.
  if (report.end != IncomingEnd::kComplete) return;
  ++counters_.files_received;
  finish_received_file(report.path, report.length);
}

// ------------------------------------------------------------------ received files

void SessionFiles::finish_received_file(const std::string& path, int64_t length) {
  std::string name = path_file(path);
  // Requests end here: they do not go on the inbound list and mark no trigger, but triggers marked
  // earlier may still run.
  if (iends_with(name, ".REQ")) {
    handle_request(path);
    run_marked(kTriggerImm);
    return;
  }
  // Packets of unpack_size bytes or more are not imported at once, only listed and matched against
  // the triggers.
  if (settings_.unpack && ifind(name, ".PKT") != std::string_view::npos &&
      length < static_cast<int64_t>(settings_.unpack_size)) {
    services_.import_packets(name);
  }
  add_to_session_list(path, "INBOUND.TMP");
  // Marking comes first, so that triggers of immediate mode run for this very file. The others
  // keep their mark for a later run.
  mark_triggers(path, name, length);
  run_marked(kTriggerImm);
}

void SessionFiles::handle_request(const std::string& path) {
  std::string name = path_file(path);
  uint16_t net = 0, node = 0;
  bool valid = parse_request_name(name, &net, &node);
  bool accepted = false;
  if (valid) {
    for (const Address& a : facts_.own_addresses) {
      if (net != 0 && static_cast<uint16_t>(a.net) == net &&
          static_cast<uint16_t>(a.node) == node) {
        accepted = true;
      }
      // A name with net 0 carries a point number in its node part: net 0 and node 7 fit an own
      // address with point 7.
      if (net == 0 && node != 0 && static_cast<uint16_t>(a.point) == node) accepted = true;
    }
    const Address& p = facts_.presented_address;
    if (net != 0 && static_cast<uint16_t>(p.net) == net && static_cast<uint16_t>(p.node) == node) {
      accepted = true;
    }
  }
  if (facts_.requests_any_name) accepted = true;
  // Without an own address the name of the list below cannot be formed, so even an otherwise
  // accepted request is dropped.
  if (!accepted || facts_.own_addresses.empty()) {
    log_line(kColour, "%s %s (%d/%d) %s", word(kMsgRequestFile, "Request file"), name.c_str(),
             static_cast<int>(net), static_cast<int>(node),
             word(kMsgNotForUsDeleted, "is not for us, deleted"));
    (void)remove_file(path);
    return;
  }
  const Address& main = facts_.own_addresses[0];
  char rq[16];
  // Always built from our main address, whichever address was asked: net 5020 and node 100 give
  // 139C0064.RQ. write_session_info names the same file as the request list.
  std::snprintf(rq, sizeof rq, "%04X%04X.RQ",
                static_cast<unsigned>(static_cast<uint16_t>(main.net)),
                static_cast<unsigned>(static_cast<uint16_t>(main.node)));
  std::string target = path_join(facts_.work_dir, rq);
  if (!file_exists(target)) {
    Status st = move_file(path, target, false);
    if (st.ok()) return;
    // When another file took the name since the look above, the request is appended to it instead.
    if (st.code != StatusCode::kExists) {
      log_line(kColour, "! %s", st.message.c_str());
      return;
    }
  }
  // Two requests in one session (to two of our addresses): one list of both.
  std::string data;
  if (!read_file(path, &data).ok()) return;
  // An unfinished last line would otherwise run together with the first line of the next request
  // appended.
  if (!data.empty() && data.back() != '\n') data += "\r\n";
  File out;
  // The request is deleted only after the append was written and closed; on an error it stays in
  // place.
  if (out.open(target, File::Mode::kAppend).ok() && out.write(data.data(), data.size()).ok() &&
      out.close().ok()) {
    (void)remove_file(path);
  }
}

void SessionFiles::mark_triggers(const std::string& path, const std::string& name, int64_t length) {
  (void)path;
  if (!triggers_) return;
  ReceivedKind kind = classify_received(name);
  bool tic_marked = false;
  auto mark = [&](ProcessTrigger& t) {
    t.kind |= kTriggerRunMark;
    // The counter adds up the bytes of the files that marked the trigger, until run_marked sets it
    // back to 0.
    t.counter += static_cast<uint32_t>(std::max<int64_t>(length, 0));
  };
  for (ProcessTrigger& t : *triggers_) {
    // The run mark is masked out for the comparison; otherwise a mask trigger, whose kind is 0,
    // would not be recognised once it was marked.
    uint8_t k = t.kind & static_cast<uint8_t>(~kTriggerRunMark);
    if ((k & kTriggerArcmail) && kind == ReceivedKind::kMailArchive) {
      mark(t);
    } else if ((k & kTriggerTic) && kind == ReceivedKind::kTic) {
      mark(t);
      tic_marked = true;
    } else if (k == 0 && !t.mask.empty() && rx_mask_match(t.mask, name)) {
      mark(t);
    }
  }
  // General file triggers are for files that are neither mail nor TIC. A mask trigger that matched
  // does not keep them from being marked too.
  if (kind != ReceivedKind::kOther || tic_marked) return;
  for (ProcessTrigger& t : *triggers_) {
    if (t.kind & kTriggerFiles) mark(t);
  }
}

void SessionFiles::run_marked(uint8_t mode) {
  if (!triggers_) return;
  const size_t count = triggers_->size();
  for (size_t i = 0; i < triggers_->size(); ++i) {
    ProcessTrigger& t = (*triggers_)[i];
    if ((t.kind & kTriggerRunMark) == 0 || (t.mode & mode) == 0) continue;
    // Mark and counter are cleared before the commands run, as t may no longer be valid once a
    // command has replaced the trigger list.
    t.kind &= static_cast<uint8_t>(~kTriggerRunMark);
    t.counter = 0;
    CommandList commands = t.commands;  // a reload may replace the list
    for (const ProcessCommand& c : commands) {
      int r = services_.run_command(c.text, {});
      // A changed number of triggers shows that the list was reloaded, so the index no longer
      // means the same entry. Triggers not reached keep their marks.
      if (r == kRunStop || services_.exit_code_set() || triggers_->size() != count) return;
    }
  }
}

// ------------------------------------------------------------------ lists and info

std::string SessionFiles::session_list_path(const std::string& list_name) const {
  // A name with a slash is used as a path of its own; a bare name lies in the work directory.
  return has_dir(list_name) ? list_name : path_join(facts_.work_dir, list_name);
}

// The list is opened and closed for each line, so it is complete on disk whenever a command
// started by a trigger reads it. A failure is logged and does not stop the session.
void SessionFiles::add_to_session_list(const std::string& path, const std::string& list_name) {
  std::string line = path + "\r\n";
  File f;
  std::string list = session_list_path(list_name);
  Status st = f.open(list, File::Mode::kAppend);
  if (st.ok()) st = f.write(line.data(), static_cast<int64_t>(line.size()));
  if (st.ok()) st = f.close();
  if (!st.ok()) log_line(kColour, "! %s", st.message.c_str());
}

std::string SessionFiles::session_info_path() const {
  const std::string& name = settings_.flag_session;
  // An empty name switches the info file off: write_session_info then succeeds without writing,
  // and remove_session_info does nothing.
  if (name.empty()) return {};
  return has_dir(name) ? name : path_join(settings_.flag_dir, name);
}

bool SessionFiles::write_session_info() {
  // Our remote's AKA table without its main address and without repeats.
  std::vector<Address> akas;
  for (const Address& a : facts_.remote_akas) {
    if (a == facts_.remote_main) continue;
    if (std::find(akas.begin(), akas.end(), a) != akas.end()) continue;
    akas.push_back(a);
  }
  // The cleaned table replaces the one in facts_ even when no info file is written.
  facts_.remote_akas = akas;
  std::string path = session_info_path();
  if (path.empty()) return true;
  std::string main = format_address(facts_.remote_main);
  std::string text;
  char line[400];
  std::snprintf(line, sizeof line, "System %s\n", main.c_str());
  text += line;
  std::snprintf(line, sizeof line, "Mode %s\nAKA %s\n", facts_.calling ? "Calling" : "Answering",
                main.c_str());
  text += line;
  for (const Address& a : akas) {
    std::snprintf(line, sizeof line, "AKA %s\n", format_address(a).c_str());
    text += line;
  }
  // The precision limits on the texts keep each formatted line within the 400 bytes of the buffer.
  std::snprintf(line, sizeof line, "SysOp %.200s\nBaud %ld\n", facts_.remote_sysop.c_str(),
                static_cast<long>(facts_.connect_speed));
  text += line;
  std::snprintf(line, sizeof line, "SystemStatus %s\nRemoteStatus %s\n",
                facts_.remote_listed ? "LISTED" : "UNLISTED",
                facts_.protected_session ? "PROTECTED" : "UNPROTECTED");
  text += line;
  std::snprintf(line, sizeof line, "Time %ld\n",
                settings_.freq_max_time == 0 ? -1L : static_cast<long>(settings_.freq_max_time));
  text += line;
  Address our = facts_.own_addresses.empty() ? Address{} : facts_.own_addresses[0];
  // work_dir brings its own slash from the constructor, so the file name follows directly.
  std::snprintf(line, sizeof line, "RequestList %.300s%04X%04X.RQ\n", facts_.work_dir.c_str(),
                static_cast<unsigned>(static_cast<uint16_t>(our.net)),
                static_cast<unsigned>(static_cast<uint16_t>(our.node)));
  text += line;
  std::snprintf(line, sizeof line, "ResponseList %.300sRESPONSE.FRQ\n", facts_.work_dir.c_str());
  text += line;
  (void)make_dirs(path_dir(path));
  Status st = write_file(path, text);
  if (!st.ok()) {
    log_line(kColour, "! %s", st.message.c_str());
    return false;
  }
  return true;
}

void SessionFiles::remove_session_info() {
  std::string path = session_info_path();
  if (!path.empty()) (void)remove_file(path);
}

// ------------------------------------------------------------------ chat

void SessionFiles::chat_input(std::span<const uint8_t> bytes) {
  // The ENQ count and the unfinished line are kept between calls, so input may arrive in pieces of
  // any size.
  for (uint8_t b : bytes) {
    if (b == 0x05) {
      // Logged at the second ENQ in a row only; further ones in the same run stay silent, and any
      // other byte starts the count again.
      if (++chat_enq_run_ == 2) log_line(kColour, "%s", "Remote asks for chat");
      continue;
    }
    chat_enq_run_ = 0;
    if (b == '\r' || b == '\n') {
      // With CR LF the second byte finds an empty line and logs nothing.
      if (!chat_in_.empty()) log_line(kColour, "Chat: %s", printable_name(chat_in_).c_str());
      chat_in_.clear();
    } else if (b >= 0x20 && chat_in_.size() < 80) {
      // Characters past the 80th are dropped until the line ends, as are other control bytes.
      chat_in_.push_back(static_cast<char>(b));
    }
  }
}

// ------------------------------------------------------------------ limits

void SessionFiles::progress(bool sending, int64_t position, int64_t length) {
  // A resumed outgoing file starts at its resume position here, so bytes the remote already had do
  // not count towards the speed.
  if (file_start_pos_ < 0) file_start_pos_ = position;
  check_transfer_limits(sending, position, length);
}

void SessionFiles::check_transfer_limits(bool sending, int64_t position, int64_t length) {
  int64_t now = clock_.now_hundredths();
  // Once a limit has hung up, no further check is made, so the line is not hung up twice.
  if (now - last_limit_check_ < kLimitCheckHundredths || abort_) return;
  last_limit_check_ = now;
  int64_t seconds = clock_.now_seconds();

  // A call we placed by hand is not ended by a break event.
  if (!(facts_.manual_call && facts_.calling) && services_.break_event_due(facts_.remote_main)) {
    log_line(kColour, "%s", word(kMsgBreakEvent, "Session ended by a BREAK event"));
    services_.hang_up(600);
    abort_ = true;
    return;
  }
  int limit = services_.session_limit_minutes(facts_.remote_main, facts_.calling);
  // A limit of 30 minutes ends the session at 1800 seconds; 0 or less means no limit.
  if (limit > 0 && seconds - session_start_ >= int64_t{limit} * 60) {
    log_message(kColour, kMsgSessionTimeLimit, "Session time limit of %d min. reached", limit);
    services_.hang_up(600);
    abort_ = true;
    return;
  }
  int minimum = sending ? facts_.min_cps_out : facts_.min_cps_in;
  if (minimum <= 0 || position >= length || seconds - file_started_ <= kMinCpsGraceSeconds) {
    return;
  }
  // The speed is the average over the session in this direction, not of this file alone. With
  // 100000 bytes in 100 s done before, and this file going from 50000 to 68000 in 90 s, it is
  // 118000 / 190 = 621 cps.
  int64_t moved = (sending ? counters_.bytes_sent : counters_.bytes_received) +
                  std::max<int64_t>(0, position - std::max<int64_t>(file_start_pos_, 0));
  int64_t spent = (sending ? counters_.seconds_sending : counters_.seconds_receiving) +
                  (seconds - file_started_);
  int speed = static_cast<int>(std::min<int64_t>(9999, moved / std::max<int64_t>(spent, 1)));
  if (speed < minimum) {
    log_line(kColour, "%d %s %d.", speed, word(kMsgCpsBelowMinimum, "cps is below the minimum of"),
             minimum);
    services_.modem_hang_up();
    abort_ = true;
  }
}

// Puts back the event behind this call and creates a poll for its node. The node is the manual
// call's target, else the queue's current node when we are calling, else the remote's main
// address.
void SessionFiles::restore_poll() {
  std::optional<Address> node = services_.manual_call_target();
  bool restore_out = node.has_value();
  if (!node && facts_.calling) {
    node = services_.queue_cursor_node();
    restore_out = node.has_value();
  }
  if (!node) node = facts_.remote_main;
  std::optional<uint32_t> options = services_.restore_event(*node, restore_out);
  // Without options no event was restored, and no poll is created.
  if (!options) return;
  // The low 12 bits plus 0x181 reach at most 0x1180, so the cast loses nothing. Options of 0x8002
  // give attributes 0x183 and, through the 0x8000 bit, mode 9; without that bit the mode is 1.
  uint16_t attributes = static_cast<uint16_t>((*options & 0xFFF) + 0x181);
  int mode = 1 + ((*options & 0x8000) != 0 ? 8 : 0);
  services_.create_poll(*node, attributes, mode);
}

}  // namespace korvex
