/*
 * Turns node addresses into file box directory names and back, and finds, lists and removes those
 * directories. A short name packs the address into base-32 digits, a long one writes it as decimal
 * numbers with dots, and a trailing H marks a hold box in both. Scanning parses the name of each
 * subdirectory and skips those that fit neither style, while the path functions go from an address
 * to a name.
 */
#include "outbound/file_boxes.h"

#include <cstdio>

#include "common/text.h"
#include "outbound/case_path.h"

namespace korvex {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

char digit32(int v) { return kAlphabet[v & 31]; }

// Takes upper case only, so callers convert the name first; -1 marks a character outside the 32
// digits.
int value32(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'V') return c - 'A' + 10;
  return -1;
}

bool parse_short(const std::string& up, FileBox* out) {
  if ((up.size() != 11 && up.size() != 12) || up[8] != '.') return false;
  if (up.size() == 12 && up[11] != 'H') return false;
  // Index 8 is the dot and is never filled or read.
  int v[11];
  for (size_t i = 0; i < 11; ++i) {
    if (i == 8) continue;
    v[i] = value32(up[i]);
    if (v[i] < 0) return false;
  }
  // Two digits give a zone of at most 1023 and three digits a net or node of at most 32767, so the
  // casts to int16_t lose nothing.
  out->address.zone = static_cast<int16_t>(v[0] * 32 + v[1]);
  out->address.net = static_cast<int16_t>(v[2] * 1024 + v[3] * 32 + v[4]);
  out->address.node = static_cast<int16_t>(v[5] * 1024 + v[6] * 32 + v[7]);
  out->address.point = static_cast<int16_t>(v[9] * 32 + v[10]);
  out->hold = up.size() == 12;
  out->style = BoxStyle::kShort;
  return true;
}

bool parse_long(const std::string& up, FileBox* out) {
  if (up.size() < 7) return false;
  std::vector<std::string_view> parts;
  std::string_view s = up;
  while (true) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  if (parts.size() != 4 && parts.size() != 5) return false;
  int16_t f[4];
  for (int i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 5) return false;
    long v = 0;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // At most five digits are accepted, so v cannot overflow; this check then limits it to the
    // int16_t range.
    if (v > 0x7FFF) return false;
    f[i] = static_cast<int16_t>(v);
  }
  // The fifth part is the hold mark; another word there names no box.
  if (parts.size() == 5 && !parts[4].empty() && parts[4] != "H") return false;
  out->address = {f[0], f[1], f[2], f[3]};
  out->hold = parts.size() == 5 && parts[4] == "H";
  out->style = BoxStyle::kLong;
  return true;
}

}  // namespace

std::optional<std::string> file_box_name(const Address& a, bool hold, BoxStyle style) {
  if (a.zone < 0 || a.net < 0 || a.node < 0 || a.point < 0) return std::nullopt;
  if (style == BoxStyle::kLong) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d.%s", a.zone, a.net, a.node, a.point,
                  hold ? "H" : "");
    // The normal box is written with a trailing dot, which Win32 drops.
    return strip_trailing_dots(buf);
  }
  // Zone and point have two base-32 digits each. A larger value would be cut by the mask in
  // digit32 and name another node's box.
  if (a.zone > 1023 || a.point > 1023) return std::nullopt;
  std::string s;
  s += digit32(a.zone / 32);
  s += digit32(a.zone % 32);
  // For 2:5000/1.0 the net splits into 4, 28 and 8, giving "4S8", and the whole name is
  // "024S8001.00".
  s += digit32(a.net / 1024);
  s += digit32((a.net % 1024) / 32);
  s += digit32(a.net % 32);
  s += digit32(a.node / 1024);
  s += digit32((a.node % 1024) / 32);
  s += digit32(a.node % 32);
  s += '.';
  s += digit32(a.point / 32);
  s += digit32(a.point % 32);
  if (hold) s += 'H';
  return s;
}

std::string file_box_path(const OutboundDirs& dirs, const Address& a, bool hold) {
  if (dirs.file_boxes.empty()) return {};
  std::optional<std::string> name =
      file_box_name(a, hold, dirs.file_boxes_long_names ? BoxStyle::kLong : BoxStyle::kShort);
  if (!name) return {};
  return path_with_slash(path_join(dirs.file_boxes, *name));
}

std::vector<std::string> file_box_paths(const OutboundDirs& dirs, const Address& a, bool hold) {
  std::vector<std::string> out;
  std::string current = file_box_path(dirs, a, hold);
  if (!current.empty()) out.push_back(current);
  // With long names in use, boxes with short names are still found. The path in the configured
  // style comes first.
  if (dirs.file_boxes_long_names && !dirs.file_boxes.empty()) {
    if (std::optional<std::string> name = file_box_name(a, hold, BoxStyle::kShort)) {
      out.push_back(path_with_slash(path_join(dirs.file_boxes, *name)));
    }
  }
  return out;
}

std::optional<std::string> find_box_dir(std::string_view box_path) {
  std::optional<std::string> found = find_any_case(box_path);
  if (!found || !dir_exists(*found)) return std::nullopt;
  return path_with_slash(*found);
}

bool parse_file_box_name(std::string_view name, FileBox* out) {
  std::string up = oem_upper(name);
  // The order cannot confuse the styles: a long name has a dot among its first digits, which
  // parse_short rejects.
  return parse_short(up, out) || parse_long(up, out);
}

std::vector<FileBox> scan_file_boxes(const OutboundDirs& dirs) {
  std::vector<FileBox> out;
  if (dirs.file_boxes.empty()) return out;
  std::vector<DirEntry> entries;
  if (!list_dir(dirs.file_boxes, "*", &entries).ok()) return out;
  for (const DirEntry& e : entries) {
    FileBox box;
    if (!e.is_dir || !parse_file_box_name(e.name, &box)) continue;
    box.path = path_with_slash(path_join(dirs.file_boxes, e.real_name));
    out.push_back(std::move(box));
  }
  return out;
}

std::vector<DirEntry> list_box_files(std::string_view box_dir) {
  std::vector<DirEntry> out;
  std::vector<DirEntry> entries;
  if (!list_dir(box_dir, "*", &entries).ok()) return out;
  for (DirEntry& e : entries) {
    // Empty files and the box's own list file do not count as waiting files.
    if (e.is_dir || e.hidden || e.size <= 0 || names_equal(e.name, kBoxListFile)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> find_box_list_file(std::string_view box_dir) {
  std::optional<std::string> found = find_any_case(path_join(box_dir, kBoxListFile));
  if (!found || dir_exists(*found)) return std::nullopt;
  return found;
}

bool remove_stale_empty_box(std::string_view box_dir, int64_t now) {
  std::vector<DirEntry> entries;
  // A directory that cannot be listed is treated like one with content and is kept.
  if (!list_dir(box_dir, "*", &entries, true).ok() || !entries.empty()) return false;
  std::string dir(box_dir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  int64_t mtime = file_mtime(dir);
  // The box must be strictly older than the lifetime, so one that was just created is not removed
  // before anything is put in it.
  if (now - mtime <= kEmptyBoxLifetime) return false;
  return remove_dir(dir).ok();
}

}  // namespace korvex
