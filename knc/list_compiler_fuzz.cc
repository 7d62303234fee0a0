// Arbitrary bytes as a nodelist: every record the compiler makes must have a
// non-zero zone and point inside the list, and the header check must not fail
// on any first line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "knc/list_compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  std::string text(reinterpret_cast<const char*>(data), size);
  static FILE* null = std::fopen("/dev/null", "w");
  KncSettings settings;
  settings.own = {2, 5020, 1, 1};
  settings.reduced = ReducedMode::kNet;
  settings.reduced_numbers = {5020};
  CompileOptions options;
  options.silent = true;
  RunSorter sorter("/nonexistent-korvex-fuzz/", static_cast<size_t>(-1), null);
  ListContext cx;
  cx.settings = &settings;
  cx.options = &options;
  cx.out = null;
  cx.err = null;
  cx.sorter = &sorter;
  std::string reduced;
  ListOutcome outcome = compile_list(cx, text, 3, "FUZZ.LST", &reduced);
  (void)check_nodelist_header(text, "FUZZ.123");
  sorter.finish_input();
  uint64_t seen = 0;
  Status s = sorter.merge(
      [&](const IndexRecord& r) -> Status {
        if (r.address.zone == 0 || line_ref_list(r.line_ref) != 3) __builtin_trap();
        if (line_ref_offset(r.line_ref) >= size) __builtin_trap();
        ++seen;
        return {};
      },
      [](const IndexRecord&, const IndexRecord&) {});
  if (!s.ok() || seen > outcome.records) __builtin_trap();
  return 0;
}
