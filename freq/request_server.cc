/*
 * Answers file requests by putting files on the session's send list, within the limits for the
 * caller, and reports what was found and refused. Requests come from list files in the work
 * directory or one line at a time; both ways go through answer_request_line(), which tries paths,
 * aliases and then directories, and consider() decides on each file found. Accepted and refused
 * files are gathered in two texts, which close_reports() writes to disk and write_request_report()
 * packs into mail. If a request processor is configured, it does the searching instead, and the
 * limits here are not applied.
 */
#include "freq/request_server.h"

#include <algorithm>
#include <cstdio>

#include "common/config_line.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "freq/request_index.h"
#include "lang/message_names.h"
#include "netmail/robot_message.h"
#include "outbound/flow_file.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kListLineMax = 78;
// A request list beyond this is read no further (a real one is a few lines).
constexpr size_t kMaxRequestListBytes = 1 << 20;

// Lone CRs end lines as well (request lists come from any system).
std::string unify_line_ends(std::string text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR before an LF is left alone, or one line end would become two: "A\rB\r\n" turns into
    // "A\nB\r\n".
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) text[i] = '\n';
  }
  return text;
}

// Files matching a path that may hold wildcards in its name part; regular
// files only, in name order.
std::vector<DirEntry> matching_files(const std::string& path) {
  std::vector<DirEntry> out;
  std::string dir = path_dir(path);
  // A path without a directory matches nothing, rather than files of the current directory.
  if (dir.empty()) return out;
  if (std::optional<std::string> real = resolve_path_case(dir)) dir = path_with_slash(*real);
  std::vector<DirEntry> found;
  if (!list_dir(dir, path_file(path), &found).ok()) return out;
  for (DirEntry& e : found) {
    if (e.is_dir) continue;
    e.real_name = path_join(dir, e.real_name);  // full path from here on
    out.push_back(std::move(e));
  }
  return out;
}

// DOS date and time of a record as local wall-clock seconds.
int64_t dos_seconds(uint16_t date, uint16_t time) {
  // The year is counted from 1980 in the top seven bits, and seconds are stored halved. Date
  // 0x0021 is 1 January 1980 and comes out below as day 3652 after 1 January 1970.
  const int year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  const int hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
  // Days from civil (proleptic Gregorian), as the clock helpers count.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Months are counted from March as 0, which puts the leap day at the end of the year; January
  // and February therefore belong to the year before.
  const int mp = (month + 9) % 12;
  // Day 0, as in an empty date field, counts as day 1.
  const int doy = (153 * mp + 2) / 5 + std::max(day, 1) - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Seconds since 1970 (UTC) of a local wall-clock time: the offset of that moment.
int64_t utc_of_local(int64_t local) { return local - (local_seconds(local) - local); }

}  // namespace

RequestServer::RequestServer(const Settings& settings, const RequestLists& lists,
                             RequestSession session, RequestHooks& hooks, SendList& list,
                             Clock& clock)
    : settings_(settings),
      lists_(lists),
      session_(std::move(session)),
      hooks_(hooks),
      list_(list),
      clock_(clock) {
  // Only real paths are kept, so links are resolved on both sides when inside_request_dirs()
  // compares. A directory that cannot be resolved adds no root. Index entries have no directory
  // and are left out.
  for (const RequestDir& d : lists_.dirs()) {
    if (d.dir.empty()) continue;
    if (std::optional<std::string> real = real_path(d.dir)) allowed_roots_.push_back(*real);
  }
}

std::string RequestServer::work_file(std::string_view name) const {
  return path_join(session_.work_dir, name);
}

int64_t RequestServer::today_midnight() const {
  const int64_t local = local_seconds(clock_.now_seconds());
  // The double remainder keeps the result right for times before 1970: -1 gives 86399 and so
  // midnight at -86400. The value is local wall-clock time, not UTC.
  return local - ((local % 86400) + 86400) % 86400;
}

// With the extended log set, requests are answered without asking for the carrier.
bool RequestServer::reading_allowed() { return session_.extended_log || hooks_.carrier(); }

