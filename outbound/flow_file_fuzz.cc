// Feeds arbitrary bytes through the readers of outbound files written by
// other programs: flow files, .FDX and .MDX indexes, request lines and the
// names of BSO files and file boxes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "outbound/bso.h"
#include "outbound/file_boxes.h"
#include "outbound/flow_file.h"
#include "outbound/own_outbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::span<const uint8_t> bytes(data, size);

  for (const FlowLine& l : parse_flow_text(text, "fuzz.flo")) {
    if (l.kind == FlowLineKind::kFile && l.path.empty()) __builtin_trap();
    if (l.path.size() > kFlowLineMax) __builtin_trap();
  }
  std::vector<FdxRecord> fdx;
  (void)parse_fdx(bytes, "fuzz.fdx", &fdx);
  for (const FdxRecord& r : fdx) {
    std::vector<uint8_t> again;
    if (!encode_fdx_record(r, &again)) __builtin_trap();  // a read record writes back
  }
  std::vector<MdxRecord> mdx;
  (void)parse_mdx(bytes, "fuzz.mdx", &mdx);
  if (mdx.size() != size / kMdxRecordSize) __builtin_trap();

  RequestLine req;
  (void)parse_request_line(text, &req);
  FileBox box;
  if (parse_file_box_name(text, &box)) {
    if (!file_box_name(box.address, box.hold, box.style)) __builtin_trap();
  }
  int16_t net, node;
  std::string ext;
  (void)parse_bso_node_name(text, &net, &node, &ext);
  return 0;
}
