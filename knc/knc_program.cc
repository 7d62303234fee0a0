// The knc program flow.
#include "knc/knc_program.h"

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "nodelist/index_reader.h"
#include "nodelist/index_writer.h"
#include "platform/platform.h"

namespace korvex {

namespace {

// The tests compare this text byte for byte, trailing blanks included. The switches -O and -T are
// accepted by parse_knc_switches but are not listed here.
void print_switches(FILE* err) {
  std::fputs("Switches are: \n", err);
  std::fputs("-S - Silence mode \n", err);
  std::fputs("-C - Compile Nodelist(s) \n", err);
  std::fputs("-R - Create .Net files \n", err);
  std::fputs("-F - Force compile \n", err);
}

// Gives directory searches a real name when no nodelist directory is set. An empty setting becomes
// "./", which is why a missing index is reported as ./ndxlist.k-m.
std::string list_dir_text(const KncSettings& s) {
  return s.nodelist_dir.empty() ? std::string("./") : s.nodelist_dir;
}

// Reads one blank-separated word; false at end of input.
bool read_word(FILE* in, std::string* word) {
  // c is an int so that EOF stays distinct from every byte value the input can hold.
  word->clear();
  int c;
  do {
    c = std::fgetc(in);
  } while (c != EOF && (c == ' ' || c == '\t' || c == '\r' || c == '\n'));
  // End of input counts as failure only when no word has begun. A last word without a newline is
  // still returned with true, and the next call gives false. The blank that ends a word is
  // consumed with it.
  if (c == EOF) return false;
  while (c != EOF && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
    word->push_back(static_cast<char>(c));
    c = std::fgetc(in);
  }
  return true;
}

// Posts every semaphore flag by two and keeps the handles open.
std::vector<NamedSemaphore> post_semaphores(const KncSettings& settings, FILE* report) {
  std::vector<NamedSemaphore> posted;
  for (const std::string& flag : settings.flags) {
    // Flags that name plain files are left to create_flag_files, which makes the opposite choice,
    // so each flag is handled by exactly one of the two.
    if (!is_semaphore_flag(flag)) continue;
    NamedSemaphore sem;
    std::string name = semaphore_flag_name(flag);
    Status s = sem.open(name, true);
    if (s.ok()) s = sem.post(2);
    // A semaphore that cannot be opened or posted is reported and skipped; the other flags are
    // still posted and the exit code does not change.
    if (!s.ok()) {
      std::fprintf(stderr, "Can't post semaphore %s: %s\n", name.c_str(), s.message.c_str());
      continue;
    }
    if (report) std::fprintf(report, "Posted <%s>\n", flag.c_str());
    // Moving the handle into the result keeps it open after this pass of the loop. The caller must
    // hold the vector until wait_for_takers returns.
    posted.push_back(std::move(sem));
  }
  return posted;
}

// Waits while any posted semaphore is still signalled, at most wait_ms; a
// count taken by the test is given back.
void wait_for_takers(std::vector<NamedSemaphore>* posted, int wait_ms, int poll_ms) {
  if (posted->empty()) return;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Each pass tests all the semaphores, and the wait ends early only when a single pass finds
    // none of them signalled. One program that never takes its counts therefore holds knc until
    // the time limit.
    bool signalled = false;
    for (NamedSemaphore& sem : *posted) {
      if (sem.try_wait()) {
        signalled = true;
        (void)sem.post(1);
      }
    }
    if (!signalled) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    // The limit is checked after the test, so even a wait of 0 ms makes one pass. With the
    // defaults of 60000 and 300 ms there are at most about 200 sleeps.
    if (elapsed >= wait_ms) return;
    sleep_ms(poll_ms);
  }
}

void create_flag_files(const KncSettings& settings, FILE* err) {
  for (const std::string& flag : settings.flags) {
    if (is_semaphore_flag(flag)) continue;
    std::string path = path_from_config(flag);
    File f;
    // Creating the file also empties one that is already there: the tests start with "old content"
    // and expect an empty file, readable and writable by its owner alone. A failure is reported
    // but does not fail the run.
    Status s = f.open(path, File::Mode::kCreate);
    if (s.ok()) s = set_owner_only(path);
    if (!s.ok()) std::fprintf(err, "Can't create flag %s: %s\n", path.c_str(), s.message.c_str());
  }
}

// Answers addresses from the existing index until end of input or a word that begins with "end" in
// any case. Every failure on the way prints "Not found" and prompts again, so one bad address does
// not stop the session.
void test_mode(const KncSettings& settings, const KncStreams& io) {
  std::string dir = settings.nodelist_dir;
  IndexReader reader;
  std::string word;
  for (;;) {
    std::fputs("Address->", io.out);
    // The prompt has no newline, so it must be flushed to show before the read blocks.
    std::fflush(io.out);
    if (!read_word(io.in, &word) || word.empty() || istarts_with(word, "end")) break;
    Address a;
    // Parts missing from the word are filled in from knc's own address. With 2:5020/16.1 as own
    // address, "7" finds point 2:5020/16.7 and "/100" finds node 2:5020/100.
    if (!parse_knc_address(word, settings.own, &a)) {
      std::fputs("Not found\n", io.out);
      continue;
    }
    // The index is opened at the first address that parses and then stays open for the later ones.
    // After a failed open the next address tries again.
    if (!reader.is_open()) {
      Status s = reader.open_current(dir);
      if (!s.ok()) {
        std::fprintf(io.err, "Error opening index list %s\n",
                     s.code == StatusCode::kNotFound
                         ? path_join(list_dir_text(settings), index_file_name(0)).c_str()
                         : s.message.c_str());
        std::fputs("Not found\n", io.out);
        continue;
      }
    }
    std::optional<IndexRecord> r = reader.find(a);
    if (!r) {
      std::fputs("Not found\n", io.out);
      continue;
    }
    // The record holds no text, just a reference into the list file, so the list must still be
    // readable. The line is cut to kTestModeLineMax characters, 82 in the tests.
    std::optional<std::string> line = reader.read_line(r->line_ref, kTestModeLineMax, false);
    if (!line) {
      std::fprintf(io.err, "Error opening nodelist %s\n",
                   reader.list_path(line_ref_list(r->line_ref)).c_str());
      std::fputs("Not found\n", io.out);
      continue;
    }
    std::fprintf(io.out, "Hub: %d %s\n", r->hub, line->c_str());
  }
}

}  // namespace

