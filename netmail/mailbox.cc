/*
 * Builds mailboxes from configuration entries, finds the mailbox that takes a message by
 * destination address or recipient name, and copies messages into a directory under a free number.
 * The periodic scan goes the other way: it looks for messages in mailbox directories that belong
 * elsewhere and passes them to the same copying routine, with the export directory as target. Scan
 * time and last-read state live in the Mailbox objects and carry over between scans, so the same
 * vector has to be passed each time.
 */
#include "netmail/mailbox.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "netmail/message_kludges.h"
#include "netmail/netmail_packer.h"
#include "netmail/robot_message.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr int kVersion = 2604;
constexpr size_t kLineCut = 317;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month 1 gives index (1 + 11) % 12 = 0, "Jan", and month 12 gives 11, "Dec". The year is cut to
// two digits, so 2031 prints as 31.
std::string date_text(int64_t local) {
  const CivilTime t = civil_time(local);
  char date[32];
  std::snprintf(date, sizeof date, "%02d %3.3s %02d  %02d:%02d:%02d", t.day,
                kMonths[(t.month + 11) % 12], t.year % 100, t.hour, t.minute, t.second);
  return date;
}

bool same_dir(std::string_view a, std::string_view b) {
  return iequals(path_with_slash(a), path_with_slash(b));
}

Address dest_of(const MessageHeader& h) {
  return {h.dest_zone, h.dest_net, h.dest_node, h.dest_point};
}

// The header with the message's kludges applied (zones default to the main
// zone, points to 0).
MessageHeader with_kludges(MessageHeader h, std::string_view text, int16_t main_zone) {
  apply_address_kludges(&h, parse_kludges(text), main_zone);
  return h;
}

// The search starts at the second character, so an '@' at the very front does not count.
bool uucp_name(std::string_view to) { return to.find('@', 1) != std::string_view::npos; }

}  // namespace

std::string Mailbox::key_text() const {
  return address_key ? format_address(key_address) : key_name;
}

std::vector<Mailbox> mailboxes_from(const std::vector<MailBoxEntry>& entries,
                                    const OwnAddresses& own) {
  std::vector<Mailbox> out;
  for (const MailBoxEntry& e : entries) {
    Mailbox b;
    b.mode = e.direction == "->"   ? kMailboxInOnly
             : e.direction == "<-" ? kMailboxOutOnly
                                   : kMailboxBothWays;
    b.indicator = e.flavour;
    b.command = e.extra;
    Address a;
    // The first character decides whether an address parse is tried. A mask that then fails to
    // parse, or has a negative part, still becomes a name pattern, so a name that starts with a
    // digit is not lost.
    const char first = e.mask.empty() ? '\0' : e.mask[0];
    if ((std::isdigit(static_cast<unsigned char>(first)) || first == '/' || first == '.') &&
        parse_address(own, e.mask, &a) == 0 && a.zone >= 0 && a.net >= 0 && a.node >= 0 &&
        a.point >= 0) {
      b.address_key = true;
      b.key_address = a;
    } else {
      b.key_name = e.mask;
    }
    b.directory = path_with_slash(e.directory);
    (void)make_dirs(b.directory);
    Address f;
    // The zone must be at least 1 because move_to_mailbox takes exactly that as the sign that a
    // message is to be readdressed. A negative point becomes 0.
    if (!e.address.empty() && e.address.size() <= 39 && parse_address(own, e.address, &f) == 0 &&
        f.zone >= 1 && f.net >= 0 && f.node >= 0) {
      b.forward = {f.zone, f.net, f.node, f.point < 0 ? int16_t{0} : f.point};
    }
    out.push_back(std::move(b));
  }
  return out;
}

