// What happens to a file and to what refers to it once the protocol has
// handled its send-list entry.
#include <algorithm>
#include <string>

#include "common/log_sink.h"
#include "outbound/case_path.h"
#include "outbound/flow_file.h"
#include "outbound/own_outbound.h"
#include "outbound/send_list.h"
#include "platform/platform.h"

namespace korvex {

namespace {

void remove_logged(const std::string& path) {
  Status st = remove_file(path);
  if (!st.ok() && st.code != StatusCode::kNotFound) {
    log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
}

// The packet a bundle was made from and the copy kept of it: .PKT and .XKT
// beside a .XMA, .PKH and .XKH beside a .XMH.
void remove_bundle_sources(const std::string& bundle) {
  if (bundle.size() < 4) return;
  std::string base = bundle.substr(0, bundle.size() - 4);
  std::string_view ext = std::string_view(bundle).substr(bundle.size() - 4);
  bool hold = names_equal(ext, kExtXmh);
  for (std::string_view e : {hold ? kExtPkh : kExtPkt, hold ? kExtXkh : kExtXkt}) {
    if (std::optional<std::string> f = find_any_case(base + std::string(e))) remove_logged(*f);
  }
}

}  // namespace

void SendList::drop_entry(SendEntry& e) {
  total_ -= send_entry_traffic(e);
  e.path.clear();
  e.size = 0;
}

void SendList::mark_duplicates_handled(int index) {
  const SendEntry& e = entries_[static_cast<size_t>(index)];
  for (SendEntry& d : entries_) {
    if (&d == &e || !(d.flags_b & kSendDisabled) || d.size != e.size) continue;
    if (names_equal(d.path, e.path)) d.flags_b |= kSendHandled;
  }
}

void SendList::rewrite_list(const std::string& list_path) {
  std::vector<std::string> sent;
  for (SendEntry& e : entries_) {
    if (e.list_path != list_path || !(e.flags_b & kSendHandled) || e.list_flushed) continue;
    sent.push_back(e.list_name);
    e.list_flushed = true;
  }
  if (options_.extended_log) log_line(kDefaultLogColour, "Updating %s", list_path.c_str());
  if (!file_exists(list_path)) return;
  bool deleted = false;
  Status st = rewrite_flow_file(list_path, sent, &deleted);
  if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
}

void SendList::finish_flow_files() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const SendEntry& e = entries_[i];
    if (e.list_path.empty() || !(e.flags_b & kSendHandled) || e.list_flushed) continue;
    rewrite_list(std::string(e.list_path));
  }
}

void SendList::request_list_sent(const std::string& path) {
  for (const std::string& req : bso_requests_) {
    if (req == path && std::find(requests_sent_.begin(), requests_sent_.end(), req) == requests_sent_.end())
      requests_sent_.push_back(req);
  }
}

void SendList::after_send(int index, int result) {
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
  SendEntry& e = entries_[static_cast<size_t>(index)];

  if (result == kAfterSendFailed) {
    // The batch is over: what was delivered of this list leaves it now. A
    // list of which nothing was delivered is left exactly as it is.
    if ((e.flags_a & kSendFromList) && !e.list_path.empty()) {
      for (const SendEntry& d : entries_) {
        if (d.list_path == e.list_path && (d.flags_b & kSendHandled) && !d.list_flushed) {
          rewrite_list(std::string(e.list_path));
          break;
        }
      }
    }
    if (e.flags_b & kSendFreqAnswer) {
      hooks_.add_request_traffic(request_bytes_ / 1024);
      request_bytes_ = 0;
    }
    return;
  }
  if (e.flags_b & kSendHandled) return;  // reported twice: acted on already

  if (result == kAfterSendDelivered && !e.path.empty()) {
    e.flags_b |= kSendHandled;
    if (e.flags_b & kSendFreqAnswer) request_bytes_ += send_entry_traffic(e);
    if (e.flags_a & kSendDelete) {
      remove_logged(e.path);
      if (e.flags_b & kSendBundle) remove_bundle_sources(e.path);
    } else if (e.flags_a & kSendTruncate) {
      Status st = truncate_file(e.path, 0);
      if (!st.ok() && st.code != StatusCode::kNotFound) {
        log_line(kDefaultLogColour, "%s", st.message.c_str());
      }
    }
    if (e.flags_a & kSendPacket) {
      for (uint16_t n : e.messages) hooks_.mark_message_sent(n);
    }
    for (const std::string& req : bso_requests_) {
      if (req == e.path) requests_sent_.push_back(req);
    }
    mark_duplicates_handled(index);
  }

  if (e.flags_a & kSendOwnAttach) {
    if (result == kAfterSendDelivered) {
      if (e.message > 0 && !(e.flags_b & kSendRoutedAttach)) {
        hooks_.mark_message_sent(static_cast<uint16_t>(e.message));
      }
    } else if (!(e.flags_b & kSendRoutedAttach)) {
      // A refused file of a direct attach: the rest of that attach stays
      // behind too, and its message unsent.
      if (e.message == 0) {
        for (size_t j = static_cast<size_t>(index) + 1; j < entries_.size(); ++j) {
          SendEntry& f = entries_[j];
          if (!(f.flags_a & kSendOwnAttach) || (f.flags_b & kSendRoutedAttach)) break;
          drop_entry(f);
          if (f.message != 0) {
            f.message = 0;
            break;
          }
        }
      }
    } else if (e.message > 0) {
      exclude_message(static_cast<uint16_t>(e.message));
    }
  }

  if ((e.flags_a & kSendFromList) && (e.flags_a & kSendLastOfList) && !e.list_path.empty()) {
    rewrite_list(std::string(e.list_path));
  }

  if (e.flags_b & kSendFreqReport) {
    const int64_t kb = request_bytes_ / 1024;
    request_bytes_ = 0;
    hooks_.write_request_report(kb);
    for (const char* name : {"FREQ.PKH", "FAILED.PKH"}) {
      if (options_.work_dir.empty()) break;
      if (std::optional<DirEntry> f = find_file(options_.work_dir, name)) {
        (void)add_packet(path_join(options_.work_dir, f->real_name));
      }
    }
    hooks_.add_request_traffic(kb);
  }
}

}  // namespace korvex
