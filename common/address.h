// FidoNet 4D addresses: the Address type, its text forms, masks, and the
// system's own addresses (main address, AKA table, alias list).
// Used by nearly every subsystem. Thread rules: the own-address tables are
// written only by the configuration loader on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

inline constexpr int16_t kAnyField = -1;      // "*"
inline constexpr int16_t kKeepField = -3;     // "%"
inline constexpr int kMaxAkas = 200;
inline constexpr size_t kMaxDomain = 15;

struct Address {
  int16_t zone = 0;
  int16_t net = 0;
  int16_t node = 0;
  int16_t point = 0;

  friend bool operator==(const Address&, const Address&) = default;
  // Ordered by zone, net, node, point as signed numbers (the index order).
  friend auto operator<=>(const Address&, const Address&) = default;
};

// The bare-number pseudo-address 9999:9999/9999.
inline constexpr Address kBareNumber{9999, 9999, 9999, 0};

struct AddressWithDomain {
  Address address;
  std::string domain;  // at most 15 characters; empty = none
};

struct AddressAlias {
  Address address;
  std::string name;
};

// Prefix-wildcard bits of parse_address.
inline constexpr int kPrefixZone = 1, kPrefixNet = 2, kPrefixNode = 4, kPrefixPoint = 8;

// The system's own addresses, set by the configuration loader.
struct OwnAddresses {
  AddressWithDomain main{{1, 1, 1, 1}, ""};
  std::vector<AddressWithDomain> akas;  // at most kMaxAkas
  std::vector<AddressAlias> aliases;    // from AddressAliases
  // The queue cursor entry's address for the "\" form; nullopt-like flag.
  bool has_queue_cursor = false;
  Address queue_cursor;
};

// Parses a typed address or mask. Returns 0 or -1; domain and prefix_flags
// are filled when non-null. Defaults come from own.main.
[[nodiscard]] int parse_address(const OwnAddresses& own, std::string_view text, Address* out,
                                std::string* domain = nullptr, int* prefix_flags = nullptr);

// Text form of an address: "zone:net/node[.point][@domain]".
std::string format_address(const Address& a, std::string_view domain = {});
// The same, or with short_form and in our main zone "net/node[.point]", or
// with use_alias the name of an AddressAliases entry.
std::string format_address(const OwnAddresses& own, const Address& a, std::string_view domain,
                           bool short_form, bool use_alias);

// 0 no match, 1 match, 2 exact match.
[[nodiscard]] int match_address_mask(const OwnAddresses& own, std::string_view mask,
                                     const Address& a);

// True when the main address or an AKA equals a (fields of -1 match anything).
bool is_own_address(const OwnAddresses& own, const Address& a);

// 2: zone:net/node.0 is us; 1: it is our boss; 0: neither.
int own_node_relation(const OwnAddresses& own, int16_t zone, int16_t net, int16_t node);

// Our address (and domain) to present in the given zone.
AddressWithDomain own_address_for_zone(const OwnAddresses& own, int16_t zone);

// The keyword `address` form ("%hd:%hd/%hd.%hd" ...; no ':' means zone 2).
[[nodiscard]] int parse_main_address(std::string_view text, AddressWithDomain* out);

// The reduced parser of `attach`: defaults given, only '*' wildcards.
[[nodiscard]] int parse_address_reduced(std::string_view text, int16_t default_zone,
                                        int16_t default_net, int16_t default_node, Address* out);

// The `AKA` keyword: each blank-separated word is parsed by parse_address
// (defaults from own.main) and appended to own.akas; words beyond the
// kMaxAkas-th are ignored. A word that fails to parse ends the line: -1.
[[nodiscard]] int add_aka_words(OwnAddresses& own, std::string_view words);

// One cleaned line of the alias file: address text, a blank, the name (may
// hold blanks). -1 for no blank, an empty name, an address that fails to
// parse or has a negative field. Defaults come from own.main; alias names
// are not resolved.
[[nodiscard]] int parse_address_alias_line(const OwnAddresses& own, std::string_view line,
                                           AddressAlias* out);

// The alias file's text, read with the configuration-line rules: good lines
// appended to aliases, the numbers of bad lines to error_lines.
void parse_address_aliases(const OwnAddresses& own, std::string_view text,
                           std::vector<AddressAlias>* aliases, std::vector<int>* error_lines);

// Reads the alias file at path as parse_address_aliases does. -1 (and
// nothing appended) when the file cannot be read; the caller logs it.
[[nodiscard]] int read_address_aliases(const OwnAddresses& own, std::string_view path,
                                       std::vector<AddressAlias>* aliases,
                                       std::vector<int>* error_lines);

}  // namespace korvex
