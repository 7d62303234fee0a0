/*
 * Runs one binkp mail session on a connected socket: run() calls handshake() and, if that
 * succeeds, transfer(), then fills in the result and releases the busy flags. Commands and file
 * data are appended to out_ and written later by the flush methods, while read_some() feeds the
 * decoder, whose frames go to handshake() or handle_frame(). An outgoing file passes from current_
 * to unacked_ when its data is queued, may return through resend_ after an M_GET, and is settled
 * by finish_outgoing(); an incoming file lives in in_. transfer() needs what the handshake leaves
 * behind, above all a remote_ that is not empty.
 */
#include "session/binkp_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/log_sink.h"
#include "outbound/send_list.h"
#include "platform/tcp_socket.h"
#include "protocols/binkp_frame.h"
#include "session/emsi.h"
#include "session/outbound_send_list.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr size_t kChunk = 16384;        // data frame size we send
// produce() tests this before each chunk, so the queue can pass it by one frame: with 131071 bytes
// pending another 16384 are still added.
constexpr size_t kOutputHigh = 131072;  // queued output before we stop producing
constexpr int kMaxNulFrames = 256;      // M_NUL frames we take in one session
constexpr int kMaxAddresses = 32;
constexpr int64_t kTcpSpeed = 115200;  // addresses of one M_ADR

// One file of ours, from the moment it is opened until it is reported. It is owned by one place at
// a time, current_, unacked_ or resend_, so it cannot be settled twice.
struct Outgoing {
  OutgoingEntry entry;
  std::unique_ptr<OutgoingFile> file;
  binkp::FileArgs args;
  // The next offset to read and queue; it says nothing about what the peer has received.
  int64_t position = 0;
  // Where sending began: 0, or the offset of the last M_GET.
  int64_t start = 0;
  bool waiting_get = false;  // NR: M_FILE sent with -1, M_GET awaited
  int64_t started = 0;       // seconds
  // Data bytes queued in this session. An M_GET moves position and start but leaves this count
  // running, so it need not equal position - start.
  int64_t bytes = 0;
};

// A file the peer has offered and we want. The file member stays null while an M_GET is
// unanswered, and is opened when an M_FILE with the right offset arrives.
struct Incoming {
  binkp::FileArgs args;
  IncomingDecision decision;
  std::unique_ptr<IncomingFile> file;
  // The length we hold, including any part from an earlier session; the file is whole when this
  // equals args.size.
  int64_t position = 0;
  int64_t start = 0;
  bool receiving = false;  // data frames belong to this file
  int64_t started = 0;
  int64_t bytes = 0;
};

// The offset is left out on purpose: it differs between the M_FILE, M_GET and repeated M_FILE of
// one file, while name, size and time stay the same.
bool same_file(const binkp::FileArgs& a, const binkp::FileArgs& b) {
  return a.name == b.name && a.size == b.size && a.time == b.time;
}

// Both separators count, so "out\\sub/a.zip" gives "a.zip"; a path without a separator comes back
// whole.
std::string file_name_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One object serves one session. The call and the configuration are copied, but the clock,
// settings and hooks are held by reference and must outlive it. The socket is not closed here;
// that stays with the caller.
class BinkpSession {
 public:
  BinkpSession(int fd, const BinkpCall& call, Clock& clock, const Settings& settings,
               const SessionConfig& config, MailSessionHooks& hooks)
      : fd_(fd), call_(call), clock_(clock), settings_(settings), config_(config), hooks_(hooks) {}

  // run() releases the flags itself and empties busy_, so this finds something to do only when
  // run() was left early, as by an exception.
  ~BinkpSession() {
    for (const Address& a : busy_) hooks_.remove_busy(a);
  }

  int run(BinkpResult* result);

 private:
  // --- the line
  void send_command(uint8_t id, std::string_view args);
  bool flush_some();
  bool flush_all(int timeout_ms);
  int wait_socket(bool want_read, bool want_write, int timeout_ms);
  // A null stop pointer means that nobody outside can end the session this way.
  bool stopping() const { return call_.stop != nullptr && call_.stop->load(); }
  // Reads what arrived into the decoder; false when the peer closed.
  bool read_some();
  // The next frame, waiting up to the time-out; false on a failure (logged).
  bool wait_frame(binkp::Frame* frame);
  // Logs and returns false, so that a caller can write "return fail(...)". The format attribute
  // counts the hidden this as argument 1, hence 2 and 3.
  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // --- the handshake
  void send_identity();
  bool handshake();
  bool take_addresses(std::string_view args);
  bool answer_password(std::string_view args);

  // --- the transfer
  bool transfer();
  bool handle_frame(const binkp::Frame& f);
  bool on_file(std::string_view args);
  bool on_data(std::span<const uint8_t> data);
  bool on_ack(uint8_t id, std::string_view args);
  bool on_get(std::string_view args);
  void produce();
  void start_next_file();
  void send_file_header(Outgoing& o);
  void finish_outgoing(std::unique_ptr<Outgoing> o, SendFileResult result, bool skipped);
  void end_incoming(IncomingEnd end);
  void abandon_all();

  int fd_;
  BinkpCall call_;
  Clock& clock_;
  const Settings& settings_;
  SessionConfig config_;
  MailSessionHooks& hooks_;

  binkp::Decoder decoder_;
  // Encoded frames in sending order; the bytes before out_pos_ are already written and the rest
  // are pending.
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  // Time of the last bytes from the peer, in seconds; both time-out tests measure from it. What we
  // send does not move it.
  int64_t last_heard_ = 0;
  // Ends the session's loops. Set when a socket read or write fails, and by produce() when a file
  // of ours cannot be read to its announced length.
  bool closed_ = false;

