// List pattern resolution.
#include "knc/list_files.h"

#include "common/text.h"
#include "platform/platform.h"

namespace korvex {

namespace {

// The difference of 4 is the dot and three characters: "NODELIST.123" has size 12 and its last dot
// at 8.
bool three_digit_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool never_a_list(std::string_view name) {
  static const char* const kNever[] = {".RED", ".NDX", ".INX", ".FDX", ".IDX", ".ZIP", ".V8",
                                       ".ARJ", ".LZH", ".ARC", ".PAK", ".RAR", ".BAK"};
  std::string upper = oem_upper(name);
  for (const char* n : kNever) {
    // The text is looked for anywhere in the name, not just at its end, so "NODELIST.ZIP.1" is
    // refused too.
    if (upper.find(n) != std::string::npos) return true;
  }
  // The "$$$index." names are the run files RunSorter writes.
  return istarts_with(name, "ndxlist.k-") || istarts_with(name, "ndxlist.new.") ||
         istarts_with(name, "$$$index.");
}

std::vector<ResolvedList> resolve_list_patterns(const KncSettings& settings,
                                                std::string_view control_name, FILE* err) {
  std::vector<ResolvedList> lists;
  const std::string& dir = settings.nodelist_dir;
  std::string listing_dir = dir.empty() ? std::string("./") : dir;
  auto report = [&](int line, const std::string& message) {
    std::fprintf(err, "%.*s:%d: %s\n", static_cast<int>(control_name.size()), control_name.data(),
                 line, message.c_str());
  };
  auto take = [&](const DirEntry& e, int line) {
    if (e.name.size() > kIndexNameMax) {
      report(line, e.name + ": name longer than 19 characters, left out");
      return;
    }
    for (const ResolvedList& l : lists) {
      // A list that several patterns name keeps its first place. This comes before the limit
      // check, so a repeat is not reported as one list too many.
      if (iequals(l.name, e.name)) return;
    }
    if (lists.size() >= static_cast<size_t>(kKncMaxLists)) {
      report(line, e.name + ": more than 32 lists, left out");
      return;
    }
    DosDateTime d = dos_date_time(e.mtime);
    lists.push_back({e.name, d.date, d.time});
    std::fprintf(err, "Incorporating list %s\n", e.name.c_str());
  };

  for (const ListPattern& p : settings.patterns) {
    std::string pattern = path_from_config(p.text);
    if (pattern.find('/') != std::string::npos) {
      report(p.line, "\"" + p.text + "\": lists are taken from the nodelist directory only");
      // Only the directory part is dropped; the file part is still looked up in the nodelist
      // directory.
      pattern = path_file(pattern);
    }
    std::vector<DirEntry> entries;
    size_t series = ifind(pattern, ".999");
    if (series != std::string::npos) {
      pattern = pattern.substr(0, series) + ".???";
      (void)list_dir(listing_dir, pattern, &entries);
      // Points into entries, which must not change before take has used it.
      const DirEntry* best = nullptr;
      DosDateTime best_dt;
      for (const DirEntry& e : entries) {
        if (e.is_dir || !three_digit_extension(e.name)) continue;
        DosDateTime dt = dos_date_time(e.mtime);
        // The latest date, then the latest time; on equality the later one found.
        if (best == nullptr || dt.date > best_dt.date ||
            (dt.date == best_dt.date && dt.time >= best_dt.time)) {
          best = &e;
          best_dt = dt;
        }
      }
      if (best == nullptr) {
        report(p.line, "no list matches \"" + p.text + "\"");
      } else {
        take(*best, p.line);
      }
      continue;
    }
    (void)list_dir(listing_dir, pattern, &entries);
    bool any = false;
    for (const DirEntry& e : entries) {
      if (e.is_dir || never_a_list(e.name)) continue;
      // Set before take, which may still leave the file out with a message of its own; a second
      // message that nothing matched would be wrong.
      any = true;
      take(e, p.line);
    }
    if (!any) report(p.line, "no list matches \"" + p.text + "\"");
  }
  return lists;
}

}  // namespace korvex
