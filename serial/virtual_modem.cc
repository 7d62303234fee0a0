#include "serial/virtual_modem.h"

#include <algorithm>
#include <cstring>

#include "common/log_sink.h"

namespace korvex {
namespace {
// A peer that closes within this time after the connection was made had no
// line free for us: the call is reported BUSY.
constexpr int kSettleMs = 300;
// Smallest chunk worth waking up for while pacing.
constexpr double kPacingChunk = 32;
// Escape guard time (S12 = 50 fiftieths).
constexpr int kGuardMs = 1000;
}  // namespace

VirtualModem::VirtualModem(std::string host, int port, const PortOptions& options)
    : host_(std::move(host)),
      port_(port),
      speed_(options.modem_speed > 0 ? options.modem_speed : 33600),
      arq_(options.modem_arq),
      rate_limit_(options.modem_rate_limit),
      ring_ms_(options.modem_ring_ms > 0 ? options.modem_ring_ms : 3000),
      dial_timeout_ms_((options.modem_dial_timeout_s > 0 ? options.modem_dial_timeout_s : 30) *
                       1000) {}

VirtualModem::~VirtualModem() { close(); }

DeviceResult VirtualModem::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) return DeviceResult::kOk;
  listen_fd_ = line_os::tcp_listen(host_, port_);
  if (listen_fd_ < 0) return DeviceResult::kFailed;
  opened_ = true;
  parser_.reset();
  out_.clear();
  call_ = Call::kIdle;
  return DeviceResult::kOk;
}

void VirtualModem::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) return;
    opened_ = false;
    end_call_locked(false);
    reject_pending_locked("port closed");
    line_os::close_fd(listen_fd_);
    listen_fd_ = -1;
    out_.clear();
  }
  wake();
}

int VirtualModem::listen_port() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listen_fd_ < 0 ? -1 : line_os::tcp_local_port(listen_fd_);
}

void VirtualModem::reply_locked(HayesResult code) {
  std::string suffix;
  if (code == HayesResult::kConnect) {
    suffix.push_back(' ');
    suffix += std::to_string(speed_);
    if (arq_) suffix += "/ARQ";
  }
  out_ += parser_.result(code, suffix);
  rx_waker_.wake();
}

// Starts or resumes the data phase on fd, for dialled, answered and escaped calls alike. Carrier
// goes up before CONNECT is queued, so a reader of CONNECT finds it set. Tokens start at zero and
// the clocks at now: earlier idle time earns no burst, and an escape first needs a full second of
// silence.
void VirtualModem::go_online_locked(int fd) {
  call_fd_ = fd;
  call_ = Call::kOnline;
  plus_count_ = 0;
  last_tx_ms_ = line_os::monotonic_ms();
  line_os::make_inheritable(fd, true);
  carrier_.set(true);
  rx_tokens_ = tx_tokens_ = 0;
  refill_ms_ = line_os::monotonic_ms();
  reply_locked(HayesResult::kConnect);
  tx_waker_.wake();
}

// Ends the call in whatever state it is and leaves a ringing caller alone. Both flags are taken
// before call_ is cleared. After an online or escaped call ends with NO CARRIER, discard_ makes
// write() fail until DTR drops or output is purged, so session data still on its way is not run as
// commands. A failed dial leaves discard_ off.
void VirtualModem::end_call_locked(bool say_no_carrier) {
  bool had_call = call_ != Call::kIdle;
  bool was_online = call_ == Call::kOnline || call_ == Call::kEscaped;
  if (call_fd_ >= 0) line_os::close_fd(call_fd_);
  call_fd_ = -1;
  call_ = Call::kIdle;
  carrier_.set(false);
  // A waiter still polling the closed descriptor would keep the connection
  // open until its time-out: wake it.
  rx_waker_.wake();
  if (had_call && say_no_carrier) {
    reply_locked(HayesResult::kNoCarrier);
    discard_ = was_online;
  }
  tx_waker_.wake();
}

bool VirtualModem::ring() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_fd_ >= 0;
}

void VirtualModem::reject_pending_locked(const char* why) {
  if (pending_fd_ < 0) return;
  line_os::tcp_abort(pending_fd_);
  pending_fd_ = -1;
  if (why != nullptr)
    log_line(kDefaultLogColour, "Virtual modem: ringing caller turned away (%s)", why);
}