  binkp::Options remote_options_;
  std::string challenge_;  // the CRAM challenge we sent (answering)
  // The peer's addresses taking part, its main one first. The list can shrink in take_addresses()
  // and answer_password(), but the first entry stays.
  std::vector<AddressWithDomain> remote_;
  // The busy flags this session has set itself and so must release.
  std::vector<Address> busy_;
  // When calling, what we had to give; empty means that "-" was sent and the session is not
  // secure.
  std::string password_;  // of the session (never logged)
  bool secure_ = false;
  bool nr_ = false;
  bool authenticated_ = false;
  bool password_refused_ = false;
  int nul_frames_ = 0;

  std::unique_ptr<SessionFiles> files_;
  std::unique_ptr<OutboundSendList> send_list_;
  SendListHooks neutral_hooks_;
  std::unique_ptr<Outgoing> current_;
  std::deque<std::unique_ptr<Outgoing>> resend_;   // M_GET for a file already sent
  std::deque<std::unique_ptr<Outgoing>> unacked_;  // sent whole, M_GOT awaited
  std::optional<Incoming> in_;
  // The walk of the outbound has ended; cleared again when file requests add entries to the list.
  bool list_done_ = false;
  bool eob_sent_ = false;
  bool eob_received_ = false;
  bool received_any_ = false;
  bool requests_served_ = false;
};

// ------------------------------------------------------------------ the line

void BinkpSession::send_command(uint8_t id, std::string_view args) {
  // Nothing is written to the socket here. Commands and data share one queue, so an M_FILE stays
  // ahead of the data produced after it.
  binkp::encode_command(id, args, out_);
}

// Writes as much as the socket takes now. True with bytes left over is normal and means "try again
// later"; false means the connection is gone.
bool BinkpSession::flush_some() {
  while (out_pos_ < out_.size()) {
    const int64_t n = tcp_write(fd_, out_.data() + out_pos_, out_.size() - out_pos_);
    if (n < 0) {
      closed_ = true;
      return false;
    }
    if (n == 0) break;
    out_pos_ += static_cast<size_t>(n);
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  } else if (out_pos_ > (1u << 20)) {
    // The written front is cut off only once it exceeds 1 MiB, because each erase moves all the
    // pending bytes down.
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_pos_));
    out_pos_ = 0;
  }
  return true;
}

// Waits for the queue to empty; false when the connection fails or time runs out. The clock counts
// hundredths, so 2000 ms becomes 200. Waiting goes in steps of 200 ms, so the limit can be overrun
// by about one step.
bool BinkpSession::flush_all(int timeout_ms) {
  const int64_t end = clock_.now_hundredths() + timeout_ms / 10;
  while (out_pos_ < out_.size()) {
    if (!flush_some()) return false;
    if (out_pos_ == out_.size()) break;
    if (clock_.now_hundredths() > end) return false;
    (void)wait_socket(false, true, 200);
  }
  return true;
}

// With a shared lock, the caller must hold it on entry. It is given up while we sleep, so that
// others can work, and held again on return; whatever it guards may have changed in between.
int BinkpSession::wait_socket(bool want_read, bool want_write, int timeout_ms) {
  if (call_.shared_lock == nullptr) return tcp_wait(fd_, want_read, want_write, timeout_ms);
  call_.shared_lock->unlock();
  const int r = tcp_wait(fd_, want_read, want_write, timeout_ms);
  call_.shared_lock->lock();
  return r;
}

// Takes at most 8 reads of 65536 bytes, 512 KiB, so a fast sender cannot keep us here while our
// own output waits. Bytes read before a failure are already in the decoder and remain there.
bool BinkpSession::read_some() {
  uint8_t buf[65536];
  for (int i = 0; i < 8; ++i) {
    const int64_t n = tcp_read(fd_, buf, sizeof buf);
    if (n < 0) {
      closed_ = true;
      return false;
    }
    if (n == 0) break;
    decoder_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    last_heard_ = clock_.now_seconds();
  }
  return true;
}

bool BinkpSession::fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_line_v(kColour, format, args);
  va_end(args);
  return false;
}

// The decoder is asked before closed_ is tested, so whole frames that came just before the peer
// hung up are still delivered, such as an M_ERR that gives the reason.
bool BinkpSession::wait_frame(binkp::Frame* frame) {
  for (;;) {
    switch (decoder_.next(frame)) {
      case binkp::Status::kFrame:
        return true;
      case binkp::Status::kEmptyCommand:
        return fail("! binkp: empty command frame from %s", call_.peer.c_str());
      case binkp::Status::kOverlong:
        return fail("! binkp: overlong command frame from %s", call_.peer.c_str());
      case binkp::Status::kMore:
        break;
    }
    if (closed_) return fail("! binkp: %s closed the connection", call_.peer.c_str());
    // The handshake does not flush after queuing a command; its output leaves here, before we wait
    // for the answer.
    if (!flush_some()) return fail("! binkp: %s closed the connection", call_.peer.c_str());
    if (clock_.now_seconds() - last_heard_ > call_.timeout_seconds)
      return fail("! binkp: time-out, nothing from %s", call_.peer.c_str());
    if (stopping()) return fail("%s", "! binkp: the task ends, session stopped");
    (void)wait_socket(true, out_pos_ < out_.size(), 1000);
    // A close with bytes still buffered goes round once more: a whole frame is returned, and a
    // mere fragment ends at the closed_ test above.
    if (!read_some() && decoder_.buffered() == 0)
      return fail("! binkp: %s closed the connection", call_.peer.c_str());
  }
}

// ------------------------------------------------------------- the handshake