// ------------------------------------------------------------------ the phase

void RequestServer::start_phase() {
  // These counts are what consider() measures the limits by, so they must run on through all the
  // lines of a phase. files_added_ is not reset here and goes on counting across phases.
  files_found_ = 0;
  bytes_found_ = 0;
  failures_ = 0;
  files_counted_ = 0;
  minutes_ = 0;
  answers_ = 0;
  const std::string file = path_join(settings_.sys_path, kRequestTrafficFile);
  (void)read_request_traffic(file, session_.remote, today_midnight(), &used_,
                             session_.extended_log);
}

void RequestServer::open_reports() {
  char line[256];
  std::snprintf(line, sizeof line, "\n %s\n%s\n", message(kMsgFreqFailedTitle),
                message(kMsgFreqFailedHeader));
  failed_ = line;
  std::snprintf(line, sizeof line, "\n %s\n%s\n", message(kMsgFreqPendedTitle),
                message(kMsgFreqRule));
  pended_ = line;
  // Cleared together with the text it belongs to: close_reports() writes FAILED.TXT only when this
  // is above 0.
  failures_ = 0;
}

void RequestServer::close_reports(bool found, bool summary) {
  if (found) {
    char line[256];
    std::snprintf(line, sizeof line, "%s\n\n", message(kMsgFreqRule));
    pended_ += line;
    if (summary) {
      // The format itself is a message, so every wording of it has to fit an int and three longs
      // in this order.
      std::snprintf(line, sizeof line, message(kMsgFreqPendedSummary), files_found_,
                    static_cast<long>(bytes_found_), static_cast<long>(minutes_),
                    static_cast<long>(session_.speed));
      pended_ += line;
      pended_ += "\n";
    }
  }
  const std::string failed_path = work_file("FAILED.TXT");
  const std::string pended_path = work_file("PENDED.TXT");
  // write_request_report() goes by whether these files exist, so one left from an earlier request
  // must be removed when there is nothing to write.
  if (failures_ > 0) {
    const Status st = write_file(failed_path, failed_);
    if (!st.ok()) log_line(kColour, "%s", st.message.c_str());
  } else {
    (void)remove_file(failed_path);
  }
  if (found) {
    const Status st = write_file(pended_path, pended_);
    if (!st.ok()) log_line(kColour, "%s", st.message.c_str());
  } else {
    (void)remove_file(pended_path);
  }
  failed_.clear();
  pended_.clear();
}

// Returns 1 when request lists were worked through here, and 0 when there were none or the
// external processor was used.
int RequestServer::serve_requests() {
  if (!settings_.process_hook(ProcessHook::kFreq).empty()) return external_processor();
  std::vector<DirEntry> lists;
  if (!list_dir(session_.work_dir, "*.RQ", &lists).ok() || lists.empty()) return 0;
  start_phase();
  open_reports();
  int lines = 0;
  bool stop = false;
  for (const DirEntry& e : lists) {
    if (e.is_dir) continue;
    const std::string path = work_file(e.real_name);
    std::string text;
    File f;
    if (f.open(path, File::Mode::kRead).ok()) {
      // A negative size counts as an empty list, and the limit keeps the allocation small whatever
      // the file claims.
      text.resize(std::min<int64_t>(std::max<int64_t>(f.size(), 0), kMaxRequestListBytes));
      const int64_t got = text.empty() ? 0 : f.read(text.data(), static_cast<int64_t>(text.size()));
      text.resize(got > 0 ? static_cast<size_t>(got) : 0);
      // Lets go of the list before it is removed below.
      f = File();
    } else {
      // The list is still removed below, so it is not met again at the next call.
      log_line(kColour, "Request list %s cannot be read", path.c_str());
    }
    ConfigLineReader reader(unify_line_ends(std::move(text)));
    reader.set_line_max(kRequestLineMax);
    std::string line;
    while (!stop && reader.next(&line)) {
      if (!reading_allowed()) {
        stop = true;
        break;
      }
      // The count runs over all the lists together, not for each list anew.
      if (++lines > kMaxRequestLines) {
        log_line(kColour, "Request list %s: more than %d requests, the rest is not answered",
                 e.name.c_str(), kMaxRequestLines);
        stop = true;
        break;
      }
      // A negative result means the caller may not request at all now, so the remaining lines are
      // pointless too.
      if (answer_request_line(oem_upper(line)) < 0) stop = true;
    }
    (void)remove_file(path);
    // The list being read is gone by now; lists after it stay in the work directory.
    if (stop) break;
  }
  close_reports(files_found_ > 0, true);

  const std::vector<SendEntry>& entries = list_.entries();
  // When the last entry to send is an answer, it only gets a mark for the report. Without one
  // there is nothing to carry the mark, so failures are packed and queued at once.
  if (!entries.empty() && (entries.back().flags_b & kSendFreqAnswer)) {
    list_.entry(static_cast<int>(entries.size()) - 1).flags_b |= kSendFreqReport;
  } else if (failures_ > 0) {
    (void)write_request_report(0);
    add_report_packet("FAILED.PKH");
  }
  return 1;
}