KncSwitches parse_knc_switches(const std::vector<std::string>& args) {
  KncSwitches sw;
  // A run without arguments is treated as a request for the switch list.
  if (args.empty()) sw.help = true;
  for (const std::string& raw : args) {
    std::string a = raw;
    // Every '/' in the argument is replaced, not just the first, but no more than the first two
    // characters are used: "/c", "-C" and "-compile" all mean the same.
    std::replace(a.begin(), a.end(), '/', '-');
    if (a.size() < 2 || a[0] != '-') continue;
    switch (oem_toupper(a[1])) {
      case 'S':
        sw.silent = true;
        break;
      case 'O':
        sw.verbose = true;
        break;
      case 'C':
        sw.compile = true;
        break;
      case 'F':
        sw.force = true;
        break;
      case 'R':
        sw.regions = true;
        break;
      case 'T':
        sw.test = true;
        // Switches read before -T stay set. In knc_main help still wins over test mode, while test
        // mode wins over -C and -F.
        return sw;
      case '?':
      case 'H':
        sw.help = true;
        break;
      default:
        break;
    }
  }
  return sw;
}

std::string knc_program_dir(const char* argv0) {
  std::optional<std::string> env = get_env("KORVEX");
  // An empty KORVEX counts as not set; otherwise it would yield a directory with no name.
  if (env && !env->empty()) return path_with_slash(path_from_config(*env));
  if (std::optional<std::string> exe = executable_path()) return path_dir(*exe);
  // Without a '/' the name was looked up through the search path and tells nothing about the
  // directory. A relative one is joined to the current directory: "bin/knc" started in /home/
  // gives /home/bin/.
  if (argv0 != nullptr && std::string_view(argv0).find('/') != std::string_view::npos) {
    std::string dir = path_dir(argv0);
    return path_is_absolute(dir) ? dir : current_dir() + dir;
  }
  return current_dir();
}

