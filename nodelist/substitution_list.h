// The substitution list (SUBSTLIST): address patterns with statements that
// give nodes phone numbers, hidden lines, call and request windows, flags,
// dial commands and their own box directories, also for nodes that are in no
// nodelist. SubstitutionLookup answers node lookups from it until the
// compiled nodelist joins. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/node_record.h"
#include "common/settings.h"

namespace korvex {

struct SubstEntry {
  Address pattern;  // -1 in a field: any
  std::string text; // the statements, PASSWORD and BOX taken out
  bool exact() const {
    return pattern.zone >= 0 && pattern.net >= 0 && pattern.node >= 0 && pattern.point >= 0;
  }
};

struct SubstitutionList {
  std::vector<SubstEntry> entries;  // file order
  std::vector<NodeBox> boxes;       // BOX statements of exact entries
  std::vector<SecurityEntry> passwords;  // PASSWORD / PSW statements
};

// Reads the list's text: an address pattern and its statements per line
// (separated by the first '=' or blank), "#" lines continuing the entry
// before. Lines whose address does not parse go to *error_lines.
[[nodiscard]] SubstitutionList parse_substitution_list(std::string_view text,
                                                       const OwnAddresses& own,
                                                       std::vector<int>* error_lines);

// Nodelist flag words into a line's capability and line flags: tokens
// separated by blanks or commas, "~" or "!" clearing a flag. The names of
// user_flags (UserDef_Flag) set or clear their bits in the capabilities.
void decode_flags(std::string_view text, uint32_t* capabilities, uint32_t* line_flags,
                  const std::vector<UserFlag>* user_flags = nullptr);

// True when each field of the pattern is the address's or -1.
[[nodiscard]] bool pattern_matches(const Address& pattern, const Address& a);

class SubstitutionLookup : public NodeLookup {
 public:
  SubstitutionLookup(const Settings& settings, const OwnAddresses& own, Clock& clock)
      : settings_(settings), own_(own), clock_(clock) {}
  ~SubstitutionLookup() override = default;

  // Reads the SUBSTLIST file again when its time changed, or when forced.
  // A missing file is logged; its entries are dropped.
  void reload(bool forced);
  virtual void set_list(SubstitutionList list) { list_ = std::move(list); }
  const SubstitutionList& list() const { return list_; }

  bool lookup_node_resolved(const Address& a, NodeRecord* out) override;
  bool window_open(const TimeWindows& windows) override;
  std::vector<NodeBox> box_directories() override { return list_.boxes; }
  std::vector<Address> known_addresses() override;

 protected:
  void apply(const SubstEntry& entry, NodeRecord* r, std::string* call_text);
  // Walks the entries for the node in file order: every matching pattern
  // when listed, else only exact ones; the walk ends after an exact entry.
  // True when an exact entry applied.
  bool apply_entries(const Address& a, NodeRecord* r, std::string* call_text, bool listed);
  // Called when the list was read again.
  virtual void list_replaced() {}

  const Settings& settings_;
  const OwnAddresses& own_;
  Clock& clock_;
  SubstitutionList list_;
  std::string path_;
  int64_t mtime_ = -1;
};

}  // namespace korvex
