/*
 * Turns the stored messages of the outgoing netmail folder into packets, request files and attach
 * records, in the mailer's own outbound or in a BSO one. A pass lists the folder, compares each
 * message with `map_` by number and signature, and hands new or changed ones to `pack`, which
 * picks the next hop and writes the files. kPackDone is remembered in `map_`, so the message is
 * left alone until it changes; kPackLater leaves no record, so the next pass tries again.
 * `set_options` sizes `map_` and must therefore run before `restore_map`. `mark_message` writes
 * the outcome into the stored header.
 */
#include "netmail/netmail_packer.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "netmail/message_kludges.h"
#include "netmail/packet.h"
#include "outbound/bso.h"
#include "outbound/flow_file.h"
#include "outbound/node_outbound.h"
#include "outbound/own_outbound.h"
#include "outbound/queue_hooks.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr size_t kTextBlock = 32765;
// Room asked for on the disk beyond the length of the message text.
constexpr int64_t kSpareBytes = 376;
// Only this many characters of a text line are looked at when `pack` searches for control lines.
constexpr size_t kLineWidth = 76;
constexpr std::string_view kRobotName = "Korvex robot";

uint16_t dos_time(int64_t local) {
  // The date goes into the upper 16 bits and is cut off by the cast; the time of day stays, in
  // steps of two seconds. 10:30:20 gives 10 * 2048 + 30 * 32 + 10 = 21450.
  const CivilTime t = civil_time(local);
  const uint32_t v = (static_cast<uint32_t>(std::max(t.year - 1980, 0)) << 25) |
                     (static_cast<uint32_t>(t.month) << 21) | (static_cast<uint32_t>(t.day) << 16) |
                     (static_cast<uint32_t>(t.hour) << 11) |
                     (static_cast<uint32_t>(t.minute) << 5) | (static_cast<uint32_t>(t.second) / 2);
  return static_cast<uint16_t>(v);  // only the low half survives the product
}

bool in_list(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return iequals(s, name); });
}

// The words of a subject; a word followed by one starting with '!' or '|'
// takes it along (a request password).
std::vector<std::string> subject_words(std::string_view subject, bool requests) {
  std::vector<std::string> words;
  std::string_view rest = subject;
  std::string_view w;
  while (!(w = next_word(rest, &rest)).empty()) {
    // "A.ZIP !pw B.ZIP" gives the two words "A.ZIP !pw" and "B.ZIP". A password with no word
    // before it stands alone, as there is nothing to join it to.
    if (requests && !words.empty() && (w.front() == '!' || w.front() == '|')) {
      words.back() += ' ';
      words.back() += w;
    } else {
      words.emplace_back(w);
    }
  }
  return words;
}

// Reads "d/m/y" or "d/m" ('-' counts as '/') and an optional "h:m" after a
// "Hold to" line; false when no date is there.
bool parse_hold_to(std::string_view s, int current_year, int* year, int* month, int* day, int* hour,
                   int* minute) {
  int v[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Reading stops once the value has six digits, so a long run of digits can't overflow the int.
    // The digit that follows is no separator, so it also ends the date.
    int x = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && x < 100000) x = x * 10 + (s[i++] - '0');
    v[n++] = x;
    if (n < 3 && i < s.size() && (s[i] == '/' || s[i] == '-')) {
      ++i;
    } else {
      break;
    }
  }
  // The outputs are untouched in this case, so the caller may read them only after true. Below, a
  // year over 1900 is taken as it stands and a missing one is the current year; short ones split
  // at 80, so 27 means 2027 and 95 means 1995.
  if (n < 2) return false;
  *day = v[0];
  *month = v[1];
  *year = n == 3 ? (v[2] > 1900 ? v[2] : v[2] + (v[2] < 80 ? 2000 : 1900)) : current_year;
  *hour = *minute = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  int h = 0, m = 0;
  // Both numbers must be there: "14:30" sets the time, while "14" alone leaves it at midnight. The
  // copy gives sscanf the closing NUL that a string_view doesn't promise.
  if (std::sscanf(std::string(s.substr(i)).c_str(), "%d:%d", &h, &m) == 2) {
    *hour = h;
    *minute = m;
  }
  return true;
}

