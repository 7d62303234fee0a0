/*
 * Turns netmail packets into numbered message files in mail_in. Importer::run takes the matching
 * files one by one: damaged packets and those with a wrong password are set aside, packets of
 * another type, for others or with echomail move to the inbound, and the rest go through
 * import_packet to import_message. A message that cannot be stored undoes its packet and ends the
 * whole run, leaving the packet file for a later one. Counts and the last number used are shared
 * by all packets of a run, and the hooks tell the caller what happened.
 */
#include "netmail/netmail_import.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "netmail/message_kludges.h"
#include "netmail/netmail_packer.h"
#include "netmail/packet.h"
#include "netmail/robot_message.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr int kNumberTries = 41;
constexpr size_t kBlock = 512;
// Applied to the packet's attribute word before anything else looks at it, so a bit outside this
// mask cannot be set by the sending side. InTransit and the bits from password lines are added
// afterwards.
constexpr uint16_t kAttrKept = 0x7A13;  // what a received message keeps

// A language message with one text argument (checked by the language loader).
std::string with_text(int number, const std::string& text) {
  // A longer result is cut at 399 characters by snprintf, not written past the end.
  char buffer[400];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buffer, sizeof buffer, message(number), text.c_str());
#pragma GCC diagnostic pop
  return buffer;
}

std::string trim_blanks_right(const std::string& s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') --end;
  return s.substr(0, end);
}

// Net and node of one of ours (zone and point are not compared).
bool our_net_node(const OwnAddresses& own, int16_t net, int16_t node) {
  if (own.main.address.net == net && own.main.address.node == node) return true;
  for (const AddressWithDomain& a : own.akas) {
    if (a.address.net == net && a.address.node == node) return true;
  }
  return false;
}

// The first line of the text that is not a kludge line (CR ends a line, LF
// is ignored, at most 79 characters looked at).
std::string first_text_line(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\r', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    // LF characters are left out without counting towards the 79, so a line starting with LF and
    // then 0x01 is still seen as a kludge.
    for (size_t i = pos; i < end && line.size() < 79; ++i) {
      if (text[i] != '\n') line.push_back(text[i]);
    }
    pos = end + 1;
    if (!line.empty() && line[0] == '\x01') continue;
    // An empty line is returned too, so "AREA:" after a blank line is not found by the echomail
    // check in run.
    return line;
  }
  return {};
}

// Visible text: any character outside kludge lines other than CR and LF,
// leading blanks of a line not counted.
bool has_visible_text(std::string_view text) {
  // A 0x01 makes a kludge only as the first character of a line, LF not counted. A text of one
  // MSGID line and a line of blanks gives false; a tab or any other character in a normal line
  // gives true.
  bool line_start = true, kludge = false, leading = true;
  for (char c : text) {
    if (c == '\r') {
      line_start = true;
      kludge = false;
      leading = true;
      continue;
    }
    if (c == '\n') continue;
    if (line_start) {
      line_start = false;
      kludge = c == '\x01';
    }
    if (kludge) continue;
    if (leading && c == ' ') continue;
    leading = false;
    return true;
  }
  return false;
}

// A free name of eight hexadecimal digits and ".PKT" in dir.
std::string unique_packet_name(std::string_view dir, Clock& clock) {
  // The search starts at the current time, so names rarely collide: at second 2000000000 the first
  // try is 77359400.PKT, the next 77359401.PKT. After 1000 taken names the result is empty, which
  // to_inbound reports.
  uint32_t n = static_cast<uint32_t>(clock.now_seconds());
  for (int i = 0; i < 1000; ++i, ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", n);
    const std::string path = path_join(dir, name);
    if (!file_exists(path) && !find_file(dir, name).has_value()) return path;
  }
  return {};
}

class Importer {
 public:
  Importer(const ImportOptions& o, const ImportSession& s, ImportHooks& h, Clock& c,
           ImportCounts& counts)
      : o_(o), s_(s), h_(h), clock_(c), counts_(counts) {}