int RequestServer::serve_request_line(std::string_view line, bool first) {
  if (!settings_.process_hook(ProcessHook::kFreq).empty()) {
    const Address& main = session_.own.main.address;
    char name[16];
    // The list is named after our own net and node in hexadecimal: net 16 and node 255 give
    // "001000FF.RQ". The casts keep each part to four digits, as a negative number would print
    // eight.
    std::snprintf(name, sizeof name, "%04X%04X.RQ",
                  static_cast<unsigned>(static_cast<uint16_t>(main.net)),
                  static_cast<unsigned>(static_cast<uint16_t>(main.node)));
    File f;
    if (f.open(work_file(name), File::Mode::kAppend).ok()) {
      const std::string text = std::string(line) + "\r\n";
      (void)f.write(text.data(), static_cast<int64_t>(text.size()));
    }
    // Closed first, so that the processor finds the whole line in the list.
    f = File();
    return external_processor();
  }
  // Only the first line starts a phase; later ones go on with its counts, or the limits would
  // begin again with every request.
  if (first) start_phase();
  open_reports();
  // files_found_ covers the whole phase, so this line's own success is the difference.
  const int before = files_found_;
  (void)answer_request_line(oem_upper(line));
  close_reports(files_found_ > before, false);
  (void)write_request_report(0);
  if (failures_ > 0) {
    add_report_packet("FAILED.PKH");
  } else if (settings_.freq_confirm) {
    add_report_packet("FREQ.PKH");
  }
  return 0;
}

void RequestServer::add_report_packet(const char* name) {
  // The packet is looked up first because writing it may have failed; then nothing is queued.
  if (std::optional<DirEntry> f = find_file(session_.work_dir, name)) {
    (void)list_.add_packet(work_file(f->real_name));
  }
}

// ------------------------------------------------------------------ one line

void RequestServer::fail_access(int msg) {
  // This refusal concerns the caller and not one file, so the report line has no name in it.
  failed_ += std::string(message(msg)) + "\n";
  log_line(kColour, "%s", message(msg));
  ++failures_;
}

void RequestServer::fail(std::string_view name, int msg) {
  char line[160];
  // The name is cut or padded to 20 columns to stay under the report's heading, and made printable
  // because it came from the other side.
  std::snprintf(line, sizeof line, "%-20.20s    %s\n", printable_request(name).c_str(),
                message(msg));
  failed_ += line;
  log_line(kColour, "%s", message(msg));
  ++failures_;
}

