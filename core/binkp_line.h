// The binkp line of a task whose PORT is "binkp:ADDRESS:PORT": a listener
// that answers binkp sessions (several at once, each in its own thread, up
// to Binkp_Sessions), and calls to the nodes the queue picks whose dialling
// data names an Internet host ("host", "host:port", "[v6]:port"). Runs in
// place of the modem loop until the task is asked to end.
#pragma once

#include <string>

namespace korvex {

class MailerServices;

// The listen address of a binkp PORT ("binkp:127.0.0.1:24554",
// "binkp:[::1]:24554", "binkp:*:24554", "binkp:24554"); false when port_name
// is not one.
bool binkp_listen_address(const std::string& port_name, std::string* host, int* port);

// Dialling data that names an Internet host rather than a telephone number:
// true with host and port filled (port 24554 when none is given).
bool internet_address(const std::string& phone, std::string* host, int* port);

// The task's binkp line; returns when the exit code is set or the events say exit.
void binkp_line_loop(MailerServices& services);

}  // namespace korvex