// Days from 1970-01-01 of a civil date.
int64_t days_from_civil(int y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 is 719468, so the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// The first entry with exactly this address decides, even when it has no second field and the
// result is empty. "SESS, PKT ,X" gives "PKT": the second field is trimmed first and then cut to 8
// characters, the size of the password field in a packet header.
std::string packet_password(const std::vector<SecurityEntry>& security, const Address& a) {
  for (const SecurityEntry& e : security) {
    if (!(e.address == a)) continue;
    const size_t comma = e.passwords.find(',');
    if (comma == std::string::npos) return {};
    std::string_view second = std::string_view(e.passwords).substr(comma + 1);
    second = second.substr(0, second.find(','));
    return std::string(trim(second).substr(0, 8));
  }
  return {};
}

int NetmailHooks::match(std::string_view condition, const Address& a) {
  // `own` is set by NetmailPacker::set_options; before that no condition matches.
  if (own == nullptr) return 0;
  return match_mask_condition(*own, condition, a) ? 1 : 0;
}

// `master`, `trace` and `routes` are not taken from the settings here; they keep their defaults
// until the caller sets them.
NetmailOptions netmail_options_from(const Settings& s, const OwnAddresses& own,
                                    const OutboundDirs& dirs) {
  NetmailOptions o;
  o.mail_out = s.mail_out;
  o.inbound = s.files;
  o.inbound_unprotected = s.files_unsecured;
  o.dirs = dirs;
  o.own = own;
  // A negative limit becomes 0, which gives an empty map and a pass that packs nothing.
  o.total_messages = std::max<int32_t>(s.total_messages, 0);
  o.ignore_msg_timestamp = s.ignore_msg_timestamp;
  o.kill_transit = s.kill_transit;
  o.kill_transit_files = s.kill_transit_files;
  o.freq_transit = s.freq_transit;
  o.crash_as_imm = s.crash_as_imm;
  o.indirect_points = s.indirect_points;
  o.compress_mail = !s.compress_mail.empty();
  o.binkstyle_pack_for = s.binkstyle_pack_for;
  o.baud = s.baud;
  o.utc_offset = s.utc_offset;
  o.ch_interval = s.ch_interval;
  o.direct_from = s.direct_from;
  o.direct_to = s.direct_to;
  o.security = s.security_list;
  return o;
}

// The product is cut to 16 bits. Adding 1 to both factors keeps a zero time from hiding the size,
// which matters when the time is ignored: 500 bytes then give 501. With the time 21450 they give
// 21451 * 501, cut to 64583.
uint16_t message_signature(int64_t mtime, int64_t size, bool ignore_time) {
  const uint32_t t = ignore_time ? 0 : dos_time(local_seconds(mtime));
  return static_cast<uint16_t>((t + 1) * (static_cast<uint32_t>(size) + 1));
}

// Gaps are not filled: 2.MSG and 9.MSG give 10. An empty or unreadable folder gives 1, and 0 means
// that no number is left.
int next_message_number(std::string_view folder, std::string_view ext) {
  std::vector<DirEntry> entries;
  (void)list_dir(folder, std::string("*.") + std::string(ext), &entries);
  int highest = 0;
  for (const DirEntry& e : entries) {
    highest = std::max(highest, message_number_of(e.name, ext));
  }
  if (highest + 1 > kMaxMessageNumber) {
    log_line(kDefaultLogColour, "? Max. msg number is greater than 32766, please renumber.");
    return 0;
  }
  return highest + 1;
}

NetmailPacker::NetmailPacker(const NetmailOptions& options, NetmailHooks& hooks, Clock& clock)
    : hooks_(hooks), clock_(clock) {
  set_options(options);
}

void NetmailPacker::set_options(const NetmailOptions& options) {
  options_ = options;
  // The hooks get a pointer to the packer's own copy, not to the caller's options, which may be
  // gone by then. They must not use it after the packer is destroyed.
  hooks_.own = &options_.own;
  // Records within the new size are kept, those beyond it are lost, and added ones start with
  // number 0, which marks a free record.
  map_.resize(static_cast<size_t>(std::max<int32_t>(options_.total_messages, 0)));
}

// The number goes into the low half and the signature into the high half: 5 and 0x1234 give
// 0x12340005. The packed flag is part of the number field and is saved with it.
std::vector<uint32_t> NetmailPacker::saved_map() const {
  std::vector<uint32_t> out;
  out.reserve(map_.size());
  for (const MessageMapRecord& r : map_) {
    out.push_back(static_cast<uint32_t>(r.number) | (static_cast<uint32_t>(r.signature) << 16));
  }
  return out;
}

// The size of `map_` decides: saved values beyond it are dropped, and records with no saved value
// are cleared.
void NetmailPacker::restore_map(const std::vector<uint32_t>& saved) {
  for (size_t i = 0; i < map_.size(); ++i) {
    map_[i] = {};
    if (i < saved.size()) {
      map_[i].number = static_cast<uint16_t>(saved[i]);
      map_[i].signature = static_cast<uint16_t>(saved[i] >> 16);
    }
  }
}

void NetmailPacker::forget_message(int number) {
  for (MessageMapRecord& r : map_) {
    // The flag is masked off, so the record is found whether or not the message lies in the own
    // outbound.
    if ((r.number & ~kMapPacked) == number) r = MessageMapRecord{};
  }
}

// Clears the whole map, including messages without the packed flag, so the next round treats all
// of them as new.
void NetmailPacker::forget_packed_messages() {
  for (MessageMapRecord& r : map_) r = {};
}

void NetmailPacker::netmail_packing_pass() {
  if (options_.mail_out.empty() || !options_.master) return;
  packets_created_ = 0;
  int packed = 0;
  const size_t limit = map_.size();
  // The messages the own outbound still holds: one packed earlier whose
  // records went (a repack, a flavour change, a purge) is packed again.
  std::set<uint16_t> waiting;
  if (!options_.dirs.packets.empty()) {
    std::vector<DirEntry> indexes;
    (void)list_dir(options_.dirs.packets, "*.MDX", &indexes);
    for (const DirEntry& e : indexes) {
      std::vector<MdxRecord> records;
      (void)read_mdx(path_join(options_.dirs.packets, e.real_name), &records);
      for (const MdxRecord& r : records) waiting.insert(r.message);
    }
  }
  // A round starts again after the own outbound was rebuilt. The limit of three keeps a folder
  // that goes on changing from holding the pass; if the last round is cut short too, the map stays
  // empty and the next pass begins afresh.
  for (int round = 0; round < 3; ++round) {
    std::vector<DirEntry> entries;
    (void)list_dir(options_.mail_out, "*.MSG", &entries);
    // The map is built anew from the folder, so messages that are gone drop out by themselves.
    // `map_` keeps the old state until the round is complete.
    std::vector<MessageMapRecord> fresh(limit);
    size_t count = 0;
    bool over = false;
    for (const DirEntry& e : entries) {
      // A file shorter than the message header can't be a message.
      if (e.is_dir || e.size < static_cast<int64_t>(kMessageHeaderSize)) continue;
      if (e.name.empty() || e.name[0] < '0' || e.name[0] > '9') continue;
      const int n = message_number_of(e.name, "MSG");
      if (n <= 0 || n > kMaxMessageNumber) continue;
      // Messages beyond the limit are neither recorded nor packed in this pass.
      if (count >= limit) {
        over = true;
        break;
      }
      fresh[count].number = static_cast<uint16_t>(n);
      fresh[count].signature = message_signature(e.mtime, e.size, options_.ignore_msg_timestamp);
      ++count;
    }
    if (over) {
      char text[120];
      std::snprintf(text, sizeof text, message(kMsgTooManyMessages), static_cast<int>(limit));
      hooks_.status(text);
    }
    bool restart = false;
    for (size_t i = 0; i < count; ++i) {
      MessageMapRecord& rec = fresh[i];
      const auto old = std::find_if(map_.begin(), map_.end(), [&](const MessageMapRecord& r) {
        return r.number != 0 && (r.number & ~kMapPacked) == rec.number;
      });
      const bool still_waits = waiting.count(rec.number) != 0;
      // An unchanged message is left alone if it was done without the own outbound, or if it was
      // packed there and its records still wait. The flag is carried over so that the next pass
      // can tell the two apart.
      if (old != map_.end() && old->signature == rec.signature &&
          ((old->number & kMapPacked) == 0 || still_waits)) {
        rec.number |= static_cast<uint16_t>(old->number & kMapPacked);
        continue;
      }
      if (old != map_.end() && old->signature == rec.signature) {
        // Packed once, but its own outbound records are gone: pack it again.
        bool own = false;
        if (pack(rec.number, &own) != kPackDone) {
          // Number 0 frees the record, so the next pass finds no old entry and tries the message
          // again.
          rec.number = 0;
          continue;
        }
        ++packed;
        if (own) rec.number |= kMapPacked;
        continue;
      }
      // The outbound holds the old text of this message in a packet it may share with others, so a
      // single message isn't replaced: everything is rebuilt. `waiting` is now out of date, but
      // with an empty map it is no longer consulted.
      if (old != map_.end() && (old->number & kMapPacked) != 0) {
        char text[120];
        std::snprintf(text, sizeof text, message(kMsgPackedMessageChanged), rec.number);
        log_line(kDefaultLogColour, "%s", text);
        hooks_.rebuild_own_outbound();
        forget_packed_messages();
        restart = true;
        break;
      }
      bool own = false;
      const int r = pack(rec.number, &own);
      if (r != kPackDone) {
        rec.number = 0;
        continue;
      }
      ++packed;
      if (own) rec.number |= kMapPacked;
    }
    if (restart) continue;
    map_ = std::move(fresh);
    break;
  }
  if (packed > 0) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %d. %s %d.", message(kMsgMessagesPacked), packed,
                  message(kMsgPacketsCreated), packets_created_);
    hooks_.status(text);
  }
}