  int run(std::string_view dir, std::string_view mask);

 private:
  // Only net and node are compared. In a known session the address we presented to the other side
  // counts as ours too, even when it is not in the configured list.
  bool ours(const PacketHeader& ph) const {
    return our_net_node(o_.own, ph.dest.net, ph.dest.node) ||
           (s_.known && ph.dest.net == s_.presented.net && ph.dest.node == s_.presented.node);
  }
  void to_inbound(const std::string& path, int message_number);
  void set_aside(const std::string& path, const std::string& why);
  int import_packet(const std::string& path, const PacketContents& c);
  // Stores one message; its file name goes to *made. kImportStopped when no
  // number could be had.
  int import_message(const PacketHeader& ph, const PackedMessage& pm, std::string* made);
  int claim_number(std::string* path);
  void password_lines(std::string* text, uint16_t* attributes, int number);

  // These are references, so the options, session, hooks, clock and counts must outlive the
  // importer; import_packets keeps it as a local for that reason.
  const ImportOptions& o_;
  const ImportSession& s_;
  ImportHooks& h_;
  Clock& clock_;
  ImportCounts& counts_;
  // Used only without optimal_fill, and holds the last number handed out. Starting at 1 means that
  // an empty mail_in gets 2.MSG first.
  int last_number_ = 1;
};

void Importer::to_inbound(const std::string& path, int message_number) {
  const std::string name = path_file(path);
  log_line(kDefaultLogColour, "%s", with_text(message_number, name).c_str());
  // The session's own inbound goes before the configured one. With neither, the packet stays where
  // it is and is not counted.
  const std::string dir = !s_.inbound.empty() ? s_.inbound : o_.inbound;
  if (dir.empty()) {
    log_line(kDefaultLogColour, "? %s: no inbound to move it to, left in place", name.c_str());
    return;
  }
  (void)make_dirs(dir);
  const std::string target = unique_packet_name(dir, clock_);
  // The empty Status only fills the gap when no name was found; the test below looks at target
  // first, so its value does not matter.
  const Status st = target.empty() ? Status{} : move_file(path, target);
  if (target.empty() || !st.ok()) {
    log_line(kDefaultLogColour, "? %s: %s, left in place", name.c_str(),
             target.empty() ? "no free name in the inbound" : st.message.c_str());
    return;
  }
  ++counts_.to_inbound;
  h_.arcmail_received();
}

void Importer::set_aside(const std::string& path, const std::string& why) {
  const std::string dir = path_join(path_dir(path), kBadPacketFolder);
  (void)make_dirs(dir);
  const std::string name = path_file(path);
  std::string target = path_join(dir, name);
  // A name already taken gets a number behind it: X.PKT, then X.PKT.1, X.PKT.2 and so on, so that
  // an earlier bad packet of the same name is kept.
  for (int i = 1; i < 1000 && file_exists(target); ++i) {
    target = path_join(dir, name + "." + std::to_string(i));
  }
  const Status st = move_file(path, target);
  if (st.ok()) {
    ++counts_.set_aside;
    log_line(kDefaultLogColour, "? Packet %s: %s, set aside as %s/%s", name.c_str(), why.c_str(),
             kBadPacketFolder, path_file(target).c_str());
  } else {
    log_line(kDefaultLogColour, "? Packet %s: %s, left in place (%s)", name.c_str(), why.c_str(),
             st.message.c_str());
  }
}

int Importer::claim_number(std::string* path) {
  for (int tries = 0; tries < kNumberTries; ++tries) {
    // With optimal_fill each try probes the folder again; otherwise the counter moves on, so a
    // number taken by someone else meanwhile is skipped on the next try.
    const int n = o_.optimal_fill ? probe_free_number(o_.mail_in, "MSG") : ++last_number_;
    if (n <= 0 || n > kMaxMessageNumber) return -1;
    const std::string p = message_path(o_.mail_in, n);
    // Creating the file exclusively is what reserves the number: two writers cannot both succeed.
    // The empty file then belongs to import_message, which must fill it or remove it.
    if (create_exclusive(p).ok()) {
      *path = p;
      return n;
    }
  }
  return -1;
}