void VirtualModem::pump_locked(int64_t now) {
  if (!opened_) return;
  // New callers: the first one rings, more while busy are turned away.
  for (;;) {
    int fd = line_os::tcp_accept(listen_fd_);
    if (fd < 0) break;
    if (pending_fd_ >= 0 || call_ != Call::kIdle) {
      // The line cannot take this caller: it hears busy, and the log says so.
      line_os::tcp_abort(fd);
      log_line(kDefaultLogColour, "Virtual modem: caller turned away (%s)",
               call_ != Call::kIdle ? "line in use" : "another caller is ringing");
      continue;
    }
    pending_fd_ = fd;
    next_ring_ms_ = now;
  }
  if (pending_fd_ >= 0 && now >= next_ring_ms_) {
    if (line_os::tcp_peer_closed(pending_fd_)) {
      reject_pending_locked(nullptr);  // the caller gave up
    } else {
      reply_locked(HayesResult::kRing);
      next_ring_ms_ = now + ring_ms_;
    }
  }
  if (call_ == Call::kDialling) {
    line_os::ConnectState state = line_os::tcp_connect_result(call_fd_);
    if (state == line_os::ConnectState::kConnected) {
      call_ = Call::kSettling;
      // Connected at 1000, the call goes online at 1300 at the latest, or sooner if the peer sends
      // data. The settling step below already runs in this same pass.
      deadline_ms_ = now + kSettleMs;
    } else if (state == line_os::ConnectState::kReset) {
      line_os::close_fd(call_fd_);
      call_fd_ = -1;
      call_ = Call::kIdle;
      reply_locked(HayesResult::kBusy);
    } else if (state == line_os::ConnectState::kFailed || now >= deadline_ms_) {
      end_call_locked(true);
    }
  }
  // The escape takes effect after a second without further output: a third plus at 5000 gives OK
  // at 6000 or in the first pass after it. Connection and carrier stay.
  if (call_ == Call::kOnline && plus_count_ == 3 && now - last_plus_ms_ >= kGuardMs) {
    plus_count_ = 0;
    call_ = Call::kEscaped;
    reply_locked(HayesResult::kOk);
  }
  // read() leaves the socket alone while escaped, so a hang-up has to be probed for here. Unread
  // bytes keep the call alive, so they can still be read after going back online.
  if (call_ == Call::kEscaped && line_os::bytes_waiting(call_fd_) == 0 &&
      line_os::tcp_peer_closed(call_fd_)) {
    end_call_locked(true);
  }
  if (call_ == Call::kSettling) {
    if (line_os::bytes_waiting(call_fd_) > 0) {
      go_online_locked(call_fd_);
    } else if (line_os::tcp_peer_closed(call_fd_)) {
      line_os::close_fd(call_fd_);
      call_fd_ = -1;
      call_ = Call::kIdle;
      reply_locked(HayesResult::kBusy);
    } else if (now >= deadline_ms_) {
      go_online_locked(call_fd_);
    }
  }
}

// Tokens count bytes, at ten bits each: 33600 gives 3360 bytes a second, so 10 ms add 33.6, up to
// a burst of 168. The floor of 64 matters at low speeds: at 1200 the burst would be 6, and the
// kPacingChunk tokens that wait() looks for would never be reached.
void VirtualModem::refill_locked(int64_t now) {
  if (!rate_limit_) return;
  double rate = static_cast<double>(speed_) / 10.0;
  double burst = std::max(64.0, rate / 20.0);
  double add = static_cast<double>(now - refill_ms_) * rate / 1000.0;
  refill_ms_ = now;
  rx_tokens_ = std::min(burst, rx_tokens_ + add);
  tx_tokens_ = std::min(burst, tx_tokens_ + add);
}

// From 0 tokens at 33600, 32 bytes take 9.5 ms; cutting to 9 and adding 1 gives 10, so the waiter
// does not wake just short of the chunk.
int VirtualModem::pacing_wait_ms(double tokens) const {
  double rate = static_cast<double>(speed_) / 10.0;
  double need = kPacingChunk - tokens;
  if (need <= 0) return 0;
  return std::max(1, static_cast<int>(need * 1000.0 / rate) + 1);
}

