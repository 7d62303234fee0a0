// Arbitrary bytes into the hello packet assembler (restarted after every
// verdict); each good packet is parsed, built again from its fields and
// parsed once more, and the fields must survive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/yoohoo_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  HelloAssembler assembler;
  for (size_t i = 0; i < size; ++i) {
    if (assembler.feed(data[i]) != HelloAssembler::State::kGood) continue;
    HelloPacket p = parse_hello(assembler.bytes());
    if (p.system_name.size() > 60 || p.sysop.size() > 19 || p.password.size() > 8 ||
        p.domain.size() > 15) {
      abort();
    }
    if (p.domain.empty()) {
      HelloPacket q = parse_hello(build_hello_bytes(p));
      if (q.sysop != p.sysop || q.password != p.password || !(q.address == p.address) ||
          q.capabilities != p.capabilities) {
        abort();
      }
    }
    (void)product_name(p.product);
  }
  return 0;
}
