#include "outbound/waiting_traffic.h"

#include <gtest/gtest.h>

#include "outbound/outbound_key.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

std::string packet(size_t messages) {
  return std::string(58, 'h') + std::string(messages, 'm') + std::string(2, '\0');
}

struct Outbound {
  TempTree t;
  OutboundDirs dirs;
  Outbound() {
    for (const char* d : {"packets", "flags", "out", "boxes", "files"}) t.mkdir(d);
    dirs.packets = t.path("packets/");
    dirs.flag_dir = t.path("flags/");
    dirs.bink_outbound = t.path("out/");
    dirs.file_boxes = t.path("boxes/");
    dirs.main_zone = 2;
  }
};

// Mail is every packet that carries a message (61 bytes and more) in the
// own outbound and the BSO, of every flavour; files are what flow files name
// (files that are gone count nothing) and what file boxes hold; each address
// counts once, and other nodes not at all.
TEST(WaitingTraffic, CountsMailAndFilesOfTheAddresses) {
  Outbound o;
  const Address main{2, 5030, 1001, 0};
  const Address aka{2, 5030, 1002, 0};
  const std::string key = outbound_key_text(main);
  o.t.write("packets/" + key + ".PKT", packet(10));      // 70: mail
  o.t.write("packets/" + key + ".pkh", packet(0));       // 60: empty
  o.t.write("out/13a603e9.hut", packet(40));             // 100: hold mail
  o.t.write("out/13A603E9.OUT", packet(0));              // empty
  o.t.write("files/a.bin", std::string(3000, 'a'));
  o.t.write("files/b.bin", std::string(500, 'b'));
  o.t.write("out/13a603e9.flo",
            "^" + o.t.path("files/a.bin") + "\r\n" + o.t.path("files/gone.bin") + "\r\n" +
                "~" + o.t.path("files/b.bin") + "\r\n");
  o.t.write("boxes/024t60v9.00/boxed.zip", std::string(1000, 'z'));
  o.t.write("out/13a603ea.cut", packet(140));            // the AKA: 200
  o.t.write("out/13a603eb.cut", packet(999));            // another node
  const Address both[] = {main, aka, main};
  const WaitingTraffic t = outbound_traffic(o.dirs, both);
  EXPECT_EQ(t.mail, 70u + 100u + 200u);
  EXPECT_EQ(t.files, 3000u + 1000u);
  const Address none[] = {Address{2, 5030, 9, 0}};
  EXPECT_EQ(outbound_traffic(o.dirs, none).mail, 0u);

  // FreePoll's view: the BSO of every node the condition takes.
  EXPECT_EQ(bso_traffic_matching(o.dirs, [](const Address& a) { return a.node == 1002; }), 200u);
  EXPECT_EQ(bso_traffic_matching(o.dirs, [](const Address& a) { return a.net == 5030; }),
            100u + 3000u + 200u + 1059u);
}

}  // namespace
}  // namespace korvex