int RequestServer::answer_request_line(std::string_view text) {
  // The result is -1 when the caller is refused as a whole, which ends the reading of lists, and 0
  // when the next line may be tried, even if this one failed.
  const RequestLine r = parse_request_line(text);
  if (r.name.empty()) return 0;
  // Set anew for each line, so one line's password does not help the next. Both passwords must be
  // non-empty: with none configured, an empty one in the request would otherwise count as equal.
  privileged_ = r.has_password && !r.password.empty() && !settings_.k_password.empty() &&
                names_equal(r.password, settings_.k_password);
  newer_than_ = r.newer_than;
  const std::string shown = printable_request(r.name);
  log_line(kColour, "%s %s%s%s", message(kMsgFreqLogRequest), shown.c_str(),
           r.has_password ? " " : "", r.has_password ? message(kMsgFreqWithPassword) : "");
  {
    char status[160];
    std::snprintf(status, sizeof status, "%s %s %s", message(kMsgFreqStatusRequest), shown.c_str(),
                  r.has_password ? message(kMsgFreqStatusPassword) : "");
    hooks_.status(status);
  }

  if (!privileged_) {
    if (session_.send_restricted || !hooks_.in_request_time()) {
      fail_access(kMsgFreqNotNow);
      return -1;
    }
    // An empty setting allows nobody, not everybody.
    if (settings_.freq_nodes.empty() ||
        hooks_.match_node_condition(settings_.freq_nodes, session_.remote) == 0) {
      fail_access(kMsgFreqNotAllowed);
      return -1;
    }
    if (session_.speed < settings_.freq_min_baud) {
      fail_access(kMsgFreqTooSlow);
      return -1;
    }
    // The counter passes the limit once a file has been refused for it: with a limit of 3, the
    // fourth directory file makes it 4. The result is still 0, because a later line may carry the
    // privileged password.
    if (files_counted_ > settings_.freq_number) {
      fail(r.name, kMsgFreqTooMany);
      return 0;
    }
  }

  if (request_names_path(r.name)) {
    if (privileged_) {
      path_search(r);
    } else {
      // A path is the sysop's own privilege: for anyone else the request
      // is dropped without a report, but the log keeps it.
      log_line(kColour, "Request for a path %s refused (no privilege)", shown.c_str());
    }
    return 0;
  }
  // An alias hides files of the same name. The directories are searched only when no alias fits or
  // its series or selection finds no file.
  if (!alias_search(r)) (void)directory_search(r, privileged_);
  return 0;
}

// ------------------------------------------------------------------ the checks

RequestServer::Verdict RequestServer::consider(const std::string& path, int64_t size, int64_t mtime,
                                               Checks checks) {
  const std::string name = path_file(path);
  // The limit time itself is too old. This holds for privileged requests as well, as it is the
  // requester's own wish.
  if (mtime <= newer_than_) {
    fail(name, kMsgFreqNotNewer);
    return Verdict::kTooOld;
  }
  const bool limited = !privileged_ && checks != Checks::kPathOnly;
  // Whole minutes, rounded down: 1000000 bytes at speed 9600 give 1041 seconds and so 17 minutes.
  // A file of less than a minute adds nothing.
  const int64_t file_minutes = session_.speed > 0 ? size * 10 / session_.speed / 60 : 0;
  if (limited) {
    if (checks == Checks::kDirectory) {
      // Counted before the test, so the refused file counts too and answer_request_line() can turn
      // away later lines.
      ++files_counted_;
      if (files_counted_ > settings_.freq_number) {
        fail(name, kMsgFreqTooMany);
        return Verdict::kLimit;
      }
    }
    // The file is included in the sum before it is accepted. The sum is rounded down: 1500 bytes
    // found and 1000 more make 2 kB.
    const int64_t kb = (bytes_found_ + size) / 1024;
    if (settings_.freq_size != 0 && kb > settings_.freq_size) {
      fail(name, kMsgFreqSessionSize);
      return Verdict::kLimit;
    }
    // Files from an "@list" alias skip the day, week and month limits, but those for session size
    // and time still hold.
    if (checks != Checks::kAliasList) {
      if (settings_.freq_day_lim != 0 && kb + used_.day > settings_.freq_day_lim) {
        fail(name, kMsgFreqDayLimit);
        return Verdict::kLimit;
      }
      if (settings_.freq_week_lim != 0 && kb + used_.week > settings_.freq_week_lim) {
        fail(name, kMsgFreqWeekLimit);
        return Verdict::kLimit;
      }
      if (settings_.freq_month_lim != 0 && kb + used_.month > settings_.freq_month_lim) {
        fail(name, kMsgFreqMonthLimit);
        return Verdict::kLimit;
      }
    }
    if (settings_.freq_max_time != 0 && minutes_ + file_minutes > settings_.freq_max_time) {
      fail(name, kMsgFreqTimeLimit);
      return Verdict::kLimit;
    }
    // Aliases answer without a number check, but they count for the lines
    // that follow.
    if (checks != Checks::kDirectory) ++files_counted_;
  }
  // Reached only by accepted files, so a refused one uses up neither time nor bytes. Privileged
  // files are added too and leave less for ordinary lines after them.
  minutes_ += file_minutes;

  const CivilTime t = civil_time(local_seconds(mtime));
  char line[200];
  // The month index turns 1 to 12 into 0 to 11 and stays inside the table even for month 0, which
  // gives 11.
  std::snprintf(line, sizeof line, " %-20.20s     %8ld  %02d:%02d %02d-%s-%d\n", name.c_str(),
                static_cast<long>(size), t.hour, t.minute, t.day, kMonths[(t.month + 11) % 12],
                t.year);
  pended_ += line;
  ++files_found_;
  bytes_found_ += size;

  SendEntry e;
  e.flags_b = kSendFreqAnswer;
  // answers_ starts at 0 in each phase, so one entry per phase carries this mark.
  if (answers_ == 0) e.flags_b |= kSendFreqFirst;
  // The entry holds 32 bits; a larger size is shown as the maximum instead of wrapping to a small
  // one.
  e.size = static_cast<uint32_t>(std::clamp<int64_t>(size, 0, UINT32_MAX));
  e.path = path;
  (void)list_.add_entry(std::move(e));
  ++answers_;
  ++files_added_;
  log_line(kColour, "Sending %s for the request", path.c_str());
  return Verdict::kAccepted;
}

