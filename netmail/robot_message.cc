#include "netmail/robot_message.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "lang/message_names.h"
#include "netmail/netmail_packer.h"
#include "netmail/packet.h"
#include "netmail/stored_message.h"
#include "platform/platform.h"

namespace korvex {
namespace {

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

// The FTS-0001 date text of a local time.
std::string message_date(int64_t local) {
  const CivilTime t = civil_time(local);
  char date[32];
  std::snprintf(date, sizeof date, "%02d %3.3s %02d  %02d:%02d:%02d", t.day,
                kMonths[(t.month + 11) % 12], t.year % 100, t.hour, t.minute, t.second);
  return date;
}

// A file's bytes for a message text: NUL and Ctrl-Z would end the text
// early for a reader, so they are left out, and every line ends with a CR
// as message texts do (a text file may end its lines with CR LF or LF).
void append_text_file(const std::string& path, std::string* text) {
  if (path.empty()) return;
  std::string data;
  if (!read_file(path, &data).ok()) return;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\0' || c == '\x1a') continue;
    if (c == '\n') {
      if (i == 0 || data[i - 1] != '\r') text->push_back('\r');
      continue;
    }
    text->push_back(c);
  }
}

std::string point_form(const Address& a) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
  return buf;
}

}  // namespace

ReceiptContext& receipt_context() {
  static ReceiptContext context;
  return context;
}

std::string expand_template(std::string_view text, const RobotMessage& m, const Address& origin,
                            int64_t local_now) {
  const CivilTime t = civil_time(local_now);
  const ReceiptContext& r = receipt_context();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '~') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) break;
    char buf[48];
    switch (text[++i]) {
      case 'A':
        out += point_form(origin);
        break;
      case 'D':
        std::snprintf(buf, sizeof buf, "%02d/%02d/%d", t.day, t.month, t.year);
        out += buf;
        break;
      case 'L':
        out += point_form(m.current_node);
        break;
      case 'N':
        out += point_form(r.dest);
        break;
      case 'P':
        out += r.to;
        break;
      case 'S':
        out += r.subject;
        break;
      case 'T':
        std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
        out += buf;
        break;
      case 'U':
        out += m.to;
        break;
      default:
        break;  // dropped with the tilde
    }
  }
  return out;
}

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
  if (is_own_address(folder.own, m.dest) &&
      !(folder.server_notify_set && folder.server_notify == m.dest)) {
    return kRobotNotMade;
  }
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
    if (n <= 0) return kRobotNoNumber;
    const std::string p = message_path(folder.mail_out, n);
    if (!file_exists(p)) path = p;
  }
  if (path.empty()) return kRobotFailed;
  const int number = message_number_of(path_file(path), "MSG");

  const int64_t now = clock.now_seconds();
  const std::string date = message_date(local_seconds(now));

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
  std::snprintf(line, sizeof line, "INTL %d:%d/%d %d:%d/%d", m.dest.zone, m.dest.net, m.dest.node,
                origin.address.zone, origin.address.net, origin.address.node);
  text += kludge(line);
  std::snprintf(line, sizeof line, "MSGID: %d:%d/%d.%d%s%s %08x", origin.address.zone,
                origin.address.net, origin.address.node, origin.address.point,
                origin.domain.empty() ? "" : "@", origin.domain.c_str(), msgid_serial(now));
  text += kludge(line);
  if (m.kludge_flags != 0) {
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
  std::string body = m.body;
  if (!m.template_file.empty()) {
    std::string tpl;
    body.clear();
    if (read_file(m.template_file, &tpl).ok()) {
      body = expand_template(tpl, m, origin.address, local_seconds(now));
      if (body.empty()) body = "\r";  // an empty template still gets its tear line
    }
  }
  if (!body.empty()) {
    text += body;
    std::snprintf(line, sizeof line, "\r--- Korvex %d%s\r", kProductVersion, ".NT");
    text += line;
  }
  const Status st = write_stored_message(path, h, text);
  if (!st.ok()) {
    (void)remove_file(path);
    log_line(kDefaultLogColour, "%s %s", message(kMsgRobotMessageFailed), st.message.c_str());
    return kRobotFailed;
  }
  return number;
}

int write_robot_packet(const std::string& packet_path, const OwnAddresses& own, const Address& dest,
                       std::string_view to, std::string_view subject, const std::string& first_file,
                       const std::string& second_file, Clock& clock, std::string_view password) {
  const Address& main = own.main.address;
  const int64_t now = clock.now_seconds();
  const int64_t local = local_seconds(now);
  if (!file_exists(packet_path)) {
    std::vector<uint8_t> bytes =
        encode_packet_header(new_packet_header(main, dest, local, password));
    bytes.push_back(0);
    bytes.push_back(0);
    const Status st = write_file(packet_path, std::string(bytes.begin(), bytes.end()));
    if (!st.ok()) {
      log_line(kDefaultLogColour, "%s %s", message(kMsgCannotCreate), st.message.c_str());
      return -1;
    }
  }
  PackedMessage pm;
  pm.orig_node = static_cast<int16_t>(main.node);
  pm.dest_node = static_cast<int16_t>(dest.node);
  pm.orig_net = static_cast<int16_t>(main.net);
  pm.dest_net = static_cast<int16_t>(dest.net);
  pm.attributes = kAttrPrivate | kAttrLocal;
  pm.date = message_date(local);
  pm.to = std::string(to.substr(0, 35));
  pm.from = kRobotFrom;
  pm.subject = std::string(subject.substr(0, 71));
  char line[200];
  std::snprintf(line, sizeof line, "MSGID: %d:%d/%d.%d %08x", main.zone, main.net, main.node,
                main.point, msgid_serial(now));
  pm.text += kludge(line);
  if (main.point != 0) {
    std::snprintf(line, sizeof line, "FMPT %d", main.point);
    pm.text += kludge(line);
  }
  if (dest.point != 0) {
    std::snprintf(line, sizeof line, "TOPT %d", dest.point);
    pm.text += kludge(line);
  }
  std::snprintf(line, sizeof line, "INTL %d:%d/%d %d:%d/%d", dest.zone, dest.net, dest.node,
                main.zone, main.net, main.node);
  pm.text += kludge(line);
  append_text_file(first_file, &pm.text);
  append_text_file(second_file, &pm.text);
  std::snprintf(line, sizeof line, "\r--- Korvex %d%s\r", kProductVersion, ".NT");
  pm.text += line;
  const Status st = append_to_packet(packet_path, encode_packed_message(pm));
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s %s", message(kMsgCannotCreate), st.message.c_str());
    return -1;
  }
  return 0;
}

}  // namespace korvex