// "SET!<password>!<command>" lines in the text before any visible text:
// cut out, logged without the password; "Attrib" words change attributes.
void Importer::password_lines(std::string* text, uint16_t* attributes, int number) {
  if (o_.k_password.empty()) return;
  const std::string key = "SET!" + o_.k_password + "!";
  std::string out;
  bool visible_before = false;
  // The text is handled in pieces of 512 bytes. visible_before is brought up to date only after a
  // piece is done, so command lines are looked for up to and including the first piece with
  // visible text.
  for (size_t block = 0; block < text->size(); block += kBlock) {
    std::string part = text->substr(block, kBlock);
    if (!visible_before) {
      size_t pos = 0;
      while (pos < part.size()) {
        const bool at_line = pos == 0 || part[pos - 1] == '\r' || part[pos - 1] == '\n';
        if (!at_line || !istarts_with(std::string_view(part).substr(pos), key)) {
          ++pos;
          continue;
        }
        size_t end = part.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = part.size();
        std::string command = part.substr(pos + key.size(), end - pos - key.size());
        if (command.size() > 70) command.resize(70);
        log_line(kDefaultLogColour, "%s #%d %s '%s'", message(kMsgPasswordLineMessage), number,
                 message(kMsgPasswordLineCommand), command.c_str());
        std::string insert;
        if (istarts_with(command, "Attrib")) {
          std::string_view rest = std::string_view(command).substr(6);
          for (std::string_view w = next_word(rest, &rest); !w.empty();
               w = next_word(rest, &rest)) {
            // The word from the message is the prefix here, not the keyword, so abbreviations
            // work: "Attrib C K" sets Crash and KillSent.
            if (istarts_with("LOCAL", w)) *attributes |= kAttrLocal;
            if (istarts_with("KILL", w)) *attributes |= kAttrKillSent;
            if (istarts_with("HOLD", w)) *attributes |= kAttrHold;
            if (istarts_with("CRASH", w)) *attributes |= kAttrCrash;
            if (istarts_with("DIR", w)) {
              *attributes |= kAttrLocal;
              insert =
                  "\x01"
                  "FLAGS DIR";
            }
          }
        }
        // Only the characters up to the line end are replaced. The CR stays, and it is what closes
        // the inserted FLAGS DIR line; for other commands an empty line remains.
        part.replace(pos, end - pos, insert);
        // Stepping over the inserted text keeps it from being searched again. With nothing
        // inserted, pos rests on the line end and the next round moves on.
        pos += insert.size();
      }
    }
    visible_before = visible_before || has_visible_text(part);
    out += part;
  }
  *text = std::move(out);
}

