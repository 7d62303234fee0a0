/*
 * Writes one netmail message as a file in the outgoing folder on the program's own behalf. Own
 * addresses are turned away first, then a free number is picked, and the header and control lines
 * are built from a single origin address chosen for the destination's zone. The file is written
 * last, so the earlier exits write no message. The serial counter is the only state kept here
 * between calls, and it changes without a lock, so calls must not overlap.
 */
#include "netmail/robot_message.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "lang/message_names.h"
#include "netmail/netmail_packer.h"
#include "netmail/stored_message.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr int kProductVersion = 2604;
// Bounds the search for a number, so a folder where each draw meets an existing file can't loop
// forever.
constexpr int kMaxDraws = 9999;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

uint32_t g_serial_count = 0;

// The MSGID serial: the time and a counter, mixed.
uint32_t msgid_serial(int64_t now) {
  // The counter separates messages made in the same second. Both multipliers are odd and the
  // shifts lose nothing, so for one value of now the serials differ until the counter wraps.
  uint32_t x = static_cast<uint32_t>(now) ^ (++g_serial_count * 0x9E3779B9u);
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  return x;
}

// The subject for the log: the part after its last backslash (or slash),
// every character after a '|' shown as '*'.
std::string logged_subject(const std::string& subject) {
  // "out/a.zip|xyz" is logged as "a.zip|***". Only the log sees this form; the stored header gets
  // the subject unchanged.
  const size_t slash = subject.find_last_of("\\/");
  std::string s = slash == std::string::npos ? subject : subject.substr(slash + 1);
  const size_t bar = s.find('|');
  if (bar != std::string::npos) {
    for (size_t i = bar + 1; i < s.size(); ++i) s[i] = '*';
  }
  return s;
}

// The line end is added here, outside the caller's fixed buffer, so a line cut short by snprintf
// still ends properly.
std::string kludge(const char* text) { return std::string("\x01") + text + "\r"; }

}  // namespace

// Takes few file checks but assumes numbers are filled from 1 up. With 1 to 5 taken, 1, 2 and 4
// are hit and 8 is free; then 6 is free and 5 taken, so the answer is 6. A gap at 3 would go
// unnoticed.
int probe_free_number(std::string_view folder, std::string_view ext) {
  auto taken = [&](int n) {
    return file_exists(path_join(folder, std::to_string(n) + "." + std::string(ext)));
  };
  int high = 1;
  while (high <= kMaxMessageNumber && taken(high)) high *= 2;
  if (high == 1) return 1;
  int low = high / 2;
  // One past the maximum serves as a free end that is never probed. If the halving ends there, 0
  // is returned.
  if (high > kMaxMessageNumber) high = kMaxMessageNumber + 1;
  // Throughout, low is a taken number and high a free one or the end marker; the loop stops when
  // they are neighbours.
  while (high - low >= 2) {
    const int mid = (low + high) / 2;
    if (taken(mid)) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return high > kMaxMessageNumber ? 0 : high;
}

int create_robot_message(const RobotFolder& folder, const RobotMessage& m, Clock& clock) {
  // Tested before logging and numbering, so a refused message leaves no trace. The notify address
  // is the one own address let through.
  if (is_own_address(folder.own, m.dest) &&
      !(folder.server_notify_set && folder.server_notify == m.dest)) {
    return kRobotNotMade;
  }
  // A file request wins when both attributes are set.
  const char* kind = (m.attributes & kAttrFileRequest)    ? "Freq "
                     : (m.attributes & kAttrFileAttached) ? "File "
                                                          : "";
  log_line(kDefaultLogColour, "%s -> %s (%s%s)", message(kMsgRobotMessage),
           format_address(folder.own, m.dest, {}, false, true).c_str(), kind,
           logged_subject(m.subject).c_str());

  const AddressWithDomain origin = own_address_for_zone(folder.own, m.dest.zone);
  // A number whose file is free; a draw that meets a taken one draws again.
  std::string path;
  for (int draw = 0; draw < kMaxDraws && path.empty(); ++draw) {
    const int n = folder.optimal_fill ? probe_free_number(folder.mail_out, "MSG")
                                      : next_message_number(folder.mail_out, "MSG");
    // Zero or less means no number is left, which further draws would not change.
    if (n <= 0) return kRobotNoNumber;
    const std::string p = message_path(folder.mail_out, n);
    if (!file_exists(p)) path = p;
  }
  if (path.empty()) return kRobotFailed;
  const int number = message_number_of(path_file(path), "MSG");

  const int64_t now = clock.now_seconds();
  const CivilTime t = civil_time(local_seconds(now));
  char date[32];
  // (month + 11) % 12 maps month 1 to index 0 and 12 to 11. %3.3s holds the name to three
  // characters.
  std::snprintf(date, sizeof date, "%02d %3.3s %02d  %02d:%02d:%02d", t.day,
                kMonths[(t.month + 11) % 12], t.year % 100, t.hour, t.minute, t.second);

  MessageHeader h;
  h.from = kRobotFrom;
  h.to = m.to;
  h.subject = m.subject;
  h.date = date;
  h.dest_zone = m.dest.zone;
  h.dest_net = m.dest.net;
  h.dest_node = m.dest.node;
  h.dest_point = m.dest.point;
  h.orig_zone = origin.address.zone;
  h.orig_net = origin.address.net;
  h.orig_node = origin.address.node;
  h.orig_point = origin.address.point;
  h.attributes = m.attributes;

  char line[200];
  std::string text;
  // Destination first, then origin. Points are left out here and follow in TOPT and FMPT when not
  // zero.
  std::snprintf(line, sizeof line, "INTL %d:%d/%d %d:%d/%d", m.dest.zone, m.dest.net, m.dest.node,
                origin.address.zone, origin.address.net, origin.address.node);
  text += kludge(line);
  std::snprintf(line, sizeof line, "MSGID: %d:%d/%d.%d%s%s %08x", origin.address.zone,
                origin.address.net, origin.address.node, origin.address.point,
                origin.domain.empty() ? "" : "@", origin.domain.c_str(), msgid_serial(now));
  text += kludge(line);
  if (m.kludge_flags != 0) {
    // Flags of 9 (1 + 8) give "FLAGS DIR IMM".
    std::snprintf(line, sizeof line, "FLAGS%s%s", (m.kludge_flags & kRobotDir) ? " DIR" : "",
                  (m.kludge_flags & kRobotImm) ? " IMM" : "");
    text += kludge(line);
  }
  std::snprintf(line, sizeof line, "PID: Korvex %d%s Robot ", kProductVersion, ".NT");
  text += kludge(line);
  if (origin.address.point != 0) {
    std::snprintf(line, sizeof line, "FMPT %d", origin.address.point);
    text += kludge(line);
  }
  if (m.dest.point != 0) {
    std::snprintf(line, sizeof line, "TOPT %d", m.dest.point);
    text += kludge(line);
  }
  if (!m.body.empty()) {
    text += m.body;
    // The leading carriage return puts the tear line on its own line even if the body doesn't end
    // with one.
    std::snprintf(line, sizeof line, "\r--- Korvex %d%s\r", kProductVersion, ".NT");
    text += line;
  }
  const Status st = write_stored_message(path, h, text);
  // Removing what was written keeps a partial message out of the folder.
  if (!st.ok()) {
    (void)remove_file(path);
    log_line(kDefaultLogColour, "%s %s", message(kMsgRobotMessageFailed), st.message.c_str());
    return kRobotFailed;
  }
  return number;
}

}  // namespace korvex