bool mailbox_name_matches(std::string_view p, std::string_view n) {
  if (n.empty()) return false;
  // Iterative wildcard match with one back-track point.
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  // On a mismatch the last '*' takes one more character and matching resumes after it. With "a*c"
  // and "abcc", mark goes from 1 to 2 to 3: the first 'c' matches but leaves a character over, and
  // the retry from 3 matches to the end.
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == '%' ||
                          fold_upper(static_cast<unsigned char>(p[pi])) ==
                              fold_upper(static_cast<unsigned char>(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Mailbox* mailbox_for_address(std::vector<Mailbox>& boxes, const Address& dest,
                             std::string_view mail_out) {
  for (Mailbox& b : boxes) {
    if (!b.address_key || b.mode == kMailboxOutOnly || !(b.key_address == dest)) continue;
    // Such a box would put the message back into the outbound directory with the destination it
    // already has, so the search goes on to the next box.
    if (same_dir(b.directory, mail_out) && b.forward == b.key_address) continue;
    return &b;
  }
  return nullptr;
}

Mailbox* mailbox_for_name(std::vector<Mailbox>& boxes, std::string_view to) {
  for (Mailbox& b : boxes) {
    if (b.address_key || b.mode == kMailboxOutOnly) continue;
    // The first match in list order wins, so a box with a broad pattern hides later boxes with
    // narrower ones.
    if ((uucp_name(to) && iequals(b.key_name, "uucp")) || mailbox_name_matches(b.key_name, to)) {
      return &b;
    }
  }
  return nullptr;
}

int move_to_mailbox(const MailboxMoveOptions& o, const MessageHeader& header, std::string_view text,
                    const std::string& dir, const Address& forward, Clock& clock, bool* disk_full) {
  *disk_full = false;
  // Tested before anything is created. *disk_full is set only when the directory already exists;
  // other failures return -1 with it false.
  if (o.free_bytes && *o.free_bytes < text.size() + kMessageHeaderSize) {
    *disk_full = dir_exists(dir);
    return -1;
  }
  (void)make_dirs(dir);
  std::string path;
  int number = -1;
  for (int draw = 0; draw < 100 && path.empty(); ++draw) {
    const int n = o.optimal_fill && same_dir(dir, o.mail_out) ? probe_free_number(dir, "MSG")
                                                              : next_message_number(dir, "MSG");
    if (n <= 0) return -1;
    const std::string p = message_path(dir, n);
    // Exclusive creation reserves the number: if another program took it after the lookup,
    // creation fails and a new number is drawn, up to 100 times.
    if (create_exclusive(p).ok()) {
      path = p;
      number = n;
    }
  }
  if (path.empty()) return -1;

  MessageHeader h = header;
  const bool fwd = forward.zone >= 1;
  if (fwd) {
    h.dest_zone = forward.zone;
    h.dest_net = forward.net;
    h.dest_node = forward.node;
    h.dest_point = forward.point;
  }
  if (!same_dir(dir, o.mail_out)) h.attributes &= static_cast<uint16_t>(~kAttrInTransit);
  if (o.kill_transit) h.attributes |= kAttrKillSent;
  // Reply links are message numbers of the directory the message came from and would point at
  // unrelated messages here.
  h.reply_to = h.next_reply = 0;

  char kl[200];
  std::string out;
  // Starting inserted as true when there is no forward address turns off the insertion of kludges
  // altogether.
  bool topt_seen = false, intl_seen = false, inserted = !fwd;
  auto insert_missing = [&] {
    if (!topt_seen) {
      std::snprintf(kl, sizeof kl, "\x01TOPT %d\r", forward.point);
      out += kl;
    }
    if (!intl_seen) {
      std::snprintf(kl, sizeof kl, "\x01INTL %d:%d/%d %d:%d/%d\r", forward.zone, forward.net,
                    forward.node, o.main.address.zone, header.orig_net, header.orig_node);
      out += kl;
    }
    inserted = true;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\r', pos);
    const bool has_cr = end != std::string_view::npos;
    if (!has_cr) end = text.size();
    std::string line;
    // Line feeds are dropped and do not count towards kLineCut. Characters beyond the cut are
    // dropped too, since pos then moves past the CR.
    for (size_t i = pos; i < end && line.size() < kLineCut; ++i) {
      if (text[i] != '\n') line.push_back(text[i]);
    }
    pos = end + 1;
    if (fwd && line.rfind("\x01TOPT", 0) == 0) {
      std::snprintf(kl, sizeof kl, "\x01TOPT %d", forward.point);
      line = kl;
      topt_seen = true;
    } else if (fwd && line.rfind("\x01INTL", 0) == 0) {
      int dz, dnet, dn, oz = 0, onet = 0, on = 0;
      // The old destination is parsed just to reach the origin behind it. With fewer than six
      // numbers, the whole origin comes from the header instead of a partly read one.
      if (std::sscanf(line.c_str() + 5, "%d:%d/%d %d:%d/%d", &dz, &dnet, &dn, &oz, &onet, &on) <
          6) {
        oz = h.orig_zone;
        onet = h.orig_net;
        on = h.orig_node;
      }
      std::snprintf(kl, sizeof kl, "\x01INTL %d:%d/%d %d:%d/%d", forward.zone, forward.net,
                    forward.node, oz, onet, on);
      line = kl;
      intl_seen = true;
    } else if (!inserted && (line.empty() || line[0] != '\x01')) {
      // This is the first line that is not a kludge, the last place where missing addressing lines
      // can still join the leading kludge block.
      insert_missing();
    }
    out += line;
    if (has_cr) out += '\r';
  }
  // Reached with inserted false when the text is empty or consists of kludge lines alone.
  if (!inserted) insert_missing();
  // Without a closing CR the line added below would run into the last line of the text.
  if (out.empty() || out.back() != '\r') out += '\r';
  // The literal is split after \x01 because 'F' is a hex digit and would otherwise become part of
  // the escape.
  std::snprintf(kl, sizeof kl,
                "\x01"
                "Forwarded by Korvex %d%s %s, %s",
                kVersion, ".NT", format_address(o.main.address, o.main.domain).c_str(),
                date_text(local_seconds(clock.now_seconds())).c_str());
  out += kl;
  out += '\r';
  const Status st = write_stored_message(path, h, out);
  // The file created above to reserve the number is removed, so that a failed write leaves no stub
  // message.
  if (!st.ok()) {
    log_line(kDefaultLogColour, "? %s", st.message.c_str());
    (void)remove_file(path);
    return -1;
  }
  return number;
}

std::string mailbox_scan(std::vector<Mailbox>& boxes, const MailboxScanOptions& o, Clock& clock) {
  std::string indicator;
  const int64_t start = clock.now_seconds();
  const int16_t main_zone = o.own.main.address.zone;
  for (Mailbox& b : boxes) {
    if (same_dir(b.directory, o.export_dir)) continue;
    // LASTREAD: the number of the last message read.
    const std::string lastread = b.directory + "LASTREAD";
    if (const std::optional<FileInfo> info = file_info(lastread)) {
      if (info->mtime != b.lastread_mtime) {
        b.lastread_mtime = info->mtime;
        std::string data;
        if (read_file(lastread, &data).ok() && data.size() >= 2) {
          // Low byte first: bytes 0x2C 0x01 give 300. A file shorter than two bytes leaves the
          // previous number in place.
          b.lastread = static_cast<uint16_t>(static_cast<uint8_t>(data[0]) |
                                             (static_cast<uint8_t>(data[1]) << 8));
        }
      }
    } else {
      b.lastread = 0;
    }
    std::vector<DirEntry> entries;
    (void)list_dir(b.directory, "*.MSG", &entries);
    int highest = 0;
    int64_t latest_left = 0;
    for (const DirEntry& e : entries) {
      // A file no longer than a header has no text; this also passes over the empty files that
      // move_to_mailbox creates to reserve a number.
      if (e.is_dir || e.size <= static_cast<int64_t>(kMessageHeaderSize)) continue;
      const int n = message_number_of(e.name, "MSG");
      highest = std::max(highest, n);
      const std::string path = b.directory + e.real_name;
      int64_t mtime = e.mtime;
      // A time in the future would stay above last_scan and have the message read again at every
      // scan, so it is pulled back to the start of this one.
      if (mtime > start) {
        (void)set_file_mtime(path, start);
        mtime = start;
      }
      const bool examine = mtime > b.last_scan && b.mode != kMailboxInOnly;
      if (!examine) {
        // An incoming-only box does not count new messages here, since the scan time is shared by
        // directory. With last_scan 1000 and a message of 1500, the time stays at or below 1000
        // and a two-way box on the same directory still examines it.
        if (b.mode != kMailboxInOnly || mtime <= b.last_scan)
          latest_left = std::max(latest_left, mtime);
        continue;
      }
      StoredMessage m;
      if (!read_stored_message(path, &m).ok()) continue;
      const MessageHeader h =
          with_kludges(m.header, std::string_view(m.text).substr(0, 32765), main_zone);
      const Address dest = dest_of(h);
      bool stays = (h.attributes & (kAttrSent | kAttrReceived)) != 0 ||
                   (iequals(b.key_name, "uucp") && !b.address_key && uucp_name(h.to)) ||
                   (b.address_key && b.key_address == dest) || (b.forward == dest);
      // The loop includes b itself, which is where its own name pattern is tested. A name match
      // keeps the message only if it is also addressed to this system; the same name at another
      // node is exported.
      for (const Mailbox& other : boxes) {
        if (stays || !same_dir(other.directory, b.directory) ||
            other.address_key != b.address_key) {
          continue;
        }
        stays = other.address_key
                    ? other.key_address == dest
                    : (mailbox_name_matches(other.key_name, h.to) && is_own_address(o.own, dest));
      }
      if (stays) {
        latest_left = std::max(latest_left, mtime);
        continue;
      }
      bool disk_full = false;
      MailboxMoveOptions move = o.move;
      // The negative zone means no readdressing. The header as stored is passed, not h, whose
      // kludge-derived zones and points serve only the decision above.
      const int moved = move_to_mailbox(move, m.header, m.text, o.export_dir,
                                        Address{-1, -1, -1, -1}, clock, &disk_full);
      if (moved < 0) {
        latest_left = std::max(latest_left, mtime);
        continue;
      }
      log_line(kDefaultLogColour, "%s %d %s %s", message(kMsgMailboxExported), n,
               message(kMsgMailboxExportedFor), b.key_text().c_str());
      // Sent is set after the export, on the copy that stays behind, so the exported message does
      // not carry it. Restoring the file time keeps the header rewrite from making the message
      // look new.
      MessageHeader sent = m.header;
      sent.attributes |= kAttrSent;
      if (sent.attributes & kAttrKillSent) {
        (void)remove_file(path);
      } else {
        (void)rewrite_message_header(path, sent);
        (void)set_file_mtime(path, mtime);
        latest_left = std::max(latest_left, mtime);
      }
    }
    // Messages from the last two seconds are looked at again: with start 1000 and latest_left 999
    // the scan time is 998, while latest_left 500 stays 500.
    const int64_t scan_time = std::min(latest_left, start - 2);
    for (Mailbox& other : boxes) {
      if (same_dir(other.directory, b.directory))
        other.last_scan = latest_left == 0 ? 0 : scan_time;
    }
    // With lastread 12 and highest 15 the box's character is added. The result is empty when no
    // box has unread mail, otherwise a blank followed by the characters in box order.
    if (b.indicator != 0 && highest > b.lastread) {
      if (indicator.empty()) indicator = " ";
      indicator.push_back(b.indicator);
    }
  }
  return indicator;
}

}  // namespace korvex