void BinkpSession::send_identity() {
  const EmsiConfig& e = config_.emsi;
  // The answering side alone makes a challenge, and it must exist before the OPT line is put
  // together. While challenge_ is empty no CRAM-MD5 is announced, and answer_password() compares
  // the text as it came.
  if (!call_.calling && call_.offer_cram) {
    uint8_t random[16];
    if (RAND_bytes(random, sizeof random) == 1) {
      challenge_.assign(reinterpret_cast<const char*>(random), sizeof random);
    }
  }
  // OPT goes out ahead of M_ADR because a caller may answer the addresses with its password at
  // once and needs the challenge by then. 16 random bytes give 32 hex digits after "CRAM-MD5-"; a
  // bare "OPT" is not sent.
  std::string opt = "OPT";
  if (call_.offer_nr) opt += " NR";
  if (!challenge_.empty()) opt += " CRAM-MD5-" + binkp::to_hex(challenge_);
  if (opt != "OPT") send_command(binkp::kNul, opt);
  send_command(binkp::kNul, "SYS " + binkp::printable(e.system_name, 120));
  send_command(binkp::kNul, "ZYZ " + binkp::printable(e.sysop, 120));
  if (!e.place.empty()) send_command(binkp::kNul, "LOC " + binkp::printable(e.place, 120));
  if (!e.flags.empty()) send_command(binkp::kNul, "NDL " + binkp::printable(e.flags, 120));
  send_command(binkp::kNul,
               "VER korvex/" + std::to_string(e.version_number) + e.version_suffix + " binkp/1.0");
  std::string adr;
  // The presented address comes first, since the receiving side may take the first one as our main
  // address, as take_addresses() does with the peer's.
  const AddressWithDomain presented = e.presented ? *e.presented : e.own.main;
  adr = format_address(presented.address, presented.domain.empty() ? "fidonet" : presented.domain);
  for (const AddressWithDomain& a : e.own.akas) {
    // Skips unused slots, and the address that already leads the list.
    if (a.address == Address{} || a.address == presented.address) continue;
    if (std::find(e.hidden_akas.begin(), e.hidden_akas.end(), a.address) != e.hidden_akas.end())
      continue;
    adr += " " + format_address(a.address, a.domain.empty() ? "fidonet" : a.domain);
  }
  send_command(binkp::kAdr, adr);
}

// Reads the peer's address list, checks that it is the system we called and sets the busy flags.
// On false an M_ERR or M_BSY is queued, and run() still tries to deliver it.
bool BinkpSession::take_addresses(std::string_view args) {
  std::string_view rest = args;
  int count = 0;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    // For the last word find() gives npos, which min() turns into the remaining length.
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest = rest.substr(end);
    // Bad and repeated words count too: of 40 words the first 32 are looked at and the rest
    // ignored, which bounds the work a long list can cause.
    if (++count > kMaxAddresses) break;
    AddressWithDomain a;
    if (!parse_remote_address(config_.emsi.own, word, &a)) {
      log_line(kColour, "? binkp: bad address %s", binkp::printable(word, 60).c_str());
      continue;
    }
    bool dup = false;
    // Repeats are found by address alone, so the domain given first is kept. A repeat left in
    // would ask for its own busy flag a second time.
    for (const AddressWithDomain& r : remote_) dup = dup || r.address == a.address;
    if (!dup) remote_.push_back(a);
  }
  if (remote_.empty()) {
    send_command(binkp::kErr, "No valid address");
    return fail("! binkp: no valid address from %s", call_.peer.c_str());
  }
  std::string list;
  for (const AddressWithDomain& a : remote_) list += " " + format_address(a.address, a.domain);
  log_line(kColour, "* binkp: addresses%s", list.c_str());
  if (call_.calling) {
    // The called address may be any of those presented, not just the main one.
    bool found = false;
    for (const AddressWithDomain& a : remote_) found = found || a.address == call_.called.address;
    if (!found) {
      hooks_.record_refusal(call_.called.address, SessionRefusal::kWrongSystem);
      send_command(binkp::kErr, "You are not who I called");
      return fail("! binkp: %s is not the system called",
                  (format_address(call_.called.address)).c_str());
    }
  }
  // The busy flags: a remote address another task has is left out of this
  // session; the main one (or the called one) busy ends it.
  std::vector<AddressWithDomain> kept;
  for (const AddressWithDomain& a : remote_) {
    if (hooks_.set_busy(a.address)) {
      // Noted at once, so that run() releases the flags taken so far even if a later address ends
      // the session as busy.
      busy_.push_back(a.address);
      kept.push_back(a);
    } else if (a.address == remote_.front().address ||
               (call_.calling && a.address == call_.called.address)) {
      send_command(binkp::kBsy, "Address busy");
      return fail("! binkp: %s is busy", (format_address(a.address)).c_str());
    }
  }
  // The first address is among those kept, since finding it busy returned above; remote_.front()
  // is therefore valid from here on.
  remote_ = kept;
  return true;
}

// The answering side's check of M_PWD. True means that M_OK is queued, for a secure or a
// non-secure session; false means that M_ERR is queued.
bool BinkpSession::answer_password(std::string_view given) {
  // The password of the first remote address that has one; addresses with a
  // different password leave the session.
  std::string expected;
  for (const AddressWithDomain& a : remote_) {
    expected = session_password(config_.emsi.security, a.address, SessionRole::kAnswering);
    if (!expected.empty()) break;
  }
  // No password is set for any of the addresses: whatever was given is accepted, but the session
  // is marked non-secure.
  if (expected.empty()) {
    secure_ = false;
    send_command(binkp::kOk, "non-secure");
    return true;
  }
  bool ok = false;
  // The prefix is 9 characters long. The expected reply, prefix included, is computed from our
  // password and the challenge we sent, and the two strings are compared whole.
  if (given.substr(0, 9) == "CRAM-MD5-" && !challenge_.empty()) {
    ok = binkp::cram_md5_reply(expected, challenge_) == given;
  } else {
    ok = given == expected;
  }
  if (!ok) {
    password_refused_ = true;
    hooks_.record_refusal(remote_.front().address, SessionRefusal::kCallerBadPassword);
    send_command(binkp::kErr, "Incorrect password");
    return fail("! binkp: password error from %s",
                (format_address(remote_.front().address)).c_str());
  }
  std::vector<AddressWithDomain> kept;
  for (const AddressWithDomain& a : remote_) {
    const std::string p =
        session_password(config_.emsi.security, a.address, SessionRole::kAnswering);
    // Say the addresses have the passwords "x", none and "y": "x" is expected, the first two stay
    // and the third leaves. The main address cannot leave, as it either has the expected password
    // or has none.
    if (p.empty() || p == expected) {
      kept.push_back(a);
    } else {
      log_line(kColour, "? binkp: %s left out (another password)",
               format_address(a.address).c_str());
      // An address that leaves gives up its flag now, not at the end of the session, so another
      // task can take it. It was entered in busy_ by take_addresses(), so find() succeeds.
      hooks_.remove_busy(a.address);
      busy_.erase(std::find(busy_.begin(), busy_.end(), a.address));
    }
  }
  remote_ = kept;
  secure_ = true;
  password_ = expected;
  log_line(kColour, "* binkp: password accepted (%s)",
           given.substr(0, 9) == "CRAM-MD5-" ? "CRAM-MD5" : "plain");
  send_command(binkp::kOk, "secure");
  return true;
}