// Packs one message outside a pass. The map gets no packed flag here, so the caller has to use
// `own_outbound` to learn where the message went.
int NetmailPacker::pack_message(int number, bool* own_outbound) {
  bool own = false;
  const int r = pack(number, &own);
  if (own_outbound != nullptr) *own_outbound = own;
  return r;
}

// The header is read from the disk again, so changes that `pack` made to its own copy are never
// stored. Returns 0, or -1 when the message can't be read or written.
int NetmailPacker::mark_message(int number, uint16_t bits, bool clear) {
  const std::string path = message_path(options_.mail_out, number);
  StoredMessage m;
  Status st = read_stored_message(path, &m);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s #%d: %s", message(kMsgMessageOpenFailed), number,
             st.message.c_str());
    return -1;
  }
  MessageHeader& h = m.header;
  if (clear) {
    h.attributes &= static_cast<uint16_t>(~bits);
  } else {
    h.attributes |= bits;
    // Crash and Hold exclude each other, so the newly set one removes the other.
    if (bits & kAttrCrash) h.attributes &= static_cast<uint16_t>(~kAttrHold);
    if (bits & kAttrHold) h.attributes &= static_cast<uint16_t>(~kAttrCrash);
    // Transit messages are those without the Local bit; with Kill_Transit they are to go once they
    // are sent.
    if (!(h.attributes & kAttrLocal) && options_.kill_transit) h.attributes |= kAttrKillSent;
  }
  st = rewrite_message_header(path, h);
  // The file time is part of the signature. If it changed here, the mark alone would make the
  // message look edited in the next pass.
  if (st.ok()) st = set_file_mtime(path, m.mtime);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s #%d: %s", message(kMsgMessageReadFailed), number,
             st.message.c_str());
    return -1;
  }
  if (!clear && (bits & kAttrSent)) {
    // The reply is asked for before the file may be removed below.
    if ((h.attributes & kAttrAuditRequest) && !(h.attributes & kAttrLocal)) {
      hooks_.audit_reply(number, m);
    }
    if ((h.attributes & kAttrKillSent) && options_.master) {
      (void)remove_file(path);
      // The record goes with the file, so a new message that gets the same number isn't compared
      // with the old one.
      for (MessageMapRecord& r : map_) {
        if ((r.number & ~kMapPacked) == number) r = {};
      }
    }
  }
  return 0;
}

