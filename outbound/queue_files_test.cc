/*
 * Checks the record images, the queue files and the scans against real files in temporary
 * directory trees. Most tests fill a tree through a QueueWorld, run a scan and compare the entries
 * with what was planted. The file tests also write damaged bytes and expect a refusal rather than
 * a partial result. Several tests depend on the order of their steps, because reading a saved
 * queue deletes it and a repeated write or read of the master queue does nothing until something
 * changes.
 */
#include "outbound/queue_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/binary_io.h"
#include "outbound/outbound_key.h"
#include "outbound/testing/english_messages.h"
#include "outbound/testing/queue_fixture.h"

namespace korvex {
namespace {

using testing::QueueWorld;
using testing::TempTree;

// Distinct values go into selected fields, so that a field moved in the image shows up at a fixed
// offset. The round trip at the end of each half covers the remaining fields, as far as encoder
// and decoder agree.
TEST(QueueRecords, ImagesHaveTheFixedLayout) {
  QueueEntry e;
  e.crash_until = 0x01020304;
  e.address = {2, 5020, 1, 7};
  e.state = kStateCallable | kStateSelected;
  e.own_mail = 0x11;
  e.own_request = 0x2233;
  e.bso_hold_files = 0x44;
  e.bso_request = 0x55;
  e.own_box_dir = 0x66778899;
  const QueueEntryImage image = encode_queue_entry(e);
  EXPECT_EQ(get_le32(image.data()), 0x01020304u);
  EXPECT_EQ(get_le16(image.data() + 10), 5020);
  EXPECT_EQ(get_le16(image.data() + 14), 7);
  EXPECT_EQ(image[16], kStateCallable | kStateSelected);
  // state2 was not set above, so this is the default of a new entry. The two signatures checked
  // further down are defaults too.
  EXPECT_EQ(image[17], kState2New);
  EXPECT_EQ(get_le32(image.data() + 18), 0x11u);
  EXPECT_EQ(get_le16(image.data() + 42), 0x2233);
  EXPECT_EQ(get_le32(image.data() + 56), 0x44u);
  EXPECT_EQ(get_le16(image.data() + 60), 0x55);
  EXPECT_EQ(get_le32(image.data() + 62), 0xFFFFFFFFu);
  EXPECT_EQ(get_le32(image.data() + 66), 1u);
  EXPECT_EQ(get_le32(image.data() + 70), 0x66778899u);
  EXPECT_EQ(encode_queue_entry(decode_queue_entry(image)), image);

  QueueFlags f;
  f.address = {2, 5020, 1, 0};
  f.priority_until = 0xA0B0C0D0;
  f.undialable = 1;
  f.session_aborts = 9;
  const QueueFlagsImage fi = encode_queue_flags(f);
  EXPECT_EQ(get_le32(fi.data() + 20), 0xA0B0C0D0u);
  EXPECT_EQ(get_le32(fi.data() + 24), 1u);
  EXPECT_EQ(get_le16(fi.data() + 32), 9);
  EXPECT_EQ(decode_queue_flags(fi), f);
}

// The outbound of a few nodes in every storage.
void fill_outbound(QueueWorld& w) {
  // Five nodes result. 1388 is 5000 in hexadecimal, so 13880001 is 2:5000/1, which also owns the
  // .PKT. The others are 2:5000/2, its point 3, 1:100/3 from out.001 (0064 is 100) and 2:5000/9
  // from the box.
  w.lookup.add({2, 5000, 1, 0});
  w.t.write("out/13880001.OUT", std::string(100, 'a'));
  w.t.write("out/13880002.hut", std::string(90, 'b'));
  w.t.write("out/13880002.PNT/00000003.CLO", "");
  w.t.write("out.001/00640003.REQ", "FILES\r\n");
  w.t.write("packets/" + outbound_key_text({2, 5000, 1, 0}) + ".PKT", std::string(70, 'c'));
  w.t.write("boxes/2.5000.9.0/x", "xyz");
}

TEST(SavedQueue, RestoredQueueEqualsAFreshScan) {
  testing::EnglishMessages english;
  QueueWorld w;
  fill_outbound(w);
  w.scan();
  w.queue->bso_scan(true);  // entries made by the box scan take their first signature
  ASSERT_EQ(w.queue->entries().size(), 5u);
  const std::vector<uint32_t> map = {7, 0, 9};
  ASSERT_TRUE(write_saved_queue(w.dirs.packets, w.queue->entries(), map).ok());
  // The file is the magic word and 74 bytes per entry.
  EXPECT_EQ(file_size(saved_queue_path(w.dirs.packets)), 2 + 5 * 74);
  EXPECT_EQ(file_size(saved_mailmap_path(w.dirs.packets)), 12);

  SavedQueue saved;
  std::string why;
  ASSERT_EQ(read_saved_queue(w.dirs.packets, 3, &saved, &why), SavedQueueRead::kRestored) << why;
  EXPECT_EQ(saved.mail_map, map);
  EXPECT_FALSE(file_exists(saved_queue_path(w.dirs.packets)));
  EXPECT_FALSE(file_exists(saved_mailmap_path(w.dirs.packets)));

  // This world takes over the saved entries but looks at the first world's directories, so its
  // scan compares them with unchanged files.
  QueueWorld again;
  again.queue->set_dirs(w.dirs);
  again.queue->restore(saved.queue);
  QueueWorld fresh;
  // The fresh world scans the same directories at the same clock reading, so that time cannot
  // account for a difference.
  fresh.clock.set_seconds(w.clock.now_seconds());
  fresh.queue->set_dirs(w.dirs);
  fresh.lookup = w.lookup;
  fresh.scan();
  fresh.queue->bso_scan(true);
  // Restored entries are new again and need no rescan while nothing changed.
  again.queue->bso_scan(true);
  EXPECT_EQ(again.hooks.count_status("Rescanning"), 0);
  ASSERT_EQ(again.addresses(), fresh.addresses());
  for (size_t i = 0; i < fresh.queue->entries().size(); ++i) {
    QueueEntry a = again.queue->entries()[i];
    QueueEntry b = fresh.queue->entries()[i];
    EXPECT_EQ(a.state2 & kState2New, kState2New);
    // The state bits may differ between a restored and a scanned entry. They are made equal here
    // so that the image comparison covers addresses, times, sizes and signatures only.
    a.state = b.state;
    a.state2 = b.state2;
    EXPECT_EQ(encode_queue_entry(a), encode_queue_entry(b)) << format_address(b.address);
  }
}

TEST(SavedQueue, DamagedOrForeignFilesAreRejected) {
  struct Case {
    const char* name;
    std::string queue;      // QUEUE.$$$ bytes ("-" for none)
    std::string map;        // MAILMAP.$$$ bytes ("-" for none)
    SavedQueueRead result;
  };
  std::vector<uint8_t> good;
  ByteWriter w(&good);
  w.le16(kSavedQueueMagic);
  QueueEntry e;
  e.address = {2, 5000, 1, 0};
  w.bytes(encode_queue_entry(e));
  const std::string good_queue(good.begin(), good.end());
  QueueEntry bad = e;
  bad.address.zone = 0;
  const QueueEntryImage bad_image = encode_queue_entry(bad);
  // Eight bytes are two map words, matching the map_entries of 2 passed in the loop. The 12-byte
  // case is therefore one word too long.
  const std::string map(8, '\0');
  const Case kCases[] = {
      {"good", good_queue, map, SavedQueueRead::kRestored},
      {"no map: nothing was saved", good_queue, "-", SavedQueueRead::kNoMailMap},
      {"map of another size", good_queue, std::string(12, '\0'), SavedQueueRead::kRejected},
      {"queue missing", "-", map, SavedQueueRead::kRejected},
      {"truncated in a record", good_queue.substr(0, 40), map, SavedQueueRead::kRejected},
      {"foreign first word", std::string("\x13\x00", 2) + good_queue.substr(2), map,
       SavedQueueRead::kRejected},
      {"empty file", "", map, SavedQueueRead::kRejected},
      {"zone 0 record", good_queue.substr(0, 2) + std::string(bad_image.begin(), bad_image.end()),
       map, SavedQueueRead::kRejected},
      {"the same node twice", good_queue + good_queue.substr(2), map, SavedQueueRead::kRejected},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tree, since a file left by one case would change the result of the
    // next.
    TempTree t;
    if (c.queue != "-") t.write("QUEUE.$$$", c.queue);
    if (c.map != "-") t.write("MAILMAP.$$$", c.map);
    SavedQueue saved;
    std::string why;
    EXPECT_EQ(read_saved_queue(t.path(), 2, &saved, &why), c.result);
    // A refusal must give a reason and leave the output as it was. The files are gone afterwards
    // in every case, the good one included.
    if (c.result == SavedQueueRead::kRejected) {
      EXPECT_FALSE(why.empty());
      EXPECT_TRUE(saved.queue.empty());
    }
    EXPECT_FALSE(t.exists("QUEUE.$$$"));
    EXPECT_FALSE(t.exists("MAILMAP.$$$"));
  }
}

TEST(QueueFlagsFile, RoundTripSkipsFreeRecordsAndIgnoresForeignFiles) {
  TempTree t;
  const std::string path = queue_flags_path(t.path(), 0x1A);
  EXPECT_EQ(path_file(path), "QFLAGS.$1A");
  QueueFlags a;
  a.address = {2, 5000, 1, 0};
  a.hold_until = 123;
  a.call_attempts = 4;
  // The default address has zone 0, which marks the record as free. It is written like the others
  // and dropped on reading.
  QueueFlags free_record;
  ASSERT_TRUE(write_queue_flags_file(path, {a, free_record, a}).ok());
  // Two bytes of magic word and three records of 34 bytes make 104, so the free record does take
  // up space.
  EXPECT_EQ(file_size(path), 2 + 3 * 34);
  std::vector<QueueFlags> back = read_queue_flags_file(path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], a);
  // A short last record ends the reading; another first word gives nothing.
  std::string bytes = t.read(path_file(path));
  // With five bytes gone the third record has 29 of its 34 bytes. The second is the free one, so
  // only the first comes back.
  t.write(path_file(path), bytes.substr(0, bytes.size() - 5));
  EXPECT_EQ(read_queue_flags_file(path).size(), 1u);
  // Only the low byte of the first word changes, from 237 to 238, and that is enough to refuse the
  // file.
  t.write(path_file(path), "\xEE" + bytes.substr(1));
  EXPECT_TRUE(read_queue_flags_file(path).empty());
}

TEST(MasterQueue, SlaveTakesTheMastersQueueAndKeepsItsOwnState) {
  QueueWorld master;
  fill_outbound(master);
  master.scan();
  EXPECT_TRUE(master.queue->write_master_queue());
  // Unchanged images are not written again.
  EXPECT_FALSE(master.queue->write_master_queue());
  const std::string tmp = master_queue_path(master.dirs.packets);
  // Five images and no magic word: 370 bytes.
  EXPECT_EQ(file_size(tmp), 5 * 74);

  // The second world is built as a slave and pointed at the master's directories, so both share
  // one QUEUE.TMP.
  QueueWorld slave(2, false);
  slave.queue->set_dirs(master.dirs);
  slave.lookup = master.lookup;
  ASSERT_TRUE(slave.queue->read_master_queue());
  EXPECT_EQ(slave.addresses(), master.addresses());
  EXPECT_FALSE(slave.queue->read_master_queue());  // the same file again
  // The slave never scans the outbound itself.
  master.t.write("out/13880005.OUT", "x");
  slave.queue->scan_pass();
  EXPECT_EQ(slave.queue->find({2, 5000, 5, 0}), nullptr);

  // The slave calls from the master's queue, and a changed master queue
  // keeps the slave's state bits of the same address.
  EXPECT_EQ(slave.next(), (Address{2, 5000, 1, 0}));
  // The state is kept after next() has selected the node, so the later comparison shows that
  // reading a new master queue preserves the bit.
  const uint8_t state = slave.queue->find({2, 5000, 1, 0})->state;
  EXPECT_NE(state & kStateSelected, 0);
  // 3000 ms are 300 hundredths, more than the 200 that must lie between unforced BSO scans.
  // Without the step the new .OUT would not be noticed.
  master.clock.advance_ms(3000);
  master.queue->scan_pass();
  ASSERT_TRUE(slave.queue->read_master_queue());
  EXPECT_NE(slave.queue->find({2, 5000, 5, 0}), nullptr);
  EXPECT_EQ(slave.queue->find({2, 5000, 1, 0})->state, state);
  EXPECT_EQ(slave.queue->find({2, 5000, 5, 0})->state, 0);

  // A damaged QUEUE.TMP leaves the slave with nothing until it changes.
  master.t.write("packets/QUEUE.TMP", "junk");
  // The result is true because the file changed, even though its four bytes are not a whole
  // record.
  ASSERT_TRUE(slave.queue->read_master_queue());
  EXPECT_TRUE(slave.queue->empty());
}

TEST(QueueBadInput, JunkInTheOutboundNeverHidesANodeWithMail) {
  QueueWorld w;
  w.lookup.add({2, 5000, 1, 0});
  w.lookup.add({2, 5000, 4, 0});
  w.t.write("out/13880001.OUT", std::string(100, 'a'));
  // Binary junk as a flow file: its lines are logged and skipped.
  std::string junk;
  // 37 is odd, so the values run through all 256 bytes before repeating. 600 of them include line
  // ends and zero bytes.
  for (int i = 0; i < 600; ++i) junk.push_back(static_cast<char>((i * 37) % 256));
  w.t.write("out/13880004.FLO", junk);
  // Names that look like BSO but are not.
  for (const char* name : {"1388000G.OUT", "13880001.OUTX", "1388001.OUT", "13880001.OU",
                           "FFFFFFFF.OUT", "13880001.PNT", "xx.PNT/00000001.OUT"}) {
    w.t.write(std::string("out/") + name, "junk");
  }
  // Directories where files should be, and a file where a directory should be.
  w.t.mkdir("out/13880002.OUT");
  w.t.mkdir("out/13880003.PNT/00000001.FLO");
  w.t.write("out.ZZZ", "not a zone");
  w.t.mkdir("out.0G1");
  w.t.write("boxes/2.5000.1.0", "a file, not a box");
  w.t.write("boxes/ZZZZZZZZ.ZZ/f", "x");
  w.t.write("packets/NOTAKEY!.PKT", "x");
  w.t.write("packets/" + outbound_key_text({2, 5000, 4, 0}) + ".FDX", std::string(300, '\x07'));
  w.t.write("packets/QUEUE.TMP", "junk");
  // An unreadable flow file (only when the test does not run as root).
  w.t.write("out/13880005.FLO", "/etc/hostname\r\n");
  chmod(w.t.path("out/13880005.FLO").c_str(), 0);
  w.queue->scan_pass();
  w.queue->queue_sort();
  // The mode is restored before the assertions, because a failing ASSERT leaves the test at once.
  chmod(w.t.path("out/13880005.FLO").c_str(), 0644);

  ASSERT_NE(w.queue->find({2, 5000, 1, 0}), nullptr);
  // Exactly the 100 bytes of the real packet: none of the look-alike names for node 1 added to it.
  EXPECT_EQ(w.queue->find({2, 5000, 1, 0})->bso_mail, 100u);
  // A flow file naming nothing readable still asks for a call.
  ASSERT_NE(w.queue->find({2, 5000, 4, 0}), nullptr);
  EXPECT_EQ(w.queue->find({2, 5000, 4, 0})->bso_mail, 1u);
  // The only thing planted for node 2 is a directory named like a packet, which must not create an
  // entry.
  EXPECT_EQ(w.queue->find({2, 5000, 2, 0}), nullptr);
  EXPECT_EQ(w.next(), (Address{2, 5000, 1, 0}));
}

}  // namespace
}  // namespace korvex
