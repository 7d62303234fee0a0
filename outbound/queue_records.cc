/*
 * Writes queue entries and flag records as fixed-size byte images and reads them back. Nothing in
 * an image names its fields: the order of the calls is the layout, so an encoder and its decoder
 * must change together, and any change makes existing files unreadable or misread.
 */
#include "outbound/queue_records.h"

#include <vector>

#include "common/binary_io.h"

namespace korvex {

QueueEntryImage encode_queue_entry(const QueueEntry& e) {
  std::vector<uint8_t> out;
  out.reserve(kQueueEntryImageSize);
  ByteWriter w(&out);
  w.le32(e.crash_until);
  w.le32(e.immediate_until);
  // The address starts at offset 8, after two 32-bit times. The state bytes follow at 16 and 17,
  // and the six own and box sizes start at 18, which puts own_request at 42.
  w.i16(e.address.zone);
  w.i16(e.address.net);
  w.i16(e.address.node);
  w.i16(e.address.point);
  w.u8(e.state);
  w.u8(e.state2);
  w.le32(e.own_mail);
  w.le32(e.own_hold_mail);
  w.le32(e.own_files);
  w.le32(e.own_hold_files);
  w.le32(e.box);
  w.le32(e.hold_box);
  w.le16(e.own_request);
  w.le32(e.bso_mail);
  w.le32(e.bso_hold_mail);
  w.le32(e.bso_files);
  w.le32(e.bso_hold_files);
  w.le16(e.bso_request);
  w.le32(e.last_signature);
  w.le32(e.signature);
  w.le32(e.own_box_dir);
  QueueEntryImage image{};
  // The image starts zeroed and the copy stops at the shorter length, so a mismatch in size cannot
  // run past either buffer.
  for (size_t i = 0; i < image.size() && i < out.size(); ++i) image[i] = out[i];
  return image;
}

QueueEntry decode_queue_entry(std::span<const uint8_t, kQueueEntryImageSize> image) {
  ByteReader r(image);
  // The line field is not in the image, so a decoded entry has its default of -1.
  QueueEntry e;
  e.crash_until = r.le32();
  e.immediate_until = r.le32();
  e.address.zone = r.i16();
  e.address.net = r.i16();
  e.address.node = r.i16();
  e.address.point = r.i16();
  e.state = r.u8();
  e.state2 = r.u8();
  e.own_mail = r.le32();
  e.own_hold_mail = r.le32();
  e.own_files = r.le32();
  e.own_hold_files = r.le32();
  e.box = r.le32();
  e.hold_box = r.le32();
  e.own_request = r.le16();
  e.bso_mail = r.le32();
  e.bso_hold_mail = r.le32();
  e.bso_files = r.le32();
  e.bso_hold_files = r.le32();
  e.bso_request = r.le16();
  e.last_signature = r.le32();
  e.signature = r.le32();
  e.own_box_dir = r.le32();
  return e;
}

QueueFlagsImage encode_queue_flags(const QueueFlags& f) {
  std::vector<uint8_t> out;
  out.reserve(kQueueFlagsImageSize);
  ByteWriter w(&out);
  // Four address words, five 32-bit values and three counters: 8 + 20 + 6 = 34 bytes.
  w.i16(f.address.zone);
  w.i16(f.address.net);
  w.i16(f.address.node);
  w.i16(f.address.point);
  w.le32(f.hold_until);
  w.le32(f.immediate_until);
  w.le32(f.crash_until);
  w.le32(f.priority_until);
  w.le32(f.undialable);
  w.le16(f.call_attempts);
  w.le16(f.handshake_failures);
  w.le16(f.session_aborts);
  QueueFlagsImage image{};
  for (size_t i = 0; i < image.size() && i < out.size(); ++i) image[i] = out[i];
  return image;
}

QueueFlags decode_queue_flags(std::span<const uint8_t, kQueueFlagsImageSize> image) {
  ByteReader r(image);
  QueueFlags f;
  f.address.zone = r.i16();
  f.address.net = r.i16();
  f.address.node = r.i16();
  f.address.point = r.i16();
  f.hold_until = r.le32();
  f.immediate_until = r.le32();
  f.crash_until = r.le32();
  f.priority_until = r.le32();
  f.undialable = r.le32();
  f.call_attempts = r.le16();
  f.handshake_failures = r.le16();
  f.session_aborts = r.le16();
  return f;
}

}  // namespace korvex
