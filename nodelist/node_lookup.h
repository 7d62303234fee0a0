// Node lookup for the mailer: the compiled nodelist index with the
// substitution list over it, the record cache, phone translation for local
// dialling, call and request windows from the nodelist flags, and node
// conditions (masks, nodelist flags, Listed, Protected, hub tests). The call
// queue, the dialler and the sessions ask it through NodeLookup.
// Thread rules: main thread only (the cache and the index are not locked).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/node_record.h"
#include "common/settings.h"
#include "nodelist/index_reader.h"
#include "nodelist/substitution_list.h"

namespace korvex {

// The nodelist's phone number translated for local dialling: the Dial table
// in order, the international prefix for other countries, the insert text.
[[nodiscard]] std::string translate_phone(std::string_view number, const Settings& s);

// True when every character of a phone number is one a modem dial string
// may carry (digits, letters, "-.:*#@!()_"): a nodelist can hold anything,
// and a ';' or '=' would let the number add commands to the ATD line.
[[nodiscard]] bool dialable_phone(std::string_view phone);

// The display text of a line's flag words: capability names in bit order,
// the user flags, then the line flags, separated by commas.
[[nodiscard]] std::string flags_text(uint32_t capabilities, uint32_t line_flags,
                                     const std::vector<UserFlag>& user_flags);

// One nodelist line read for a lookup: line 0 of *r and the window texts.
struct NodelistLine {
  bool dialable = true;
  std::string flags;         // from the comma before the first flag on
  std::string call_text;     // call windows as text (before Default_OH)
  std::string request_text;  // request windows as text
  bool phone_refused = false;  // the phone held characters a modem cannot dial
};
// Fills sysop, baud, line 0's phone, capabilities and line flags, and the
// window texts. False when the line has too few fields. default_oh gives the
// Default_OH text for the node (only asked when the flags set no window).
[[nodiscard]] bool parse_nodelist_line(std::string_view line, const Settings& s,
                                       const std::function<std::string()>& default_oh,
                                       NodeRecord* r, NodelistLine* out);

// The node record as the shared cache file holds it: 5202 bytes,
// little-endian numbers, NUL-terminated texts, 16 dialling lines of 308.
inline constexpr size_t kNodeRecordSize = 5202;
[[nodiscard]] std::string encode_node_record(const NodeRecord& r);
// False when the bytes are not a record (short, no lines, a bad count).
[[nodiscard]] bool decode_node_record(std::string_view bytes, NodeRecord* r);

// Checks a condition list of the event file: every token well-formed.
[[nodiscard]] bool validate_condition_list(std::string_view text);

class NodelistLookup : public SubstitutionLookup {
 public:
  NodelistLookup(const Settings& settings, const OwnAddresses& own, Clock& clock,
                 int cache_slots = 160);
  ~NodelistLookup() override;

  // Opens the newest index of NODELISTPath, again when a newer one appeared
  // or the one open changed; the cache is cleared when the index changed.
  void check_nodelist();
  bool index_open() const { return index_.is_open(); }
  // The addresses a mask names in the index (parts of -1 match anything),
  // our own left out; an address without -1 is its own single result.
  [[nodiscard]] std::vector<Address> addresses_matching(const Address& mask,
                                                        const OwnAddresses& own);
  // The lists of the index could not be read during a lookup (cleared by
  // taking it).
  bool take_nodelist_changed();
  void set_cache_slots(int slots);
  void set_list(SubstitutionList list) override {
    SubstitutionLookup::set_list(std::move(list));
    clear_cache();
  }
  void set_quiet(bool quiet) { quiet_ = quiet; }
  // Multi-task operation with -X: the master writes its cache to path after
  // each store; a slave loads the file when it changed.
  void set_shared_cache(std::string path, bool master) {
    shared_path_ = std::move(path);
    shared_master_ = master;
  }
  void load_shared_cache();
  // The queue cursor for the "\" condition.
  void set_cursor_source(std::function<std::optional<Address>()> cursor) {
    cursor_ = std::move(cursor);
  }
  // The status line (messages while the nodelist is searched).
  void set_status(std::function<void(std::string_view)> status) { status_ = std::move(status); }

  // The node's record from the cache, or from the nodelist and the
  // substitution list; false when it is in neither.
  [[nodiscard]] bool lookup_node(const Address& a, NodeRecord* out);
  bool lookup_node_resolved(const Address& a, NodeRecord* out) override;
  [[nodiscard]] bool lookup_node_text(std::string_view text, NodeRecord* out);
  [[nodiscard]] int16_t hub_of(const Address& a) const;
  // The raw nodelist line; nullopt when the node is not in the index.
  [[nodiscard]] std::optional<std::string> nodelist_line(const Address& a) const;
  std::vector<Address> known_addresses() override;
  void clear_cache() {
    cache_.clear();
    slot_of_.clear();
  }
  size_t cached() const { return cache_.size(); }
  // Lookups answered from the cache and from the nodelist, since the start.
  uint64_t cache_hits() const { return hits_; }
  uint64_t cache_misses() const { return misses_; }

  // 0 no match, 1 match, 2 match by an exact address. record: the node's
  // record when the caller has it (no second lookup is made then).
  [[nodiscard]] int match_node_condition(std::string_view condition, const Address& a,
                                         const NodeRecord* record = nullptr);

  // Per-node statements of the substitution list.
  [[nodiscard]] AddressWithDomain presented_address(const Address& remote);
  [[nodiscard]] bool aka_hidden(const Address& remote, const Address& aka);
  // The SET words of the entries for the remote, in list order ("key=value"
  // or "@file"); the caller applies them.
  [[nodiscard]] std::vector<std::string> node_settings(const Address& remote) const;

 protected:
  void list_replaced() override { clear_cache(); }

 private:
  bool lookup_uncached(const Address& a, NodeRecord* out);
  void store(const NodeRecord& r);
  void write_shared_cache();
  std::string default_oh_text(const Address& a, const NodeRecord* r);
  bool token_hits(std::string_view token, const Address& a, const NodeRecord** record,
                  NodeRecord* looked, bool* looked_up, int* result);
  std::vector<const SubstEntry*> entries_for(const Address& a) const;

  IndexReader index_;
  std::string index_dir_;
  std::string index_path_;
  int64_t index_mtime_ = -1;
  int64_t last_check_ = -1;
  bool nodelist_changed_ = false;
  bool quiet_ = false;
  size_t slots_ = 160;
  // The cache slots, most recently used first, and where each address is.
  std::list<NodeRecord> cache_;
  std::unordered_map<uint64_t, std::list<NodeRecord>::iterator> slot_of_;
  std::string shared_path_;
  bool shared_master_ = false;
  int64_t shared_mtime_ = -1;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::function<std::optional<Address>()> cursor_;
  std::function<void(std::string_view)> status_;
};

}  // namespace korvex