// Any doubt, such as no index, a short file or a header that does not decode, gives false, which
// makes knc_main compile again. Only the newest index is looked at; an older one that would match
// does not count.
bool index_up_to_date(const KncSettings& settings, const std::vector<ResolvedList>& lists) {
  std::vector<IndexFileChoice> files = index_files_newest_first(list_dir_text(settings));
  if (files.empty()) return false;
  File f;
  if (!f.open(files.front().path, File::Mode::kRead).ok()) return false;
  std::vector<uint8_t> bytes(kIndexHeaderSize);
  if (!f.read_at(0, bytes.data(), static_cast<int64_t>(bytes.size()))) return false;
  IndexHeader header;
  std::string why;
  if (!decode_index_header(bytes, &header, &why)) return false;
  // A list dropped from the control file makes the index stale as well.
  if (header.lists.size() != lists.size()) return false;
  for (const IndexListEntry& e : header.lists) {
    if (!find_file(list_dir_text(settings), e.name)) return false;
  }
  // Lists are compared by position, so changing their order also makes the index stale. The order
  // matters because a later list wins over an earlier one for the same address. The size test
  // above keeps header.lists[i] in range.
  for (size_t i = 0; i < lists.size(); ++i) {
    const IndexListEntry& e = header.lists[i];
    const ResolvedList& l = lists[i];
    if (!iequals(e.name, l.name)) return false;
    // A date of 0 on either side skips this comparison. Otherwise both date and time must be
    // equal, so a list that became older is stale too.
    if (e.date != 0 && l.date != 0 && (e.date != l.date || e.time != l.time)) return false;
    if (!find_file(list_dir_text(settings), l.name)) return false;
  }
  return true;
}