// Both sides announce themselves without waiting. After that a caller answers M_ADR with M_PWD and
// is done at M_OK, while an answerer is done when it has judged M_PWD. M_NUL frames may come at
// any point between.
bool BinkpSession::handshake() {
  send_identity();
  bool have_address = false;
  bool password_sent = false;
  for (;;) {
    binkp::Frame f;
    if (!wait_frame(&f)) return false;
    // File data has no meaning before the password is settled, so a data frame ends the session.
    if (!f.command)
      return fail("! binkp: data frame before authentication from %s", call_.peer.c_str());
    const std::string_view args = f.args();
    switch (f.id) {
      case binkp::kNul:
        // transfer() goes on with the same counter, so the limit holds for the whole session: the
        // 257th M_NUL ends it.
        if (++nul_frames_ > kMaxNulFrames)
          return fail("! binkp: M_NUL flood from %s", call_.peer.c_str());
        binkp::parse_options(args, &remote_options_);
        // The first 16 lines are logged, so a talkative peer cannot fill the log; options are
        // still read from the later ones.
        if (nul_frames_ <= 16)
          log_line(kColour, "  binkp: %s", binkp::printable(args, 120).c_str());
        break;
      case binkp::kAdr:
        // A second M_ADR is ignored; taking it would try to set the busy flags again and send
        // another password.
        if (have_address) break;
        if (!take_addresses(args)) return false;
        have_address = true;
        if (call_.calling) {
          const std::string pwd =
              session_password(config_.emsi.security, call_.called.address, SessionRole::kCalling);
          // "-" is binkp's way to say that there is no password.
          if (pwd.empty()) {
            send_command(binkp::kPwd, "-");
          } else if (!remote_options_.cram_challenge.empty()) {
            send_command(binkp::kPwd, binkp::cram_md5_reply(pwd, remote_options_.cram_challenge));
            log_line(kColour, "%s", "  binkp: password sent (CRAM-MD5)");
          } else {
            send_command(binkp::kPwd, pwd);
            log_line(kColour, "%s", "  binkp: password sent (plain)");
          }
          // Stores the real password, not the "-" sent for an empty one, because M_OK decides from
          // it whether the session is secure.
          password_ = pwd;
          password_sent = true;
        }
        break;
      case binkp::kPwd:
        if (call_.calling) break;
        if (!have_address)
          return fail("! binkp: password before address from %s", call_.peer.c_str());
        if (!answer_password(args)) {
          (void)flush_all(2000);
          return false;
        }
        authenticated_ = true;
        return true;
      case binkp::kOk:
        // password_sent is set after take_addresses() has succeeded, so an accepted M_OK also
        // guarantees the filled remote_ that transfer() relies on.
        if (!call_.calling || !password_sent) {
          return fail("! binkp: M_OK out of turn from %s", call_.peer.c_str());
        }
        secure_ = !password_.empty();
        authenticated_ = true;
        log_line(kColour, "* binkp: session %s", secure_ ? "secured" : "not secured");
        return true;
      case binkp::kErr:
        // An error after our password is taken as its refusal and recorded against the called
        // address; an earlier one is a plain failure.
        if (call_.calling && password_sent) {
          password_refused_ = true;
          hooks_.record_refusal(call_.called.address, SessionRefusal::kRemoteRefusedPassword);
        }
        return fail("! binkp: remote error: %s", (binkp::printable(args)).c_str());
      case binkp::kBsy:
        return fail("! binkp: remote busy: %s", (binkp::printable(args)).c_str());
      default:
        return fail("! binkp: %s before authentication", binkp::command_name(f.id));
    }
  }
}

// -------------------------------------------------------------- the transfer

void BinkpSession::send_file_header(Outgoing& o) {
  binkp::FileArgs a = o.args;
  // Offset -1 is the NR form: the receiver answers with M_GET and names the place to start, and
  // until then produce() sends no data.
  a.offset = o.waiting_get ? -1 : o.position;
  send_command(binkp::kFile, binkp::format_file_args(a, true));
}

// Makes the next file current and announces it. current_ can still be empty afterwards, when sent
// files await their acknowledgement or the list has ended.
void BinkpSession::start_next_file() {
  // Files asked for again go before new ones. Their M_FILE is repeated, now with the offset from
  // the M_GET.
  if (!resend_.empty()) {
    current_ = std::move(resend_.front());
    resend_.pop_front();
    send_file_header(*current_);
    return;
  }
  // The walk's end finishes the flow files and frees the list, so the
  // next entry is asked for only once every file sent is settled.
  if (!unacked_.empty()) return;
  OutgoingEntry entry;
  while (!list_done_) {
    if (!files_->next_file_to_send(&entry)) {
      list_done_ = true;
      break;
    }
    auto o = std::make_unique<Outgoing>();
    o->entry = entry;
    o->file = files_->open_outgoing_file(entry.path, entry.send_as);
    // A file that cannot be opened is reported on the spot with missing set, and the walk goes on;
    // the peer hears nothing of it.
    if (!o->file) {
      log_line(kColour, "! binkp: cannot open %s", entry.path.c_str());
      SendReport r;
      r.result = kSendDelivered;
      r.missing = true;
      files_->file_sent(entry, r);
      continue;
    }
    o->args.name = entry.send_as.empty() ? file_name_of(entry.path) : entry.send_as;
    o->args.size = o->file->size();
    o->args.time = o->file->mtime();
    // Copied from nr_ for each file, so transfer() must settle nr_ before its first produce().
    o->waiting_get = nr_;
    o->started = clock_.now_seconds();
    log_line(kColour, "  binkp: sending %s (%lld)", o->args.name.c_str(),
             static_cast<long long>(o->args.size));
    current_ = std::move(o);
    send_file_header(*current_);
    return;
  }
}