int Importer::import_message(const PacketHeader& ph, const PackedMessage& pm, std::string* made) {
  const OwnAddresses& own = o_.own;
  const int16_t main_zone = own.main.address.zone;
  MessageHeader h;
  h.to = trim_blanks_right(pm.to);
  h.from = trim_blanks_right(pm.from);
  h.subject = trim_blanks_right(pm.subject);
  // Nineteen characters are the full length of a date such as "03 Jan 27  10:00:00".
  h.date = pm.date.substr(0, 19);
  h.cost = pm.cost;
  h.orig_net = pm.orig_net;
  h.orig_node = pm.orig_node;
  h.dest_net = pm.dest_net;
  h.dest_node = pm.dest_node;
  h.attributes = pm.attributes & kAttrKept;
  if (o_.kill_transit) h.attributes |= kAttrKillSent;
  if (h.attributes & kAttrFileAttached) {
    // Received attaches name files of our inbound: no paths.
    std::string subject;
    std::string_view rest = h.subject;
    // Each word loses everything up to its last slash or backslash, so "C:\OUT\A.ZIP B.ZIP"
    // becomes "A.ZIP B.ZIP".
    for (std::string_view w = next_word(rest, &rest); !w.empty(); w = next_word(rest, &rest)) {
      const size_t slash = w.find_last_of("\\/");
      if (!subject.empty()) subject += ' ';
      subject += std::string(slash == std::string_view::npos ? w : w.substr(slash + 1));
    }
    h.subject = subject;
  }
  h.orig_zone = h.dest_zone = main_zone;
  const MessageKludges k = parse_kludges(pm.text);
  // INTL overrides net and node from the packed message as well as the zones. Without it the
  // MSGID's zone serves for both addresses, and our main zone when there is none.
  if (k.intl) {
    h.dest_zone = k.intl_dest.zone;
    h.dest_net = k.intl_dest.net;
    h.dest_node = k.intl_dest.node;
    h.orig_zone = k.intl_orig.zone;
    h.orig_net = k.intl_orig.net;
    h.orig_node = k.intl_orig.node;
  } else {
    if (k.msgid_zone > 0) h.orig_zone = k.msgid_zone;
    h.dest_zone = h.orig_zone;
  }
  if (k.fmpt) h.orig_point = k.orig_point;
  if (k.topt) h.dest_point = k.dest_point;
  const Address orig{h.orig_zone, h.orig_net, h.orig_node, h.orig_point};
  const Address dest{h.dest_zone, h.dest_net, h.dest_node, h.dest_point};
  const bool for_us = is_own_address(own, dest);

  // A command to the robot.
  if (our_net_node(own, pm.dest_net, pm.dest_node) && for_us && is_robot_name(h.to)) {
    RobotRequest r;
    r.requester = orig;
    r.from = h.from;
    split_robot_password(h.to, &r.to, &r.password);
    h.to = r.to;  // the password is neither logged nor stored
    r.subject = h.subject;
    r.text = pm.text;
    if (h_.robot_command(r)) return kImportDone;
  }

  std::string path;
  // From here on a file exists under this number. Its path goes to *made at once so that
  // import_packet can remove it if a later message of the packet fails.
  const int number = claim_number(&path);
  if (number < 0) return kImportStopped;
  *made = path;

  std::string text = pm.text;
  password_lines(&text, &h.attributes, number);

  // The node it came through.
  Address sender = ph.orig;
  std::string sender_domain;
  // In a known session the remote's address is used instead of the one in the packet header, and
  // it brings its domain along.
  if (s_.known) {
    sender = s_.remote.address;
    sender_domain = s_.remote.domain;
  }
  // The Recd line is added only when the message was written at another net or node than the one
  // that delivered it. A CR is put first if the text lacks one, or the 0x01 would not stand at a
  // line start.
  if (sender.net != pm.orig_net || sender.node != pm.orig_node) {
    if (!text.empty() && text.back() != '\r') text += '\r';
    const CivilTime t = civil_time(local_seconds(clock_.now_seconds()));
    char line[200];
    std::snprintf(line, sizeof line, "\x01Recd from %s @%04d%02d%02d.%02d%02d%02d.UTC%+ld\r",
                  format_address(sender, sender_domain).c_str(), t.year, t.month, t.day, t.hour,
                  t.minute, t.second, static_cast<long>(o_.utc_offset / 3600));
    text += line;
  }
  if (!for_us) {
    h.attributes |= kAttrInTransit;
    // The hook decides with origin, delivering node and destination. A refusal takes away only the
    // attach flag; the message itself still goes on in transit.
    if ((h.attributes & kAttrFileAttached) && !h_.transit_files_allowed(orig, sender, dest)) {
      h.attributes &= static_cast<uint16_t>(~kAttrFileAttached);
    }
  }
  Status st = write_stored_message(path, h, text);
  // The claimed file is removed and *made cleared, so import_packet neither deletes it twice nor
  // subtracts it from the count, which it has not entered yet.
  if (!st.ok()) {
    log_line(kDefaultLogColour, "? %s: %s", path.c_str(), st.message.c_str());
    (void)remove_file(path);
    made->clear();
    return kImportStopped;
  }
  // Judged on the text as received, not on the changed copy. A message with nothing but a password
  // line therefore has visible text and is not killed as empty.
  const bool empty = !has_visible_text(pm.text);
  const std::string dest_text = format_address(dest);
  char line[300];
  if (empty && for_us && o_.kill_empty) {
    std::snprintf(line, sizeof line, "%s %-.35s,%d:%d/%d.%d -> %-.35s,%s",
                  message(kMsgEmptyMessage), h.from.c_str(), orig.zone, orig.net, orig.node,
                  orig.point, h.to.c_str(), dest_text.c_str());
  } else {
    std::snprintf(line, sizeof line, "#%d %-.35s,%d:%d/%d.%d -> %-.35s,%s", number, h.from.c_str(),
                  orig.zone, orig.net, orig.node, orig.point, h.to.c_str(), dest_text.c_str());
  }
  h_.status(line);
  log_line(kDefaultLogColour, "%s", line);
  ++counts_.messages;
  // The receipt hook gets the path of the stored file, so it has to run before the removal of
  // empty messages below.
  if (for_us && (h.attributes & kAttrReturnReceiptRequest) && o_.audit_rrq) {
    h_.return_receipt(path);
  }
  // An empty message to one of these three names is kept, since its subject can matter without any
  // text.
  if (empty && o_.kill_empty && !iequals(h.to, "Areafix") && !iequals(h.to, "Filefix") &&
      !iequals(h.to, "K-Fix") && for_us) {
    h_.status("  (*Empty*)");
    (void)remove_file(path);
    made->clear();
    --counts_.messages;
    // Gives the number back, so that the next message takes it and no gap is left.
    if (!o_.optimal_fill) --last_number_;
    return kImportDone;
  }
  h_.netmail_received();
  return kImportDone;
}

