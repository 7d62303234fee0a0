// The serial port and modem of one end of a simulated line, for the line-rate
// benchmark: joins a program's descriptor to the line simulator's TCP end and
// passes its output towards the line no faster than the line rate, with only a
// small buffer ahead (as a UART and a modem under flow control would), so that
// no sender can push megabytes into socket buffers. Owns one relay thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace korvex::testing {

class PacedRelay {
 public:
  // Takes line_fd (a connected socket to the line). bytes_per_second paces the
  // program's output; `ahead` is the buffer in bytes between program and line.
  PacedRelay(int line_fd, double bytes_per_second, int ahead = 1024);
  ~PacedRelay();  // stops the thread and closes both descriptors
  PacedRelay(const PacedRelay&) = delete;
  PacedRelay& operator=(const PacedRelay&) = delete;

  // The descriptor for the program (an FdPort, or a child's stdin/stdout);
  // the caller owns it. -1 when the relay could not be set up.
  int take_program_end();
  // When the program closes its end, the line stays up this long after the
  // last byte was passed on, so that its final bytes reach the other end.
  void set_linger_ms(int ms) { linger_ms_ = ms; }

 private:
  void run();

  int line_fd_ = -1;
  int program_end_ = -1;  // handed out
  int relay_end_ = -1;    // the relay's side of the pair
  double rate_;
  int ahead_;
  int linger_ms_ = 2000;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvex::testing