// The one place where an opened outgoing file is reported. It takes ownership, so the file leaves
// the session whatever the result.
void BinkpSession::finish_outgoing(std::unique_ptr<Outgoing> o, SendFileResult result,
                                   bool skipped) {
  SendReport r;
  r.result = result;
  r.skipped = skipped;
  r.length = o->args.size;
  r.start = o->start;
  r.bytes = o->bytes;
  r.seconds = clock_.now_seconds() - o->started;
  // The source changed on disk while it was being sent, so what was delivered may not be what is
  // there now.
  if (result == kSendDelivered && o->file && !o->file->unchanged()) r.changed = true;
  // Our file object is let go before file_sent() handles the entry, so that it is not in the way
  // of what is done with the file.
  o->file.reset();
  files_->file_sent(o->entry, r);
}

// Tops up out_ from the current file and moves on to the next when one is done. It does not touch
// the socket, and returns when the queue is full or nothing can be sent for now.
void BinkpSession::produce() {
  while (out_.size() - out_pos_ < kOutputHigh) {
    if (!current_) {
      if (!list_done_ || !resend_.empty()) start_next_file();
      if (!current_) break;
      continue;
    }
    // NR mode: the start is not known until M_GET comes, and no other file is begun meanwhile.
    if (current_->waiting_get) break;
    Outgoing& o = *current_;
    // All data is queued, though perhaps not yet written. An empty file comes here at once, with
    // an M_FILE and no data frames.
    if (o.position >= o.args.size) {
      unacked_.push_back(std::move(current_));
      continue;
    }
    uint8_t buf[kChunk];
    // The last frame carries the remainder: 40000 bytes go as 16384, 16384 and 7232.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, o.args.size - o.position));
    const int64_t n = o.file->read_at(o.position, buf, want);
    // Zero counts as an error too: the file has become shorter than the size announced, and the
    // peer would wait for bytes that do not exist.
    if (n <= 0) {
      log_line(kColour, "! binkp: read error in %s at %lld", o.entry.path.c_str(),
               static_cast<long long>(o.position));
      // The receiver gets no more of it; it stays in the outbound.
      finish_outgoing(std::move(current_), kSendFailed, false);
      // This makes transfer() leave its loop; the promised length cannot be met, so the batch
      // cannot go on.
      closed_ = true;
      return;
    }
    binkp::encode_data(std::span<const uint8_t>(buf, static_cast<size_t>(n)), out_);
    o.position += n;
    o.bytes += n;
    files_->progress(true, o.position, o.args.size);
  }
}

// Closes and reports the file in in_, if there is one. A file whose M_GET was not answered has
// nothing open and is dropped without a report. Afterwards in_ is empty, so references into it are
// invalid.
void BinkpSession::end_incoming(IncomingEnd end) {
  if (!in_) return;
  Incoming& in = *in_;
  ReceiveReport r;
  r.path = in.decision.path;
  r.name = in.args.name;
  r.length = in.args.size;
  r.start = in.start;
  r.position = in.position;
  r.bytes = in.bytes;
  r.seconds = clock_.now_seconds() - in.started;
  if (in.file) {
    if (!in.file->close(end, in.args.time) && end == IncomingEnd::kComplete) {
      log_line(kColour, "! binkp: cannot store %s", in.args.name.c_str());
      end = IncomingEnd::kIncomplete;
    }
    // close() may have stored the file under another path than first decided; the report then
    // carries the real one.
    if (end == IncomingEnd::kComplete && !in.file->stored_path().empty())
      r.path = in.file->stored_path();
    r.end = end;
    files_->file_received(r);
  }
  in_.reset();
}

