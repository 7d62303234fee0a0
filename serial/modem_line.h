// The line controls the modem dialogue needs beside the port vector: DTR,
// the carrier-seen flag, the current speed and reopening a port kept closed.
// SerialModemLine adapts the port driver; tests use fakes. Thread rules: main
// thread only.
#pragma once

#include "serial/serial_port.h"

namespace korvex {

class ModemLine {
 public:
  virtual ~ModemLine() = default;
  // Raises or drops DTR; returns the value.
  virtual bool set_dtr(bool on) = 0;
  virtual void set_carrier_seen(bool on) = 0;
  // The speed port_set_speed applies (BAUD until a connection sets one).
  virtual void set_current_speed(long baud) = 0;
  virtual long current_speed() const = 0;
  // A port is configured at all.
  virtual bool configured() const = 0;
  virtual bool is_open() const = 0;
  // Opens a port kept closed, with retries: 0, or -1.
  virtual int reopen() = 0;
};

class SerialModemLine : public ModemLine {
 public:
  explicit SerialModemLine(SerialPort& port) : port_(port) {}
  bool set_dtr(bool on) override { return port_.set_dtr(on); }
  void set_carrier_seen(bool on) override { port_.set_carrier_seen(on); }
  void set_current_speed(long baud) override { port_.set_current_speed(baud); }
  long current_speed() const override { return port_.current_speed(); }
  bool configured() const override { return port_.configured(); }
  bool is_open() const override { return port_.is_open(); }
  int reopen() override { return port_.is_open() ? 0 : port_.open_with_retries(); }

 private:
  SerialPort& port_;
};

}  // namespace korvex