long VirtualModem::read(uint8_t* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = line_os::monotonic_ms();
  pump_locked(now);
  if (!out_.empty()) {
    size_t n = std::min(size, out_.size());
    std::memcpy(buffer, out_.data(), n);
    out_.erase(0, n);
    return static_cast<long>(n);
  }
  if (call_ != Call::kOnline) return 0;
  size_t limit = size;
  if (rate_limit_) {
    refill_locked(now);
    if (rx_tokens_ < 1) return 0;
    limit = std::min(limit, static_cast<size_t>(rx_tokens_));
  }
  long n = line_os::read_some(call_fd_, buffer, limit);
  if (n < 0) {
    // Queues the NO CARRIER reply, which this same call then returns in place of an error.
    end_call_locked(true);
    size_t m = std::min(size, out_.size());
    std::memcpy(buffer, out_.data(), m);
    out_.erase(0, m);
    return static_cast<long>(m);
  }
  if (rate_limit_) rx_tokens_ -= static_cast<double>(n);
  return n;
}

long VirtualModem::write(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return -1;
  int64_t now = line_os::monotonic_ms();
  pump_locked(now);
  if (call_ == Call::kOnline) {
    size_t limit = size;
    if (rate_limit_) {
      refill_locked(now);
      if (tx_tokens_ < 1) return 0;
      limit = std::min(limit, static_cast<size_t>(tx_tokens_));
    }
    long n = line_os::write_some(call_fd_, data, limit);
    if (n < 0) {
      end_call_locked(true);
      return -1;
    }
    if (rate_limit_) tx_tokens_ -= static_cast<double>(n);
    // Only the n bytes the socket took are looked at, since the rest has not been sent.
    watch_escape_locked(data, static_cast<size_t>(n), now);
    return n;
  }
  if (discard_) return -1;
  if (call_ == Call::kDialling || call_ == Call::kSettling) {
    // Any key aborts a dial in progress, as on a modem.
    end_call_locked(true);
    return static_cast<long>(size);
  }
  std::vector<HayesLine> lines;
  // The whole input is parsed before a line is executed, so what feed() puts in out_ comes ahead
  // of the replies.
  parser_.feed(std::string_view(reinterpret_cast<const char*>(data), size), &out_, &lines);
  for (const HayesLine& line : lines) execute_locked(line);
  if (!out_.empty()) rx_waker_.wake();
  return static_cast<long>(size);
}

// Counts three pluses, the first after a second of silence and each next one within a second of
// the last. Other bytes, and a fourth plus, start the count over. Bytes of one call share one
// time, so a single write of +++ counts. The pluses have already gone to the peer.
void VirtualModem::watch_escape_locked(const uint8_t* data, size_t size, int64_t now) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '+' && plus_count_ < 3 &&
        (plus_count_ > 0 ? now - last_plus_ms_ < kGuardMs : now - last_tx_ms_ >= kGuardMs)) {
      ++plus_count_;
      last_plus_ms_ = now;
    } else {
      plus_count_ = 0;
    }
    last_tx_ms_ = now;
  }
  if (plus_count_ == 3) rx_waker_.wake();
}

void VirtualModem::execute_locked(const HayesLine& line) {
  if (line.error) {
    reply_locked(HayesResult::kError);
    return;
  }
  if (!line.info.empty() && !parser_.quiet()) {
    out_ += "\r\n";
    out_ += line.info;
  }
  switch (line.action) {
    case HayesAction::kNone:
      reply_locked(HayesResult::kOk);
      break;
    case HayesAction::kHangUp:
    case HayesAction::kReset:
      // A hang-up or reset ends only the current call. A caller waiting to
      // be answered rings again at once, after the OK, unless the line is
      // taken off hook (ATH1), which gives it the busy signal.
      end_call_locked(false);
      if (line.off_hook) {
        reject_pending_locked("line taken off hook");
      } else if (pending_fd_ >= 0) {
        next_ring_ms_ = line_os::monotonic_ms();
      }
      reply_locked(HayesResult::kOk);
      break;
    case HayesAction::kAnswer:
      if (pending_fd_ >= 0 && !line_os::tcp_peer_closed(pending_fd_)) {
        int fd = pending_fd_;
        pending_fd_ = -1;
        go_online_locked(fd);
      } else {
        reject_pending_locked(nullptr);
        reply_locked(HayesResult::kNoCarrier);
      }
      break;
    case HayesAction::kOnline:
      if (call_ == Call::kEscaped) {
        go_online_locked(call_fd_);
      } else {
        reply_locked(call_ == Call::kOnline ? HayesResult::kConnect : HayesResult::kNoCarrier);
      }
      break;
    case HayesAction::kDial: {
      std::string host;
      int port = 0;
      reject_pending_locked("the modem dials out");
      if (!HayesParser::parse_target(line.dial, &host, &port)) {
        reply_locked(HayesResult::kNoCarrier);
        break;
      }
      int fd = line_os::tcp_connect_start(host, port);
      if (fd < 0) {
        reply_locked(HayesResult::kNoCarrier);
        break;
      }
      // No reply yet: pump_locked() reports the outcome or the time-out later. The reader is woken
      // so that it polls the new socket.
      call_fd_ = fd;
      call_ = Call::kDialling;
      deadline_ms_ = line_os::monotonic_ms() + dial_timeout_ms_;
      rx_waker_.wake();
      break;
    }
  }
}