// Answers an offered file in one of four ways: M_SKIP if we do not want it, M_GOT if we have it
// whole, M_GET if it must start elsewhere, or silence when the offset suits and data may follow.
// False ends the session.
bool BinkpSession::on_file(std::string_view args) {
  std::optional<binkp::FileArgs> a = binkp::parse_file_args(args, true);
  if (!a) {
    send_command(binkp::kErr, "Bad M_FILE");
    return fail("! binkp: bad M_FILE from %s",
                (call_.peer + ": " + binkp::printable(args, 80)).c_str());
  }
  if (eob_received_) return fail("! binkp: M_FILE after M_EOB from %s", call_.peer.c_str());
  // The answer to our M_GET: the same file from the offset we asked.
  if (in_ && same_file(in_->args, *a) && !in_->receiving) {
    // The sender repeated the file but with another offset than we asked for. We ask again and
    // keep waiting; data written at the wrong place would spoil the part we hold.
    if (a->offset != in_->decision.offset) {
      send_command(binkp::kGet, binkp::format_file_args(
                                    {a->name, a->size, a->time, in_->decision.offset}, true));
      return true;
    }
  } else {
    // The sender has moved on to another file, so the one still open will get no more data.
    if (in_) end_incoming(IncomingEnd::kIncomplete);
    Incoming in;
    in.args = *a;
    in.started = clock_.now_seconds();
    in.decision = files_->decide_incoming(a->name, a->size, a->time);
    const binkp::FileArgs ack{a->name, a->size, a->time, 0};
    // in_ stays empty here, so on_data() drops whatever the sender had already put on the line for
    // this file.
    if (in.decision.action != IncomingDecision::kReceive) {
      log_line(kColour, "  binkp: %s %s",
               in.decision.action == IncomingDecision::kSkip ? "skipping" : "refusing",
               binkp::printable(a->name, 80).c_str());
      send_command(binkp::kSkip, binkp::format_file_args(ack, false));
      return true;
    }
    if (in.decision.complete || in.decision.offset >= a->size) {
      // Here whole already: the sender may drop it.
      ReceiveReport r;
      r.path = in.decision.path;
      r.name = a->name;
      r.end = IncomingEnd::kComplete;
      r.already_complete = true;
      r.length = a->size;
      r.start = a->size;
      r.position = a->size;
      files_->file_received(r);
      send_command(binkp::kGot, binkp::format_file_args(ack, false));
      return true;
    }
    // Stored before the answer, so that the repeated M_FILE is recognised above. Example: we hold
    // 120000 of 200000 bytes and the offer says 0; we send M_GET with 120000, the sender repeats
    // M_FILE with 120000, and receiving starts there.
    in_ = std::move(in);
    if (a->offset != in_->decision.offset) {
      // NR mode (offset -1), or a resume point other than what the sender
      // offers: ask for the file from where we stand, data until then is dropped.
      send_command(binkp::kGet, binkp::format_file_args(
                                    {a->name, a->size, a->time, in_->decision.offset}, true));
      return true;
    }
  }
  // Reached when the offset offered is the one we want, at once or after an M_GET. The file is
  // opened here and not earlier, so an unanswered M_GET leaves nothing open.
  Incoming& in = *in_;
  in.file = files_->open_incoming_file(in.decision);
  if (!in.file) {
    log_line(kColour, "! binkp: cannot open %s", in.decision.path.c_str());
    send_command(binkp::kSkip, binkp::format_file_args({a->name, a->size, a->time, 0}, false));
    in_.reset();
    return true;
  }
  in.receiving = true;
  // Both start at the resume point; position then grows with the data, while start stays for the
  // report.
  in.position = in.decision.offset;
  in.start = in.decision.offset;
  received_any_ = true;
  if (in.start > 0) {
    log_line(kColour, "  binkp: receiving %s from %lld", binkp::printable(a->name, 80).c_str(),
             static_cast<long long>(in.start));
  } else {
    log_line(kColour, "  binkp: receiving %s (%lld)", binkp::printable(a->name, 80).c_str(),
             static_cast<long long>(a->size));
  }
  if (in.position == in.args.size) {
    end_incoming(IncomingEnd::kComplete);
    send_command(binkp::kGot, binkp::format_file_args({a->name, a->size, a->time, 0}, false));
  }
  return true;
}

// Adds a data frame to the file being received. Data frames carry no name, so the receiving flag
// decides whether they belong to it.
bool BinkpSession::on_data(std::span<const uint8_t> data) {
  if (!in_ || !in_->receiving) return true;  // after M_GET / M_SKIP: dropped
  Incoming& in = *in_;
  // Tested before writing, so the stored file does not outgrow its announced size: at 900 of 1000
  // bytes a frame of 200 ends the session, and none of it is written.
  if (in.position + static_cast<int64_t>(data.size()) > in.args.size) {
    end_incoming(IncomingEnd::kIncomplete);
    return fail("! binkp: %s sent more data than the file's length", call_.peer.c_str());
  }
  if (!in.file->write(data)) {
    end_incoming(IncomingEnd::kIncomplete);
    send_command(binkp::kErr, "Write error");
    return fail("! binkp: write error on %s", call_.peer.c_str());
  }
  in.position += static_cast<int64_t>(data.size());
  in.bytes += static_cast<int64_t>(data.size());
  files_->progress(false, in.position, in.args.size);
  if (in.position == in.args.size) {
    // A copy, because end_incoming() empties in_ and the M_GOT still needs the name, size and
    // time.
    const binkp::FileArgs a = in.args;
    end_incoming(IncomingEnd::kComplete);
    send_command(binkp::kGot, binkp::format_file_args(a, false));
  }
  return true;
}

// Handles M_GOT and M_SKIP alike: finds the file by name, size and time, wherever it stands, and
// settles it.
bool BinkpSession::on_ack(uint8_t id, std::string_view args) {
  std::optional<binkp::FileArgs> a = binkp::parse_file_args(args, false);
  if (!a)
    return fail("! binkp: bad %s",
                (std::string(binkp::command_name(id)) + " " + binkp::printable(args, 80)).c_str());
  const bool got = id == binkp::kGot;
  auto settle = [&](std::unique_ptr<Outgoing> o) {
    if (got) {
      log_line(kColour, "  binkp: sent %s", o->args.name.c_str());
      const bool skipped = o->position < o->args.size;  // M_GOT while sending: a skip
      finish_outgoing(std::move(o), kSendDelivered, skipped);
    } else {
      log_line(kColour, "  binkp: %s skipped by the remote", o->args.name.c_str());
      // M_SKIP is reported as refused and not as delivered, so the two results stay apart for
      // file_sent().
      finish_outgoing(std::move(o), kSendRefused, false);
    }
  };
  // The peer may answer while we are still sending. current_ becomes empty, so no more of the file
  // is produced; frames already queued still go out.
  if (current_ && same_file(current_->args, *a)) {
    settle(std::move(current_));
    return true;
  }
  // resend_ is searched too, since the peer may settle a file that it had asked for again.
  for (auto* q : {&unacked_, &resend_}) {
    for (auto it = q->begin(); it != q->end(); ++it) {
      if (same_file((*it)->args, *a)) {
        // Taken out of the queue before it is settled; the erase invalidates the iterator, so the
        // loop is left right after.
        std::unique_ptr<Outgoing> o = std::move(*it);
        q->erase(it);
        settle(std::move(o));
        return true;
      }
    }
  }
  // A stray or repeated answer is logged and does no harm to the session.
  log_line(kColour, "? binkp: %s for a file not sent: %s", binkp::command_name(id),
           binkp::printable(a->name, 80).c_str());
  return true;
}