bool compile_nodelists(const KncSettings& settings, const std::vector<ResolvedList>& lists,
                       const CompileOptions& options, const KncStreams& io,
                       CompileSummary* summary) {
  *summary = {};
  const std::string& dir = settings.nodelist_dir;
  // Two forms of the same directory: dir may be empty and is joined to file names, while listing
  // is never empty and is used where a directory is searched.
  std::string listing = list_dir_text(settings);
  if (settings.reduced != ReducedMode::kNone) {
    std::fprintf(io.err, "Creating reduced nodelist for %ss ", reduced_mode_name(settings.reduced));
    for (int n : settings.reduced_numbers) {
      // A 0 ends the numbers; whatever follows it is not printed.
      if (n == 0) break;
      std::fprintf(io.err, "%d ", n);
    }
    std::fputs("\n", io.err);
  }
  if (options.region_files) std::fputs("Creating .NET lists for regions.\n", io.err);
  // This return comes before anything is deleted or created, so with no lists the old index and
  // the old region files both stay.
  if (lists.empty()) {
    std::fputs("No lists to compile; the index is left as it is.\n", io.err);
    return false;
  }

  // Old region files go on every compilation, with or without -R, so none is left describing the
  // nets of an earlier list. A file that cannot be removed is passed over.
  std::vector<DirEntry> old;
  if (list_dir(listing, "r*.net", &old).ok()) {
    for (const DirEntry& e : old) {
      if (!e.is_dir) (void)remove_file(path_join(dir, e.real_name));
    }
  }
  RunSorter::remove_stale(dir);
  remove_stale_index_temps(listing);

  IndexHeader header;
  // The position in header.lists is the list number that line references carry, so it must match
  // the order of lists. The domain stays empty here, as it is known only after the list has been
  // compiled.
  for (const ResolvedList& l : lists) header.lists.push_back({l.name, "", l.date, l.time});
  IndexWriter writer;
  Status s = writer.begin(dir, header);
  if (!s.ok()) {
    std::fprintf(io.err, "Error creating index list %s\n", s.message.c_str());
    return false;
  }
  std::fprintf(io.err, "Creating index list %s\n", writer.temp_path().c_str());

  RunSorter sorter(dir, options.memory_runs, io.err);
  std::unique_ptr<RegionFiles> regions;
  if (options.region_files) regions = std::make_unique<RegionFiles>(dir);
  ListContext cx;
  cx.settings = &settings;
  cx.options = &options;
  cx.out = io.out;
  cx.err = io.err;
  cx.sorter = &sorter;
  // Null without -R; the unique_ptr above keeps ownership and must outlive the use of cx.
  cx.regions = regions.get();
  // Kept for all lists until the merge, because duplicates come to light there, when the list
  // texts have already been released.
  std::vector<std::vector<uint32_t>> line_starts(lists.size());

  for (size_t i = 0; i < lists.size(); ++i) {
    std::string path = path_join(dir, lists[i].name);
    std::string data;
    if (!read_file(path, &data).ok()) {
      std::fprintf(io.err, "Error opening list %s\n", lists[i].name.c_str());
      return false;  // the writer deletes the unfinished index
    }
    std::string reduced;
    std::fprintf(io.err, "\nCompiling %s\n", lists[i].name.c_str());
    ListOutcome outcome = compile_list(cx, data, static_cast<int>(i), lists[i].name,
                                       settings.reduced != ReducedMode::kNone ? &reduced : nullptr);
    // A reduced copy that cannot be written is reported, but the index is still made.
    if (settings.reduced != ReducedMode::kNone) {
      std::string red_path = path_join(dir, reduced_list_name(lists[i].name));
      Status w = write_file(red_path, reduced_list_header(settings, lists[i].name) + reduced);
      if (!w.ok()) std::fprintf(io.err, "Can't write %s: %s\n", red_path.c_str(), w.message.c_str());
    }
    header.lists[i].domain = outcome.domain;
    summary->records += outcome.records;
    summary->problems += outcome.problems;
    line_starts[i] = std::move(outcome.line_starts);
  }
  if (regions) regions->close();
  // This counts the records before duplicates are dropped. The fixture lists give 27, of which 23
  // reach the index.
  std::fprintf(io.err, "Total nodes: %lu\n", static_cast<unsigned long>(summary->records));
  // All lists must have been compiled by now; the merge that follows works on the finished input.
  sorter.finish_input();

  std::fputs("Writing (disk) ", io.err);
  auto merge_start = std::chrono::steady_clock::now();
  uint64_t merged = 0;
  int shown = 0;
  auto where = [&](uint32_t ref) {
    size_t list = static_cast<size_t>(line_ref_list(ref));
    const std::vector<uint32_t>& starts = line_starts[list];
    auto it = std::upper_bound(starts.begin(), starts.end(), line_ref_offset(ref));
    return lists[list].name + ":" + std::to_string(it - starts.begin());
  };
  s = sorter.merge(
      [&](const IndexRecord& r) -> Status {
        // The first record prints a dot and then every hundredth after it, so 250 records show 3
        // dots.
        if (merged++ % 100 == 0) std::fputc('.', io.err);
        if (options.verbose) {
          std::fprintf(io.out, " %d:%d/%d.%d, hub %d    \n", r.address.zone, r.address.net,
                       r.address.node, r.address.point, r.hub);
        }
        return writer.add(r);
      },
      [&](const IndexRecord& dropped, const IndexRecord& kept) {
        // Counts every dropped record, also those of different lists. The problem count below
        // grows only for repeats within one list, and stops growing once kProblemsShown of them
        // have been reported.
        ++summary->duplicates;
        if (options.verbose) {
          std::fprintf(io.out, "Dup  %d:%d/%d.%d   \n", dropped.address.zone, dropped.address.net,
                       dropped.address.node, dropped.address.point);
        }
        // A node listed again by a later list (a pointlist repeating its boss
        // nodes) is normal; twice in one list is a fault of that list.
        if (line_ref_list(dropped.line_ref) == line_ref_list(kept.line_ref) &&
            ++shown <= kProblemsShown) {
          ++summary->problems;
          std::fprintf(io.err, "\n%s: %d:%d/%d.%d is listed again at %s; the later entry is used\n",
                       where(dropped.line_ref).c_str(), dropped.address.zone, dropped.address.net,
                       dropped.address.node, dropped.address.point, where(kept.line_ref).c_str());
        }
      });
  if (!s.ok()) {
    std::fprintf(io.err, "\nError writing index list %s: %s\n", writer.temp_path().c_str(),
                 s.message.c_str());
    return false;
  }
  // Covers the merge alone, not the reading of the lists. 125 seconds are shown as 2:05.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                merge_start)
                  .count();
  std::fprintf(io.err, "\n Done. (%ld:%02ld)              \n", static_cast<long>(secs / 60),
               static_cast<long>(secs % 60));
  summary->written = writer.written();
  summary->runs = sorter.run_count();
  summary->runs_on_disk = sorter.runs_on_disk();
  // The header now carries the domains found during compilation, which begin could not yet be
  // given. Until this call succeeds, the index has not been completed and index_path must not be
  // relied on.
  s = writer.finish(header, &summary->index_path);
  if (!s.ok()) {
    std::fprintf(io.err, "Error creating index list %s\n", s.message.c_str());
    return false;
  }
  std::fprintf(io.err, "Index list %s written\n", summary->index_path.c_str());
  return true;
}