// Returns kPackDone when the message needs nothing more until it changes, and kPackLater when it
// has to wait or its file is gone. `own_outbound` becomes true only for a message put into the own
// outbound.
int NetmailPacker::pack(int number, bool* own_outbound) {
  *own_outbound = false;
  const std::string path = message_path(options_.mail_out, number);
  StoredMessage m;
  Status st = read_stored_message(path, &m);
  if (!st.ok()) {
    char text[200];
    std::snprintf(text, sizeof text, "%s #%d.", message(kMsgMessageOpenFailed), number);
    hooks_.status(text);
    log_line(kDefaultLogColour, "%s #%d: %s", message(kMsgMessageOpenFailed), number,
             st.message.c_str());
    return kPackLater;
  }
  MessageHeader& h = m.header;
  if (h.attributes & (kAttrSent | kAttrReceived | kAttrOrphan)) {
    // A sent message marked for deletion is still there, so it is removed now. kPackLater keeps it
    // out of the map.
    if ((h.attributes & kAttrSent) && (h.attributes & kAttrKillSent)) {
      (void)remove_file(path);
      return kPackLater;
    }
    return kPackDone;
  }
  const OwnAddresses& own = options_.own;
  const int16_t main_zone = own.main.address.zone;
  // Without a subject there are no file names, so the message goes on as plain mail.
  if (h.subject.empty()) {
    h.attributes &= static_cast<uint16_t>(~(kAttrFileAttached | kAttrFileRequest));
  }
  const MessageKludges k = parse_kludges(m.text);
  apply_address_kludges(&h, k, main_zone);
  const bool local = (h.attributes & kAttrLocal) != 0;
  uint16_t flags = k.flags;
  // Dir and Imm are heeded only from a local sender; a message in transit can't ask for them.
  if (!local) flags &= static_cast<uint16_t>(~(kFlagDir | kFlagImm));
  if (local && (h.attributes & kAttrHold)) flags &= static_cast<uint16_t>(~kFlagImm);
  // Crash and Hold together contradict each other and are read as a wish for direct delivery. This
  // comes after the filter above, so it holds for transit messages as well.
  if ((h.attributes & kAttrCrash) && (h.attributes & kAttrHold)) {
    h.attributes &= static_cast<uint16_t>(~(kAttrCrash | kAttrHold));
    flags |= kFlagDir;
  }
  Address orig{h.orig_zone, h.orig_net, h.orig_node, h.orig_point};
  Address dest{h.dest_zone, h.dest_net, h.dest_node, h.dest_point};
  // Files of others are to be deleted after sending, unless the message already asks for them to
  // be truncated.
  if (options_.kill_transit_files && !is_own_address(own, orig) && !local && !(flags & kFlagTfs)) {
    flags |= kFlagKfs;
  }
  for (int16_t* f : {&orig.zone, &orig.net, &orig.node, &orig.point, &dest.zone, &dest.net,
                     &dest.node, &dest.point}) {
    if (*f < 0) *f = 0;
  }
  h.orig_zone = orig.zone;
  h.orig_net = orig.net;
  h.orig_node = orig.node;
  h.orig_point = orig.point;
  h.dest_zone = dest.zone;
  h.dest_net = dest.net;
  h.dest_node = dest.node;
  h.dest_point = dest.point;
  // `target` is the node that gets the packet and may change below; `dest` remains the final
  // address. Comparing the two later tells whether the mail goes by way of another node.
  Address target = dest;
  const bool request = (h.attributes & kAttrFileRequest) != 0;
  const bool attach = (h.attributes & kAttrFileAttached) != 0;
  const bool hold = (h.attributes & kAttrHold) != 0;
  const bool crash = (h.attributes & kAttrCrash) != 0;

  // A mailbox takes the message out of the netmail stream.
  auto taken_by_mailbox = [&](bool by_name) {
    if (hooks_.to_mailbox(number, h, m.text, by_name) != 1) return false;
    (void)remove_file(path);
    forget_message(number);
    return true;
  };
  // The Lok flag holds off this first question, but not the one by name for messages addressed to
  // us.
  if (!(flags & kFlagLok) && taken_by_mailbox(false)) return kPackLater;
  if (request) {
    const bool ours = is_own_address(own, orig);
    // A request from one of our addresses must carry the Local bit, and a request from elsewhere
    // needs freq_transit. Otherwise the message stays where it is.
    if (ours ? !local : !options_.freq_transit) return kPackDone;
  }
  if (is_own_address(own, dest)) {  // the message is for us
    if (taken_by_mailbox(true)) return kPackLater;
    return kPackDone;
  }

  // The text: echomail, "Hold to", "Route to", and whether it says anything.
  bool has_text = false;
  bool direct = (flags & kFlagDir) != 0;
  bool routed = false;
  const int64_t local_now = local_seconds(clock_.now_seconds());
  for (size_t pos = 0; pos < m.text.size();) {
    size_t end = m.text.find('\r', pos);
    if (end == std::string::npos) end = m.text.size();
    std::string line;
    // Line feeds are dropped, and a longer line is judged by its first 76 characters. The text
    // itself is not changed.
    for (size_t i = pos; i < end && line.size() < kLineWidth; ++i) {
      if (m.text[i] != '\n') line.push_back(m.text[i]);
    }
    pos = end + 1;
    if (!line.empty() && line[0] == '\x01') continue;
    // One such line anywhere outside the kludges is enough, and only in capitals. The message
    // counts as done, so it is logged again only after it changes.
    if (line.rfind("AREA:", 0) == 0) {
      log_line(kDefaultLogColour, "%s %d", message(kMsgEchomailSkipped), number);
      return kPackDone;
    }
    if (local && istarts_with(line, "Hold to")) {
      int y, mo, d, hh, mm;
      if (parse_hold_to(std::string_view(line).substr(7), civil_time(local_now).year, &y, &mo, &d,
                        &hh, &mm)) {
        // The date is read as local time and compared with the local clock. "Hold to 5/3/27 14:30"
        // keeps the message back until half past two on 5 March 2027; each pass asks again.
        const int64_t until = days_from_civil(y, mo, d) * 86400 + hh * 3600 + mm * 60;
        if (until > local_now) return kPackLater;
      }
      continue;
    }
    if (local && istarts_with(line, "Route to")) {
      Address via;
      std::string_view rest = trim(std::string_view(line).substr(8));
      // The address must be complete and not our own, or the line has no effect. If several are
      // valid, the last one wins.
      if (parse_address(own, next_word(rest, &rest), &via) >= 0 && !is_own_address(own, via) &&
          via.zone > 0 && via.net >= 0 && via.node >= 0 && via.point >= 0) {
        target = via;
        direct = true;
        routed = true;
      }
      continue;
    }
    // Blank lines and the tear line don't count as text; a message with nothing else may not need
    // to be packed at all.
    if (!trim(line).empty() && line.rfind("--- ", 0) != 0) has_text = true;
  }
  const bool poll = h.subject == "Poll" && h.from == kRobotName;
  if (local && (in_list(options_.direct_from, h.from) || in_list(options_.direct_to, h.to))) {
    direct = true;
  }
  // Routing applies only when nothing else has fixed the way: direct mail, requests and held mail
  // keep their target.
  if (!direct && !routed && !request && !hold) {
    if (local && (flags & kFlagHub)) {
      const int16_t hub = hooks_.hub_of(target);
      // No hub, or a hub that is one of our own addresses, leaves the target as it is; otherwise
      // we would send the mail to ourselves.
      if (hub >= 0 && !is_own_address(own, Address{target.zone, target.net, hub, 0})) {
        target.node = hub;
        target.point = 0;
      }
    } else {
      (void)route_destination(&target, orig, attach, options_.routes, own, hooks_);
    }
  }
  // Direct mail for a point without a phone goes to its node: 2:5020/7.3 becomes 2:5020/7. Our own
  // points are left out, as their node is us.
  if (options_.indirect_points && target.point != 0 && direct && !routed && !poll && !hold &&
      !request && hooks_.direct_event(target) == 0) {
    if (!is_own_address(own, Address{target.zone, target.net, target.node, 0}) &&
        !hooks_.point_has_phone(target)) {
      target.point = 0;
    }
  }
  if (hooks_.deny_event(target)) return kPackLater;
  const bool bso = !options_.binkstyle_pack_for.empty() &&
                   hooks_.match(options_.binkstyle_pack_for, target) != 0 &&
                   !options_.dirs.bink_outbound.empty();
  // Without a folder for the own outbound there is nowhere to put the message, so it waits for
  // other settings.
  if (!bso && options_.dirs.packets.empty()) return kPackLater;
  // When files or requests go straight to their receiver and there is no text, the packet keeps
  // just its header and the message isn't written into it. By way of another node it is needed,
  // since it carries the final address.
  const bool empty_packet = poll || ((attach || request) && !has_text && !routed && target == dest);
  // Asked before any file is touched, so nothing is added to the outbound of a node while it is
  // busy.
  if (hooks_.is_busy(target)) return kPackLater;

  // The packet of the storage and flavour.
  std::string packet;
  const bool imm = local ? (flags & kFlagImm) != 0 : false;
  // For transit mail, Crash with crash_as_imm is the only way to become immediate.
  const bool imm_mark = (local && imm) || (crash && options_.crash_as_imm);
  if (bso) {
    Flavour f = Flavour::kNormal;
    if (hold)
      f = Flavour::kHold;
    else if (imm_mark)
      f = Flavour::kImmediate;
    else if (local && crash)
      f = Flavour::kCrash;
    packet = bso_path_for_write(options_.dirs, target, bso_packet_extension(f));
  } else {
    // Mail by way of another node gets a different extension when it carries files, held or not,
    // and a request comes before both.
    std::string_view ext = kExtPkt;
    if (request)
      ext = kExtPkr;
    else if (hold)
      ext = attach && !(target == dest) ? kExtPko : kExtPkh;
    else if (attach && !(target == dest))
      ext = kExtPka;
    // An existing packet is used again, so further messages for the node are added to it.
    packet = own_outbound_find(options_.dirs, target, ext)
                 .value_or(own_outbound_path(options_.dirs, target, ext));
  }
  if (packet.empty()) return kPackLater;
  const std::optional<uint64_t> free = disk_free(path_dir(packet).empty() ? "." : path_dir(packet));
  // If the free space can't be found out, the message is packed all the same.
  if (free && static_cast<int64_t>(*free) < static_cast<int64_t>(m.text.size()) + kSpareBytes) {
    log_line(kDefaultLogColour, "Message %d waits: %llu bytes free for %s", number,
             static_cast<unsigned long long>(*free), packet.c_str());
    hooks_.disk_error();
    return kPackLater;
  }
  const AddressWithDomain ours = own_address_for_zone(own, target.zone);
  if (file_exists(packet)) {
    // A queue file for this node in the own outbound keeps messages from being added to its packet
    // for now.
    if (!bso && own_outbound_find(options_.dirs, target, kExtQue)) return kPackLater;
  } else {
    // The header names the next hop and our address for its zone, not the two ends of the message,
    // and the password is the one agreed with that node.
    const std::vector<uint8_t> header = encode_packet_header(new_packet_header(
        ours.address, target, local_now, packet_password(options_.security, target),
        static_cast<uint16_t>(options_.baud)));
    if (create_poll_packet(packet, target, header) != kPollCreated) return kPackLater;
    ++packets_created_;
  }
  if (options_.trace) {
    char text[200];
    std::snprintf(text, sizeof text, message(kMsgMessagePackedTrace), number,
                  format_address(dest).c_str(),
                  (format_address(target) + (bso ? " (BSO)" : " (AMA)")).c_str());
    log_line(kDefaultLogColour, "%s", text);
  }

  // The words of the subject: files or requests, and the subject they leave.
  std::vector<std::string> words;
  std::string packed_subject = h.subject;
  if (request) {
    words = subject_words(h.subject, true);
    // The names go into the request file, so the packed message has an empty subject.
    packed_subject.clear();
  } else if (attach) {
    words = subject_words(h.subject, false);
    packed_subject.clear();
    for (std::string& w : words) {
      for (char& c : w) {
        // Done before the path is split, so that both kinds of slash are seen as separators.
        if (c == '\\') c = '/';
      }
      const bool has_path = w.find('/') != std::string::npos;
      std::string name = path_file(w);
      if (has_path && local) {
        // A local sender names the file where it lies.
      } else if (name.empty() || name == "." || name == "..") {
        w.clear();
      } else {
        // A transit attach is only ever looked up by its name in the inbound.
        std::string in = path_join(options_.inbound, name);
        // The protected inbound comes first. A file found in neither folder keeps the path in the
        // first one.
        if (!file_exists(in) && !options_.inbound_unprotected.empty() &&
            options_.inbound_unprotected != options_.inbound) {
          std::string other = path_join(options_.inbound_unprotected, name);
          if (file_exists(other)) in = other;
        }
        w = in;
      }
      if (w.empty()) continue;
      if (!packed_subject.empty()) packed_subject += ' ';
      // The receiver gets bare names of at most 14 characters, never our paths: "/out/A.ZIP
      // /tmp/b.arj" becomes "A.ZIP b.arj".
      packed_subject += path_file(w).substr(0, 14);
    }
    // Names that were rejected above are empty by now and must not become attach records.
    words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
  }

  if (!empty_packet) {
    PackedMessage pm;
    pm.orig_node = h.orig_node;
    pm.dest_node = h.dest_node;
    pm.orig_net = h.orig_net;
    pm.dest_net = h.dest_net;
    pm.attributes = static_cast<uint16_t>(h.attributes & kAttrTransmitted);
    pm.cost = h.cost;
    pm.date = h.date;
    pm.to = h.to;
    pm.from = h.from;
    pm.subject = packed_subject;
    pm.text = m.text;
    // The Via line must start on a line of its own, so the text before it has to end with a CR.
    if (!pm.text.empty() && pm.text.back() != '\r') pm.text.push_back('\r');
    pm.text += via_line(format_address(ours.address, ours.domain), local_now, options_.utc_offset,
                        kProductVersion);
    st = append_to_packet(packet, encode_packed_message(pm));
    if (!st.ok()) {
      log_line(kDefaultLogColour, "%s %s", message(kMsgCannotCreate), st.message.c_str());
      // The packet may already have been created at this point. It stays, and the next attempt
      // adds to it.
      return kPackLater;
    }
  }

  if (!bso) {
    // The pass reads these records back to learn which messages still wait; without its record
    // this one would be packed again.
    MdxRecord r;
    r.message = static_cast<uint16_t>(number);
    r.kind = request  ? kMdxRequest
             : attach ? (hold ? kMdxHoldAttach : kMdxAttach)
                      : (hold ? kMdxHoldPacket : kMdxPacket);
    st = append_mdx_record(own_outbound_path(options_.dirs, target, kExtMdx), r);
    if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
  if (request) {
    const std::string req = bso ? bso_path_for_write(options_.dirs, target, kExtReq)
                                : own_outbound_find(options_.dirs, target, kExtReq)
                                      .value_or(own_outbound_path(options_.dirs, target, kExtReq));
    std::string lines;
    for (const std::string& w : words) {
      std::string name = w;
      if (h.attributes & kAttrFileUpdateRequest) {
        const int64_t mt = file_mtime(name);
        char buf[300];
        // An update request carries the time of the file we have, so that only a newer one is
        // sent. Without the file the line reads "A.ZIP +0".
        std::snprintf(buf, sizeof buf, "%s +%lu\r\n", path_file(name).c_str(),
                      static_cast<unsigned long>(mt < 0 ? 0 : mt));
        lines += buf;
      } else {
        lines += name + "\r\n";
      }
    }
    File f;
    // Appending keeps the requests of earlier messages to the same node.
    st = f.open(req, File::Mode::kAppend);
    if (st.ok()) st = f.write(lines.data(), static_cast<int64_t>(lines.size()));
    if (st.ok()) st = f.close();
    if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
  if (attach) {
    // Truncating wins over deleting when both flags are set.
    const uint16_t kill = (flags & kFlagTfs) ? 2 : (flags & kFlagKfs) ? 1 : 0;
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& file = words[i];
      if (bso) {
        Flavour f = Flavour::kNormal;
        if (hold)
          f = Flavour::kHold;
        else if (imm_mark)
          f = Flavour::kImmediate;
        else if (local && crash)
          f = Flavour::kCrash;
        // These are the usual marks of a flow file: '#' truncates the file after it was sent, '^'
        // deletes it.
        const char prefix = kill == 2 ? '#' : kill == 1 ? '^' : '\0';
        st = append_flow_line(bso_path_for_write(options_.dirs, target, bso_flow_extension(f)),
                              prefix, file);
      } else {
        FdxRecord r;
        r.flags =
            static_cast<uint16_t>(kill | (hold ? kFdxHold : 0) | (target == dest ? kFdxFinal : 0));
        // For the final receiver only the last file carries the number: three files of message 12
        // get 0, 0 and 12. By way of another node each record has it.
        r.message = (target == dest && i + 1 < words.size()) ? 0 : static_cast<uint16_t>(number);
        const int64_t size = file_size(file);
        // A missing file is entered with size 0 instead of stopping the others.
        r.size = size < 0 ? 0 : static_cast<uint32_t>(size);
        r.path = file;
        st = append_fdx_record(own_outbound_path(options_.dirs, target, kExtFdx), r);
      }
      if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
    }
  }
  if (!bso) {
    // A message in the own outbound isn't marked as sent here; the packed flag in the map stands
    // for it until its records are gone.
    OwnPacked what;
    what.target = target;
    what.hold = hold;
    what.request = request;
    what.attach = attach;
    what.compress = options_.compress_mail && !request;
    what.immediate = imm_mark;
    // Left out when the mail is already immediate, so the two are never set together.
    what.crash = local && crash && !imm_mark;
    hooks_.packed_own(what);

    *own_outbound = true;
    return kPackDone;
  }
  // mark_message adds KillSent to a transit message when Kill_Transit is on.
  (void)mark_message(number, kAttrSent, false);
  // Comes after the mark, which may already have removed the stored file.
  hooks_.packed_bso(target);
  return kPackDone;
}

}  // namespace korvex