int Importer::import_packet(const std::string& path, const PacketContents& c) {
  const std::string name = path_file(path);
  log_line(kDefaultLogColour, "%s %s, %ld %s", message(kMsgImportingPacket), name.c_str(),
           static_cast<long>(file_size(path)), message(kMsgBytes));
  h_.unpack_sound();
  std::vector<std::string> made;
  // The files are gathered as they are made, because the packet is deleted only after its last
  // message. If the third of five fails, the first two are removed again and taken off the count,
  // and the packet stays whole.
  for (const PackedMessage& m : c.messages) {
    std::string file;
    const int r = import_message(c.header, m, &file);
    if (!file.empty()) made.push_back(file);
    if (r == kImportStopped) {
      // Nothing of the packet stays imported: it is taken up whole again.
      for (const std::string& f : made) (void)remove_file(f);
      counts_.messages -= static_cast<int>(made.size());
      h_.status(message(kMsgCannotStoreNetmail));
      log_line(kDefaultLogColour, "? %s (%s)", message(kMsgCannotStoreNetmail), name.c_str());
      return kImportStopped;
    }
  }
  const Status st = remove_file(path);
  if (!st.ok()) log_line(kDefaultLogColour, "? %s: %s", name.c_str(), st.message.c_str());
  ++counts_.packets;
  return kImportDone;
}