int knc_main(const std::vector<std::string>& args, const KncEnvironment& env,
             const KncStreams& io) {
  KncSwitches sw = parse_knc_switches(args);
  if (sw.help) {
    print_switches(io.err);
    return kKncOk;
  }
  // -S, -O and -R only modify a compilation. Alone they end here with success, before the control
  // file is even read.
  if (!sw.compile && !sw.force && !sw.test) return kKncOk;

  // The name found in the directory is used as it is spelled there. When there is none, the plain
  // name still gives the messages a path, and the read below fails.
  std::optional<DirEntry> found = find_file(env.control_dir, "knc.ctl");
  std::string control = path_join(env.control_dir, found ? found->real_name : "knc.ctl");
  std::fprintf(io.err, "Reading setup from %s\n", control.c_str());
  std::string text;
  if (!read_file(control, &text).ok()) {
    std::fputs("Error: Can't open file KNC.CTL\n", io.err);
    return kKncNoControlFile;
  }
  KncSettings settings;
  read_knc_control(text, control, &settings, sw.verbose, io.out, io.err);
  std::vector<ResolvedList> lists = resolve_list_patterns(settings, control, io.err);

  if (sw.test) {
    // Test mode never compiles and creates no flag files, but it does post the semaphores, and it
    // names each one on the output.
    test_mode(settings, io);
    std::vector<NamedSemaphore> posted = post_semaphores(settings, io.out);
    wait_for_takers(&posted, env.semaphore_wait_ms, env.semaphore_poll_ms);
    return kKncOk;
  }
  if (!sw.force && index_up_to_date(settings, lists)) {
    std::fputs("Nodelist is up-to-date. Use KNC -f to force compile.\n", io.err);
    return kKncOk;
  }
  CompileOptions options;
  options.silent = sw.silent;
  options.verbose = sw.verbose;
  options.region_files = sw.regions;
  options.memory_runs = env.memory_runs;
  CompileSummary summary;
  // On failure neither flag files nor semaphores follow, so waiting programs are not told of an
  // index that was not made.
  if (!compile_nodelists(settings, lists, options, io, &summary)) return kKncFailed;
  create_flag_files(settings, io.err);
  // Signalled last, when the new index is complete. The null report keeps the "Posted" lines out
  // of a normal run.
  std::vector<NamedSemaphore> posted = post_semaphores(settings, nullptr);
  wait_for_takers(&posted, env.semaphore_wait_ms, env.semaphore_poll_ms);
  return kKncOk;
}

}  // namespace korvex