// Builds its poll set under the mutex but sleeps without it, so other threads can go on; item 0 is
// the waker through which they end the sleep. The time-out is cut to the next event on the clock,
// and the final pump_locked() acts on what came.
void VirtualModem::wait(bool for_write, int timeout_ms) {
  line_os::Waker& waker = for_write ? tx_waker_ : rx_waker_;
  line_os::PollItem items[4];
  int count = 0;
  items[count].fd = waker.fd();
  items[count++].want_read = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) {
      // Nothing to watch; the waker ends the wait at close or reopen.
    } else if (for_write) {
      if (call_ != Call::kOnline) return;  // command mode takes every byte
      int64_t now = line_os::monotonic_ms();
      refill_locked(now);
      // Short of tokens, the socket is left out: it could be ready at once, and the caller would
      // spin without being allowed to send.
      if (rate_limit_ && tx_tokens_ < kPacingChunk) {
        timeout_ms = std::min(timeout_ms, pacing_wait_ms(tx_tokens_));
      } else {
        items[count].fd = call_fd_;
        items[count++].want_write = true;
      }
    } else {
      if (!out_.empty()) return;
      int64_t now = line_os::monotonic_ms();
      items[count].fd = listen_fd_;
      items[count++].want_read = true;
      if (call_ == Call::kOnline && plus_count_ == 3) {
        timeout_ms = static_cast<int>(
            std::clamp<int64_t>(last_plus_ms_ + kGuardMs - now, 0, timeout_ms));
      }
      if (pending_fd_ >= 0) {
        timeout_ms = static_cast<int>(
            std::clamp<int64_t>(next_ring_ms_ - now, 0, timeout_ms));
      }
      if (call_ == Call::kDialling) {
        items[count].fd = call_fd_;
        // A connect in progress shows its end by the socket turning writable.
        items[count++].want_write = true;
        timeout_ms = static_cast<int>(std::clamp<int64_t>(deadline_ms_ - now, 0, timeout_ms));
      } else if (call_ == Call::kSettling || call_ == Call::kEscaped) {
        // While escaped, only a hang-up of the peer is watched.
        items[count].fd = call_fd_;
        items[count++].want_read = call_ == Call::kSettling;
        timeout_ms = static_cast<int>(std::clamp<int64_t>(deadline_ms_ - now, 0, timeout_ms));
      } else if (call_ == Call::kOnline) {
        refill_locked(now);
        if (rate_limit_ && rx_tokens_ < kPacingChunk) {
          timeout_ms = std::min(timeout_ms, pacing_wait_ms(rx_tokens_));
        } else {
          items[count].fd = call_fd_;
          items[count++].want_read = true;
        }
      }
    }
  }
  line_os::poll_fds(items, count, timeout_ms);
  if (items[0].readable) waker.drain();
  std::lock_guard<std::mutex> lock(mutex_);
  pump_locked(line_os::monotonic_ms());
}

void VirtualModem::wake() {
  carrier_.wake();
  rx_waker_.wake();
  tx_waker_.wake();
}

int VirtualModem::out_queue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_ == Call::kOnline ? line_os::out_queue(call_fd_) : 0;
}

void VirtualModem::set_dtr(bool on) {
  if (on) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropping DTR hangs up a call or a dial in progress.
  end_call_locked(false);
  // With the call gone, commands are accepted again.
  discard_ = false;
}

void VirtualModem::purge_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  // No output is held here, so a purge only ends the discarding.
  discard_ = false;
}

void VirtualModem::purge_in() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops unread replies only; call data still in the socket stays.
  out_.clear();
}

int VirtualModem::handle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_ == Call::kOnline ? call_fd_ : -1;
}

}  // namespace korvex