int Importer::run(std::string_view dir, std::string_view mask) {
  std::vector<DirEntry> entries;
  // A directory that cannot be listed counts as having no packets, not as a stop.
  if (!list_dir(dir, mask.empty() ? "*.PKT" : mask, &entries).ok()) return kImportDone;
  if (!o_.optimal_fill) {
    std::vector<DirEntry> msgs;
    (void)list_dir(o_.mail_in, "*.MSG", &msgs);
    last_number_ = 1;
    for (const DirEntry& e : msgs) {
      // The counter continues after the highest number present: with 3.MSG and 17.MSG the next
      // message becomes 18, and the gap stays.
      last_number_ = std::max(last_number_, message_number_of(e.name, "MSG"));
    }
  }
  (void)make_dirs(o_.mail_in);
  for (const DirEntry& e : entries) {
    if (e.is_dir) continue;
    const std::string path = path_join(dir, e.real_name);
    const std::optional<uint64_t> free = h_.disk_free(o_.mail_in);
    // Half as much again as the packet's size must be free: a packet of 1000 bytes needs 1500.
    // When the free space is unknown the check is passed over. A packet without room stays in
    // place, and smaller ones after it are still tried.
    if (free && static_cast<double>(*free) < 1.5 * static_cast<double>(e.size)) {
      log_line(kDefaultLogColour, "? %s: too little disk space to import it", e.name.c_str());
      h_.disk_full();
      continue;
    }
    std::string bytes;
    const Status st = read_file(path, &bytes);
    if (!st.ok()) {
      log_line(kDefaultLogColour, "? %s", st.message.c_str());
      continue;
    }
    const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Must come before decoding, so that the header is read only from a buffer that holds all of
    // it.
    if (b.size() < kPktHeaderBytes) {
      set_aside(path, b.empty() ? "empty file" : "shorter than a packet header");
      continue;
    }
    PacketHeader ph;
    if (!decode_packet_header(b, &ph)) {
      to_inbound(path, kMsgPacketNotForUs);  // another packet type
      continue;
    }
    if (!ours(ph)) {
      to_inbound(path, kMsgPacketNotForUs);
      continue;
    }
    PacketContents c;
    std::string why;
    // Done only once the packet is known to be ours, so that a damaged packet for someone else
    // goes to the inbound and not to the bad packet folder.
    if (read_packet(b, &c, &why, true) != PacketRead::kOk) {
      set_aside(path, why);
      continue;
    }
    const std::string expected = packet_password(o_.security, c.header.orig);
    // With no password set for the origin, whatever the packet carries is accepted. The check
    // stands before the echomail test, so an echomail packet with a wrong password is set aside
    // too and does not reach the inbound.
    if (!expected.empty() && !iequals(c.header.password, expected)) {
      set_aside(path, "wrong packet password");
      continue;
    }
    // Echomail anywhere in it: the whole packet is the tosser's.
    bool echomail = false;
    for (const PackedMessage& m : c.messages) {
      // Only a message packed for one of our own nets and nodes can mark the packet as echomail;
      // "AREA:" in a message passing through to someone else does not count.
      if (our_net_node(o_.own, m.dest_net, m.dest_node) &&
          first_text_line(m.text).compare(0, 5, "AREA:") == 0) {
        echomail = true;
      }
    }
    if (echomail) {
      to_inbound(path, kMsgEchomailPacket);
      continue;
    }
    if (import_packet(path, c) == kImportStopped) return kImportStopped;
  }
  return kImportDone;
}

}  // namespace

std::optional<uint64_t> ImportHooks::disk_free(const std::string& dir) {
  // The qualified name is needed: plain disk_free would find this member again and recurse without
  // end.
  return korvex::disk_free(dir);
}

int import_packets(const ImportOptions& options, const ImportSession& session, ImportHooks& hooks,
                   Clock& clock, std::string_view dir, std::string_view mask,
                   ImportCounts* counts) {
  ImportCounts local;
  // A caller that wants no counts may pass null. The local set then takes them, and it outlives
  // the importer that refers to it.
  Importer importer(options, session, hooks, clock, counts != nullptr ? *counts : local);
  return importer.run(dir, mask);
}

}  // namespace korvex