bool RequestServer::inside_request_dirs(const std::string& path) {
  const std::optional<std::string> real = real_path(path);
  if (!real) return false;
  for (const std::string& root : allowed_roots_) {
    // The character after the root must be a slash: with root "/pub", "/public/a" starts the same
    // but is outside. The size test comes first so that this character exists, and it rules out
    // the root itself. Root "/" already ends in its slash.
    if (real->size() > root.size() && real->compare(0, root.size(), root) == 0 &&
        ((*real)[root.size()] == '/' || root == "/")) {
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------------ searches

bool RequestServer::directory_search(const RequestLine& r, bool privileged) {
  bool matched = false;
  for (const RequestDir& d : lists_.dirs()) {
    if (!reading_allowed()) break;
    if (files_counted_ > settings_.freq_number && !privileged) break;
    if (!privileged) {
      // A wrong or missing password only hides this entry; the others are still searched, and the
      // requester is not told.
      if (!d.password.empty() && !(r.has_password && names_equal(d.password, r.password))) continue;
      if (!d.condition.empty() && hooks_.match_node_condition(d.condition, session_.remote) == 0)
        continue;
    }
    if (!d.index_path.empty()) {
      std::string why;
      bool ended = false;
      const IndexSearch s = search_request_index(
          d.index_path, r.name,
          [&](const IndexedFile& f) {
            const std::optional<std::string> real = resolve_path_case(f.path);
            if (!real) return true;  // listed, gone since
            // Set before the verdict, so a file refused by consider() is not reported a second
            // time as not found.
            matched = true;
            // The index keeps local DOS time, while consider() compares UTC, hence the conversion.
            const Verdict v =
                consider(*real, f.size, utc_of_local(dos_seconds(f.dos_date, f.dos_time)),
                         Checks::kDirectory);
            // A file that is too old lets the search go on; only a limit ends it, and then for all
            // the remaining entries as well.
            if (v == Verdict::kLimit) {
              ended = true;
              return false;
            }
            return true;
          },
          &why);
      // An index that cannot be used is logged and passed over, so the other entries can still
      // answer.
      if (s != IndexSearch::kSearched) {
        log_line(kColour, "Request index %s not used: %s", d.index_path.c_str(), why.c_str());
      }
      if (ended) return true;
      continue;
    }
    // The name has no directory part here, since answer_request_line() has already sorted those
    // requests out.
    for (const DirEntry& f : matching_files(path_join(d.dir, r.name))) {
      // The real path decides, so a link inside a request directory that points elsewhere is not
      // followed.
      if (!inside_request_dirs(f.real_name)) {
        log_line(kColour, "Request %s: %s leads outside the request directories, not sent",
                 printable_request(r.name).c_str(), f.real_name.c_str());
        continue;
      }
      matched = true;
      if (consider(f.real_name, f.size, f.mtime, Checks::kDirectory) == Verdict::kLimit)
        return true;
    }
  }
  // Reported once after all entries, not for each directory that lacks the file.
  if (!matched) fail(r.name, kMsgFreqNotFound);
  return matched;
}

// True means the request is dealt with, even if the answer was a failure. False leaves it to the
// directories.
bool RequestServer::alias_search(const RequestLine& r) {
  const RequestAlias* alias = nullptr;
  for (const RequestAlias& a : lists_.aliases()) {
    if (names_equal(a.name, r.name)) {
      alias = &a;
      break;
    }
  }
  if (alias == nullptr) return false;
  // Run before the files are looked up, so that a file it creates can be sent. The alias points
  // into the list, which must not be replaced meanwhile.
  if (!alias->command.empty()) (void)hooks_.run_command(alias->command, alias->name);

  std::string path = alias->path;
  const std::string upper_path = oem_upper(path);
  const size_t series = upper_path.find(".999");
  if (series != std::string::npos || alias->selection != kSelectAll) {
    std::string pattern = path;
    if (series != std::string::npos) pattern = path.substr(0, series) + ".???";
    const DirEntry* best = nullptr;
    int best_number = -1;
    const std::vector<DirEntry> found = matching_files(pattern);
    for (const DirEntry& f : found) {
      if (series != std::string::npos) {
        const size_t dot = f.name.rfind('.');
        const std::string_view ext = dot == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(f.name).substr(dot + 1);
        // The length is tested first, as the digit test reads three characters.
        if (ext.size() < 3 ||
            !std::all_of(ext.begin(), ext.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
          continue;
        int n = (ext[0] - '0') * 100 + (ext[1] - '0') * 10 + (ext[2] - '0');
        // Extension 000 ranks above 999, as the number that follows it when a series runs over.
        if (n == 0) n = 9999;
        if (n > best_number) {
          best_number = n;
          best = &f;
        }
        // In a series the number alone decides; a selection word is not looked at.
        continue;
      }
      // The first file is taken as it is. After that only a strictly better one replaces it, so
      // among equals the first in name order wins.
      bool better = best == nullptr;
      if (!better) {
        switch (alias->selection) {
          case kSelectNewest:
            better = f.mtime > best->mtime;
            break;
          case kSelectOldest:
            better = f.mtime < best->mtime;
            break;
          case kSelectBiggest:
            better = f.size > best->size;
            break;
          case kSelectSmallest:
            better = f.size < best->size;
            break;
          default:
            break;
        }
      }
      if (better) best = &f;
    }
    if (best == nullptr) return false;  // unresolved: the directories are searched
    // Only the pattern's name part is replaced, and the lookup further down then finds this one
    // file.
    path = path_join(path_dir(path), path_file(best->real_name));
  }

  if (!path.empty() && path[0] == '@') {
    const std::string list_path = path.substr(1);
    std::string text;
    if (!read_file(list_path, &text).ok()) {
      fail(r.name, kMsgFreqNotFound);
      return true;
    }
    ConfigLineReader reader(unify_line_ends(std::move(text)));
    reader.set_line_max(kListLineMax);
    std::string line;
    while (reader.next(&line)) {
      const std::vector<DirEntry> found = matching_files(path_from_config(line));
      if (found.empty()) {
        // A missing file is reported under its own name, and the rest of the list is still sent.
        fail(path_file(path_from_config(line)), kMsgFreqNotFound);
        continue;
      }
      // Each line stands for one file: with wildcards, the first match in name order.
      const DirEntry& f = found.front();
      if (consider(f.real_name, f.size, f.mtime, Checks::kAliasList) == Verdict::kLimit) break;
    }
    return true;
  }
  const std::vector<DirEntry> found = matching_files(path);
  if (found.empty()) {
    // Unlike an unresolved series, this counts as dealt with, so the directories are not searched.
    fail(r.name, kMsgFreqNotFound);
    return true;
  }
  // A refusal does not end the loop: where a big file breaks the size limit, a smaller one after
  // it may still fit.
  for (const DirEntry& f : found)
    (void)consider(f.real_name, f.size, f.mtime, Checks::kAliasPattern);
  return true;
}

void RequestServer::path_search(const RequestLine& r) {
  // Only privileged requests get here. The request directories do not bound the path, and
  // consider() applies just the update time.
  const std::vector<DirEntry> found = matching_files(path_from_config(r.name));
  if (found.empty()) {
    fail(r.name, kMsgFreqNotFound);
    return;
  }
  for (const DirEntry& f : found) (void)consider(f.real_name, f.size, f.mtime, Checks::kPathOnly);
}

// ------------------------------------------------------------------ external processor

int RequestServer::external_processor() {
  // Both callers have checked that the hook is not empty, which commands.front() below relies on.
  const CommandList& commands = settings_.process_hook(ProcessHook::kFreq);
  std::vector<DirEntry> lists;
  if (!list_dir(session_.work_dir, "*.RQ", &lists).ok()) return 0;
  for (const DirEntry& e : lists) {
    if (e.is_dir) continue;
    const std::string path = work_file(e.real_name);
    // The requested names reach the processor only as the list file's
    // contents; its command line holds our own paths.
    (void)hooks_.run_command(commands.front().text, path);
    (void)remove_file(path);
    const std::optional<DirEntry> response = find_file(session_.work_dir, "RESPONSE.FRQ");
    // The response is removed after each list, so one found here belongs to the list just
    // processed and its files are not queued twice.
    if (!response) continue;
    const std::string response_path = work_file(response->real_name);
    std::vector<FlowLine> lines;
    if (read_flow_file(response_path, &lines, true).ok()) {
      for (const FlowLine& l : lines) {
        // Of the response's lines only those naming an existing file count. The files go straight
        // to the send list, without consider(), and so appear in no report.
        if (l.kind != FlowLineKind::kFile || !l.exists) continue;
        const std::string file = l.file.empty() ? l.path : l.file;
        const std::optional<FileInfo> info = file_info(file);
        if (!info || info->is_dir) continue;
        SendEntry s;
        // The response can ask for its file to be deleted or emptied after sending; kill_truncate
        // turns emptying into deletion.
        if (l.action == FlowAction::kDelete) s.flags_a = kSendDelete;
        if (l.action == FlowAction::kTruncate)
          s.flags_a = settings_.kill_truncate ? kSendDelete : kSendTruncate;
        s.flags_b = kSendFreqAnswer;
        s.size = static_cast<uint32_t>(std::clamp<int64_t>(info->size, 0, UINT32_MAX));
        s.path = file;
        (void)list_.add_entry(std::move(s));
        ++files_added_;
      }
    }
    (void)remove_file(response_path);
  }
  return 0;
}

// ------------------------------------------------------------------ report

int RequestServer::write_request_report(int64_t kb) {
  // kb is added to the stored use just for the figures shown. The two text files from
  // close_reports() are the input, and both are gone afterwards.
  const std::string failed_path = work_file("FAILED.TXT");
  const std::string pended_path = work_file("PENDED.TXT");
  const bool have_failed = file_exists(failed_path);
  const bool have_pended = file_exists(pended_path);
  if (!have_failed && !have_pended) return 0;

  std::string summary;
  char line[256];
  const std::string address = format_address(session_.remote);
  std::snprintf(line, sizeof line, "\n %s %s\n\n", message(kMsgFreqSummaryFor), address.c_str());
  summary += line;
  std::snprintf(line, sizeof line, " %s \n", message(kMsgFreqPeriodHeader));
  summary += line;
  std::snprintf(line, sizeof line, "%s\n", message(kMsgFreqRule));
  summary += line;
  struct Period {
    int label;
    uint32_t limit;
    int64_t used;
    const char* with_limit;
    const char* without;
  };
  // Each format must keep its order of arguments: label, limit, used and left with a limit; label,
  // word, used and word without one.
  const Period periods[] = {
      {kMsgFreqToday, settings_.freq_day_lim, used_.day + kb,
       " %s     %7lukB     %7ldkB     %7ldkB\n", " %s      %-12s %7ldkB      %-12s\n"},
      {kMsgFreqWeek, settings_.freq_week_lim, used_.week + kb,
       " %s      %7lukB     %7ldkB     %7ldkB\n", " %s       %-12s %7ldkB      %-12s\n"},
      {kMsgFreqMonth, settings_.freq_month_lim, used_.month + kb,
       " %s     %7lukB     %7ldkB     %7ldkB\n", " %s      %-12s %7ldkB      %-12s\n"},
  };
  for (const Period& p : periods) {
    if (p.limit != 0) {
      // Use above the limit shows as nothing left: a limit of 1000 with 1200 used gives 0, not
      // -200.
      const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(p.limit) - p.used);
      std::snprintf(line, sizeof line, p.with_limit, message(p.label),
                    static_cast<unsigned long>(p.limit), static_cast<long>(p.used),
                    static_cast<long>(left));
    } else {
      std::snprintf(line, sizeof line, p.without, message(p.label), message(kMsgFreqUnlimited),
                    static_cast<long>(p.used), message(kMsgFreqUnlimited));
    }
    summary += line;
  }
  std::snprintf(line, sizeof line, "%s\n\n", message(kMsgFreqRule));
  summary += line;

  auto append = [](const std::string& path, const std::string& text) {
    File f;
    if (f.open(path, File::Mode::kAppend).ok())
      (void)f.write(text.data(), static_cast<int64_t>(text.size()));
  };
  if (have_failed) {
    std::snprintf(line, sizeof line, "%s\n\n", message(kMsgFreqFailedSummary));
    append(failed_path, line + summary);
  }
  if (have_pended) append(pended_path, summary);

  const std::string sysop = session_.remote_sysop.empty() ? "SysOp" : session_.remote_sysop;
  if (have_failed) {
    // An old packet is removed first, or add_report_packet() could queue it if the new one cannot
    // be written.
    const std::string packet = work_file("FAILED.PKH");
    (void)remove_file(packet);
    (void)write_robot_packet(packet, session_.own, session_.remote, sysop, "Failed file request",
                             failed_path, settings_.freq_policy, clock_, session_.packet_password);
    (void)remove_file(failed_path);
  }
  if (have_pended) {
    // Without freq_confirm the text is dropped unsent, but it is still removed so the next report
    // does not find it.
    if (settings_.freq_confirm) {
      (void)write_robot_packet(work_file("FREQ.PKH"), session_.own, session_.remote, sysop,
                               "File request report", pended_path, settings_.freq_note, clock_,
                               session_.packet_password);
    }
    (void)remove_file(pended_path);
  }
  return 0;
}

void RequestServer::add_request_traffic(int64_t kb) {
  if (kb <= 0) return;
  // The file is given at most 32767 kB a call. The namespace has to be named below, since this
  // method hides the function of the same name.
  const std::string file = path_join(settings_.sys_path, kRequestTrafficFile);
  (void)korvex::add_request_traffic(file, session_.remote,
                                    static_cast<int>(std::min<int64_t>(kb, 32767)),
                                    today_midnight(), session_.extended_log);
  // Kept up to date in memory too, so later checks see the new use without reading the file again.
  used_.day += static_cast<int>(kb);
  used_.week += static_cast<int>(kb);
  used_.month += static_cast<int>(kb);
}

}  // namespace korvex
