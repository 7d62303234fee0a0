/*
 * Holds the current port in an atomic pointer, null at first; replacing it deletes nothing.
 */
#include "common/port_vector.h"

#include <atomic>

namespace korvex {
namespace {
std::atomic<PortVector*> g_port{nullptr};
}  // namespace

PortVector* installed_port() { return g_port.load(); }
void install_port(PortVector* port) { g_port.store(port); }

}  // namespace korvex