// The peer names the offset it wants a file from: a resume, the start in NR mode, or a repeat of a
// file already sent.
bool BinkpSession::on_get(std::string_view args) {
  std::optional<binkp::FileArgs> a = binkp::parse_file_args(args, true);
  // An M_GET must give a real offset; -1 has a meaning in M_FILE alone.
  if (!a || a->offset < 0)
    return fail("! binkp: bad M_GET %s", (binkp::printable(args, 80)).c_str());
  // The new M_FILE is queued behind any data already in out_ and ahead of the data from the new
  // offset, so the peer can tell the two apart.
  auto restart = [&](Outgoing& o) {
    o.waiting_get = false;
    o.position = a->offset;
    o.start = a->offset;
    if (a->offset > 0) {
      log_line(kColour, "  binkp: %s resumed from %lld", o.args.name.c_str(),
               static_cast<long long>(a->offset));
    }
    send_file_header(o);
  };
  if (current_ && same_file(current_->args, *a)) {
    restart(*current_);
    return true;
  }
  for (auto it = unacked_.begin(); it != unacked_.end(); ++it) {
    if (same_file((*it)->args, *a)) {
      std::unique_ptr<Outgoing> o = std::move(*it);
      unacked_.erase(it);
      o->position = a->offset;
      o->start = a->offset;
      o->waiting_get = false;
      // Another file may be current, so this one waits its turn; start_next_file() sends its
      // M_FILE with the new offset.
      resend_.push_back(std::move(o));
      return true;
    }
  }
  log_line(kColour, "? binkp: M_GET for a file not sent: %s",
           binkp::printable(a->name, 80).c_str());
  return true;
}

// Dispatches one frame during the transfer; false ends the session as failed.
bool BinkpSession::handle_frame(const binkp::Frame& f) {
  if (!f.command) return on_data(f.data);
  const std::string_view args = f.args();
  switch (f.id) {
    case binkp::kNul:
      if (++nul_frames_ > kMaxNulFrames)
        return fail("! binkp: M_NUL flood from %s", call_.peer.c_str());
      return true;
    case binkp::kFile:
      return on_file(args);
    case binkp::kGot:
    case binkp::kSkip:
      return on_ack(f.id, args);
    case binkp::kGet:
      return on_get(args);
    case binkp::kEob:
      // The peer has ended its batch, so a file still open can get no more data.
      if (in_) end_incoming(IncomingEnd::kIncomplete);
      eob_received_ = true;
      return true;
    case binkp::kErr:
      return fail("! binkp: remote error: %s", (binkp::printable(args)).c_str());
    case binkp::kBsy:
      return fail("! binkp: remote busy: %s", (binkp::printable(args)).c_str());
    case binkp::kAdr:
    case binkp::kPwd:
    case binkp::kOk:
      return true;  // repeated handshake frames: nothing to do
    default:
      log_line(kColour, "? binkp: unknown command %u", static_cast<unsigned>(f.id));
      return true;
  }
}

