// Test helpers for the call queue: a node lookup answering from a table, queue
// hooks that record what the queue asked, and an outbound in a temporary tree
// with a queue over it. Single-threaded tests only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "outbound/call_queue.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex::testing {

// A window list the fake lookup takes as closed; always_window() is open.
inline TimeWindows closed_window() { return {TimeWindow{1, 3, 0, 1, 4, 0}}; }

class TableLookup : public NodeLookup {
 public:
  // A node with one line: a phone, open call window, no request window.
  NodeRecord& add(const Address& a, std::string phone = "127.0.0.1:1") {
    NodeRecord r;
    r.address = a;
    r.baud = 33600;
    r.lines[0].phone = std::move(phone);
    r.lines[0].call_windows = always_window();
    return nodes[a] = r;
  }
  bool lookup_node_resolved(const Address& a, NodeRecord* out) override {
    ++lookups;
    auto it = nodes.find(a);
    if (it == nodes.end()) return false;
    *out = it->second;
    return true;
  }
  bool window_open(const TimeWindows& w) override { return w == always_window(); }
  std::vector<NodeBox> box_directories() override { return boxes; }
  std::vector<Address> known_addresses() override {
    std::vector<Address> out;
    for (const auto& [a, r] : nodes) out.push_back(a);
    return out;
  }

  std::map<Address, NodeRecord> nodes;
  std::vector<NodeBox> boxes;
  int lookups = 0;
};

class RecordingQueueHooks : public QueueHooks {
 public:
  bool event_holds(const Address& a, EventTest test, uint32_t) override {
    return events.count({a, test}) != 0;
  }
  void run_undialable_list(const Address& a, UndialableMode mode) override {
    undialable.emplace_back(a, mode);
  }
  void show_status(std::string_view text) override { statuses.emplace_back(text); }
  int count_status(std::string_view prefix) const {
    int n = 0;
    for (const std::string& s : statuses) n += s.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::set<std::pair<Address, EventTest>> events;
  std::vector<std::pair<Address, UndialableMode>> undialable;
  std::vector<std::string> statuses;
};

// An outbound (BSO "out/", own outbound "packets/", "flags/", "boxes/") in a
// temporary tree, main zone 2, with the queue of task 1 over it.
struct QueueWorld {
  TempTree t;
  OutboundDirs dirs;
  FakeClock clock;
  TableLookup lookup;
  RecordingQueueHooks hooks;
  QueueOptions options;
  std::unique_ptr<BusyFlags> busy;
  std::unique_ptr<CallQueue> queue;

  explicit QueueWorld(int16_t task = 1, bool master = true) {
    for (const char* d : {"out", "packets", "flags", "boxes"}) t.mkdir(d);
    dirs.bink_outbound = t.path("out/");
    dirs.packets = t.path("packets/");
    dirs.flag_dir = t.path("flags/");
    dirs.file_boxes = t.path("boxes/");
    dirs.file_boxes_long_names = true;
    dirs.main_zone = 2;
    clock.set_seconds(now_seconds());
    options.own.main = {{2, 5020, 999, 0}, ""};
    options.master = master;
    options.task_mode = true;
    BusyFlagOptions b;
    b.task = task;
    b.task_mode = true;
    b.master = master;
    busy = std::make_unique<BusyFlags>(dirs, b, clock);
    queue = std::make_unique<CallQueue>(dirs, options, clock, lookup, hooks, *busy);
  }
  void set_options() { queue->set_options(options); }
  // A master's whole scan, then the sort.
  void scan() {
    queue->bso_scan(true);
    queue->own_outbound_scan();
    queue->full_box_scan();
    queue->queue_sort();
  }
  // The node chosen now (its call flag given back at once), or nullopt.
  std::optional<Address> next() {
    NodeRecord r;
    NextCall n = queue->next_node_to_call(&r);
    queue->release_call_flag();
    if (n == NextCall::kNone) return std::nullopt;
    return r.address;
  }
  std::vector<Address> addresses() const {
    std::vector<Address> out;
    for (const QueueEntry& e : queue->entries()) out.push_back(e.address);
    return out;
  }
};

}  // namespace korvex::testing
