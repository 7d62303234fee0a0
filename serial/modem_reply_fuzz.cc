// Feeds arbitrary modem output through the reply line assembler and the
// reply classification.
#include <cstddef>
#include <cstdint>

#include "serial/connect_table.h"
#include "serial/modem_reply.h"
#include "serial/modem_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by each run, so the cost of the connect table is not paid per input.
  static const korvex::ModemSettings settings = [] {
    korvex::ModemSettings s;
    s.connect_table = korvex::builtin_connect_table();
    s.extern_responses = {{"DATA", "a"}, {"FAX", "b"}};
    s.valid_responses = {{"PROTOCOL:", "P"}, {"COMPRESSION:", ""}};
    return s;
  }();
  korvex::ReplyLineAssembler assembler;
  // The low three bits of the input length pick the context: 5 bytes give dialling and collecting
  // without fax mode. All the bytes remain free for the assembler.
  korvex::ReplyContext context{(size & 1) != 0, (size & 2) != 0, (size & 4) != 0};
  for (size_t i = 0; i < size; ++i) {
    if (!assembler.feed(data[i])) continue;
    if (assembler.line().size() > korvex::kMaxReplyLine) __builtin_trap();
    korvex::ReplyClass c = korvex::classify_reply(assembler.line(), settings, context);
    if (c.kind == korvex::ReplyKind::kConnect && c.speed == 0) __builtin_trap();
    // Both lists hold two entries, so 0 and 1 are the valid indexes; -1, for no match, passes as
    // well.
    if (c.extern_index >= 2 || c.valid_index >= 2) __builtin_trap();
  }
  return 0;
}