// Builds the file handling and the send list from what the handshake found, then loops over
// producing, handling frames and waiting until both batches are done. The clean-up after the loop
// runs for success and failure alike.
bool BinkpSession::transfer() {
  SessionFacts facts;
  facts.calling = call_.calling;
  facts.from_queue = call_.from_queue;
  facts.protected_session = secure_;
  facts.remote_main = remote_.front().address;
  for (const AddressWithDomain& a : remote_) facts.remote_akas.push_back(a.address);
  facts.remote_listed = hooks_.is_listed(facts.remote_main);
  // A TCP line has no line speed: it counts as 115200 bps for the speed
  // limits (FREQ_MinBaud, the *B macro), as binkd's nodeinfo says.
  facts.connect_speed = kTcpSpeed;
  facts.protocol = kProtocolNone;
  for (const AddressWithDomain& a : std::vector<AddressWithDomain>{config_.emsi.own.main})
    facts.own_addresses.push_back(a.address);
  for (const AddressWithDomain& a : config_.emsi.own.akas) {
    // The first empty slot ends our list of further addresses.
    if (a.address == Address{}) break;
    facts.own_addresses.push_back(a.address);
  }
  facts.presented_address =
      config_.emsi.presented ? config_.emsi.presented->address : config_.emsi.own.main.address;
  facts.work_dir = call_.work_dir.empty() ? choose_work_dir(settings_) : call_.work_dir;
  facts.requests_any_name = true;
  files_ =
      std::make_unique<SessionFiles>(settings_, facts, hooks_, clock_, hooks_.process_triggers());

  const OutboundDirs dirs = outbound_dirs_from(settings_, config_.emsi.own.main.address.zone);
  SendListOptions options;
  options.answering = !call_.calling;
  options.kill_truncate = settings_.kill_truncate;
  options.ch_interval = settings_.ch_interval;
  options.broadcasts = settings_.broadcasts;
  options.work_dir = facts.work_dir;
  SendListHooks* list_hooks = hooks_.send_list_hooks();
  send_list_ = std::make_unique<OutboundSendList>(
      dirs, options, list_hooks ? *list_hooks : neutral_hooks_, clock_);
  // If the list cannot be built, files_ gets none, and the session can still receive.
  const bool have_list = send_list_->build(facts.remote_main, facts.remote_akas) == 0;
  files_->prepare_transfer(have_list ? send_list_.get() : nullptr);
  if (!settings_.flag_session.empty()) (void)files_->write_session_info();
  // NR mode needs both sides: the peer's OPT from the handshake and our own offer.
  nr_ = remote_options_.nr && call_.offer_nr;
  if (nr_) log_line(kColour, "  binkp: NR mode");

  bool ok = true;
  for (;;) {
    if (files_->abort_requested() || stopping()) {
      log_line(kColour, "%s", "! binkp: session aborted");
      ok = false;
      break;
    }
    produce();
    if (closed_) {
      log_line(kColour, "! binkp: %s closed the connection", call_.peer.c_str());
      ok = false;
      break;
    }
    // Our end of the batch: the caller's as soon as its list is done; the
    // answerer's once the caller's batch ended and its requests were served.
    if (!eob_sent_ && list_done_ && !current_ && resend_.empty() &&
        (call_.calling || eob_received_)) {
      if (!call_.calling && !requests_served_) {
        // Set before the call, so requests are served once per session, even though the loop comes
        // by here again after the added files.
        requests_served_ = true;
        if (hooks_.serve_requests(files_->facts(), send_list_->list()) > 0) {
          // Serving added files to the list: the walk is opened again, and our M_EOB waits until
          // they are sent.
          list_done_ = false;
          continue;
        }
      }
      send_command(binkp::kEob, "");
      eob_sent_ = true;
    }
    // M_EOB in both directions is not enough: each sent file must be settled too. An M_GET that
    // comes after our M_EOB fills resend_ and so keeps the session going.
    if (eob_sent_ && eob_received_ && unacked_.empty() && !current_ && resend_.empty() && !in_) {
      break;
    }
    binkp::Frame f;
    bool handled = false;
    // At most 64 frames in a turn, so that a stop request is noticed and our own sending continues
    // under a steady stream.
    for (int i = 0; i < 64; ++i) {
      binkp::Status st = decoder_.next(&f);
      if (st == binkp::Status::kMore) break;
      if (st != binkp::Status::kFrame) {
        log_line(kColour, "! binkp: %s frame from %s",
                 st == binkp::Status::kOverlong ? "overlong command" : "empty command",
                 call_.peer.c_str());
        ok = false;
        break;
      }
      handled = true;
      if (!handle_frame(f)) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    // More frames may be waiting in the decoder, so sleeping on the socket now could delay them;
    // the queue is written once no whole frame is left.
    if (handled) continue;
    if (!flush_some()) {
      log_line(kColour, "! binkp: %s closed the connection", call_.peer.c_str());
      ok = false;
      break;
    }
    if (clock_.now_seconds() - last_heard_ > call_.timeout_seconds) {
      log_line(kColour, "! binkp: time-out, nothing from %s", call_.peer.c_str());
      ok = false;
      break;
    }
    // Asked for only with output pending: an idle socket is nearly always writable, and the wait
    // would return at once, over and over.
    const bool want_write = out_pos_ < out_.size();
    (void)wait_socket(true, want_write, 1000);
    if (!read_some() && decoder_.buffered() == 0) {
      log_line(kColour, "! binkp: %s closed the connection", call_.peer.c_str());
      ok = false;
      break;
    }
  }
  // The last M_GOT or M_EOB may still be queued. The session counts as complete only if it can be
  // written, since the peer waits for it.
  if (ok) ok = flush_all(30000);
  if (ok) {
    send_list_->list().session_end_outbound();
    files_->run_marked(kTriggerOnline);
  }
  // After success nothing is left to abandon. After a failure each open file must be reported
  // before the flow files are finished below.
  abandon_all();
  if (!ok) files_->restore_poll();
  files_->remove_session_info();
  send_list_->list().finish_flow_files();
  return ok;
}

// A file sent whole but not acknowledged is reported as failed too, because M_GOT is the proof of
// delivery; the incoming file is closed as incomplete.
void BinkpSession::abandon_all() {
  end_incoming(IncomingEnd::kIncomplete);
  if (current_) finish_outgoing(std::move(current_), kSendFailed, false);
  for (auto* q : {&unacked_, &resend_}) {
    while (!q->empty()) {
      finish_outgoing(std::move(q->front()), kSendFailed, false);
      q->pop_front();
    }
  }
}

int BinkpSession::run(BinkpResult* result) {
  // The time-out counts from here; left at 0, last_heard_ would make the first wait look like a
  // long silence.
  last_heard_ = clock_.now_seconds();
  log_line(kColour, "* binkp: %s %s", call_.calling ? "calling" : "incoming from",
           call_.calling ? (format_address(call_.called.address) + " at " + call_.peer).c_str()
                         : call_.peer.c_str());
  // When the handshake fails, the queued M_ERR or M_BSY gets up to two seconds to reach the peer.
  bool ok = handshake();
  if (ok) {
    hooks_.sound("Begin");
    ok = transfer();
    hooks_.sound(ok ? "End" : "abort");
  } else {
    (void)flush_all(2000);
  }
  std::vector<Address> addresses;
  for (const AddressWithDomain& a : remote_) addresses.push_back(a.address);
  if (call_.calling &&
      std::find(addresses.begin(), addresses.end(), call_.called.address) == addresses.end()) {
    addresses.push_back(call_.called.address);
  }
  if (result) {
    result->authenticated = authenticated_;
    result->password_refused = password_refused_;
    result->secure = secure_;
    // remote_ is empty if the session ended before a valid M_ADR; the called address then stands
    // in.
    result->remote = remote_.empty() ? call_.called.address : remote_.front().address;
    // files_ is made in transfer(), so after a failed handshake the counters and the exit code are
    // left as they were.
    if (files_) {
      result->counters = files_->counters();
      result->exit_code = files_->pending_exit_code();
    }
  }
  log_line(kColour, "* binkp: session with %s %s",
           remote_.empty() ? call_.peer.c_str() : format_address(remote_.front().address).c_str(),
           ok ? "complete" : "failed");
  flush_log();
  for (const Address& a : busy_) hooks_.remove_busy(a);
  // Emptied so that the destructor does not release flags which another task may hold by then.
  busy_.clear();
  // Reported for authenticated sessions, failed ones included, and after the busy flags are
  // released.
  if (authenticated_) hooks_.session_finished(ok, addresses);
  return ok ? SESSION_READY : SESSION_FAILED;
}

}  // namespace

// Blocks until the session is over. The result may be null, the socket remains open for the caller
// to close, and a shared lock given in the call must be held on entry.
int run_binkp_session(int fd, const BinkpCall& call, Clock& clock, const Settings& settings,
                      const SessionConfig& config, MailSessionHooks& hooks, BinkpResult* result) {
  BinkpSession session(fd, call, clock, settings, config, hooks);
  return session.run(result);
}

}  // namespace korvex
