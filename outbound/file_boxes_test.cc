/*
 * Checks how node addresses turn into box directory names and back, and how boxes on disk are
 * found, listed and removed. The name and path tests work on strings alone, with an OutboundDirs
 * filled in by hand. The last test builds a small tree and takes it from scan through lookup and
 * listing to removal, so its steps depend on their order.
 */
#include "outbound/file_boxes.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

TEST(FileBoxes, WorkedNames) {
  struct Case {
    Address address;
    bool hold;
    BoxStyle style;
    const char* name;  // nullptr: no box of that style
  };
  // Short names are base 32 with fixed widths: zone 2 gives 02, net 5030 = 4*1024 + 29*32 + 6
  // gives 4T6, node 1001 = 31*32 + 9 gives 0V9, and point 0 gives the 00 after the dot. Two digits
  // end at 1023 (VV), so zone or point 1024 has no short name.
  const Case kCases[] = {
      {{2, 5030, 1001, 0}, false, BoxStyle::kShort, "024T60V9.00"},
      {{2, 5030, 1001, 0}, true, BoxStyle::kShort, "024T60V9.00H"},
      {{2, 5030, 1001, 0}, false, BoxStyle::kLong, "2.5030.1001.0"},
      {{2, 5030, 1001, 0}, true, BoxStyle::kLong, "2.5030.1001.0.H"},
      {{2, 5020, 99, 0}, false, BoxStyle::kLong, "2.5020.99.0"},  // trailing dot dropped
      {{2, 5020, 99, 0}, true, BoxStyle::kLong, "2.5020.99.0.H"},
      {{1023, 32767, 32767, 1023}, false, BoxStyle::kShort, "VVVVVVVV.VV"},
      {{2, 5020, 99, 1024}, false, BoxStyle::kShort, nullptr},  // point too large
      {{1024, 1, 1, 0}, false, BoxStyle::kShort, nullptr},      // zone too large
      {{2, 5020, 99, 1024}, false, BoxStyle::kLong, "2.5020.99.1024"},
      {{2, -1, 99, 0}, false, BoxStyle::kShort, nullptr},
      {{2, -1, 99, 0}, false, BoxStyle::kLong, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name ? c.name : "none");
    std::optional<std::string> name = file_box_name(c.address, c.hold, c.style);
    if (c.name == nullptr) {
      EXPECT_FALSE(name);
      continue;
    }
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, c.name);
    // Reading the name back must restore address, flavour and style, or a scan would credit the
    // box to another node.
    FileBox back;
    ASSERT_TRUE(parse_file_box_name(*name, &back));
    EXPECT_EQ(back.address, c.address);
    EXPECT_EQ(back.hold, c.hold);
    EXPECT_EQ(back.style, c.style);
  }
}

TEST(FileBoxes, PathsInTheConfiguredStyle) {
  OutboundDirs d;
  EXPECT_EQ(file_box_path(d, {2, 5030, 1001, 0}, false), "");  // File_Boxes not set
  d.file_boxes = "/boxes/";
  EXPECT_EQ(file_box_path(d, {2, 5030, 1001, 0}, true), "/boxes/024T60V9.00H/");
  // An impossible name empties the whole path; the bare File_Boxes directory must not pass for a
  // box.
  EXPECT_EQ(file_box_path(d, {2, 5030, 1001, 1024}, false), "");
  EXPECT_EQ(file_box_paths(d, {2, 5030, 1001, 0}, false),
            std::vector<std::string>{"/boxes/024T60V9.00/"});
  d.file_boxes_long_names = true;
  EXPECT_EQ(file_box_path(d, {2, 5020, 99, 0}, false), "/boxes/2.5020.99.0/");
  // Boxes made before the switch to long names still count.
  EXPECT_EQ(file_box_paths(d, {2, 5030, 1001, 0}, true),
            (std::vector<std::string>{"/boxes/2.5030.1001.0.H/", "/boxes/024T60V9.00H/"}));
}

TEST(FileBoxes, NameReaderRejectsOtherDirectories) {
  FileBox b;
  ASSERT_TRUE(parse_file_box_name("024t60v9.00h", &b));  // lower case from another program
  EXPECT_EQ(b.address, (Address{2, 5030, 1001, 0}));
  EXPECT_TRUE(b.hold);
  ASSERT_TRUE(parse_file_box_name("2.5030.1001.0.h", &b));
  EXPECT_TRUE(b.hold);
  for (const char* bad : {"024T60V9.0", "024T60V9.00X", "024T60W9.00", "024T60V9-00",
                          "024T60V900.0", "1.2.3", "1.2.3.4.X", "a.b.c.d", "1.2.3.4.5.6",
                          "1.2.99999.4", "inbound", "1..3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_file_box_name(bad, &b));
  }
}

TEST(FileBoxes, ScanListAndRemove) {
  TempTree t;
  t.write("boxes/024t60v9.00/a.zip", "aaaa");
  t.write("boxes/024t60v9.00/empty", "");
  t.write("boxes/024t60v9.00/TOBESENT.$$$", "/f/x\r\n");
  t.write("boxes/024t60v9.00/.partial", "incomplete");
  t.write("boxes/024t60v9.00/sub/inner", "x");
  t.mkdir("boxes/2.5020.99.0.h");
  t.mkdir("boxes/not-a-box");
  OutboundDirs d;
  d.file_boxes = t.path("boxes/");
  // Long names are off here, yet the scan must also find the box named in the long style.
  std::vector<FileBox> boxes = scan_file_boxes(d);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].address, (Address{2, 5030, 1001, 0}));
  EXPECT_EQ(boxes[0].path, t.path("boxes/024t60v9.00/"));
  EXPECT_EQ(boxes[1].address, (Address{2, 5020, 99, 0}));
  EXPECT_TRUE(boxes[1].hold);

  std::optional<std::string> dir = find_box_dir(file_box_path(d, {2, 5030, 1001, 0}, false));
  ASSERT_TRUE(dir);
  std::vector<DirEntry> files = list_box_files(*dir);
  // The zero-length file, the list file, the hidden file and the subdirectory are left out, which
  // leaves a.zip.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "a.zip");
  EXPECT_EQ(find_box_list_file(*dir), t.path("boxes/024t60v9.00/TOBESENT.$$$"));

  std::string hold_box = t.path("boxes/2.5020.99.0.h");
  // The directory's own time serves as the clock, so the 120 second limit is tested without
  // waiting: at exactly 120 the box stays, at 121 it goes.
  int64_t made = file_mtime(hold_box);
  EXPECT_FALSE(remove_stale_empty_box(hold_box, made + kEmptyBoxLifetime));
  EXPECT_FALSE(remove_stale_empty_box(*dir, made + 1000));  // not empty
  EXPECT_TRUE(remove_stale_empty_box(hold_box, made + kEmptyBoxLifetime + 1));
  EXPECT_FALSE(t.exists("boxes/2.5020.99.0.h"));
}

}  // namespace
}  // namespace korvex
