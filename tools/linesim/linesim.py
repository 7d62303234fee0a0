#!/usr/bin/env python3
"""linesim: a line simulator joining two endpoints of a serial or TCP line.

It passes bytes both ways with a chosen rate limit and latency, can corrupt
bits, drop bytes, cut the line after a number of bytes or seconds, and can
play a Hayes modem on a pseudo-terminal end (for peers such as ifcico that
need a modem to dial or answer).

Usage:
  linesim.py --a ENDPOINT --b ENDPOINT [options]

Endpoints:
  pty:LINK                 create a pseudo-terminal; LINK becomes a symlink to
                           its device (removed at exit). A program that closes
                           the device (exit, DTR drop) hangs up its end.
  tcp-listen:[HOST:]PORT   accept one TCP connection at a time (PORT 0: any)
  tcp-connect:HOST:PORT    connect to HOST:PORT (at start, or when the modem
                           on the other end dials)

Options:
  --rate BPS         line speed in bits per second, 10 bits a byte (0: no limit)
  --latency MS       one-way delay added to every byte
  --ber RATE         probability of each bit being flipped (e.g. 1e-5)
  --drop RATE        probability of each byte being lost
  --cut-bytes N      hang up both ends after N bytes were carried (both ways)
  --cut-seconds S    hang up both ends S seconds after the call came up
  --modem a|b|both   play a Hayes modem on that pty end: AT -> OK, ATE0/ATE1,
                     ATD<anything> calls the other end and answers
                     "CONNECT <speed>", a call from the other end rings "RING"
                     every 2 s until ATA, ATH or closing the device (DTR
                     drop) ends the call, "NO CARRIER" when the other side goes
  --connect-speed N  speed shown in CONNECT (default: --rate, or 33600)
  --seed N           random seed for --ber and --drop (default 1)
  --rcvbuf BYTES     receive buffer of the TCP ends (0: the system's): small,
                     a TCP program's unsent output stays in its own output
                     queue, as with a serial port, instead of in ours
  --ready FILE       written once the endpoints exist: JSON with the listening
                     ports {"a_port": n, "b_port": n}
  --stats FILE       written at exit: JSON {"a_to_b": bytes, "b_to_a": bytes,
                     "calls": n, "cut": true|false}
  --once             exit when the first call ends (default without --modem)

Without --modem the line is up whenever both ends are; when an end goes away
after the line was up, the other end is hung up too and the simulator exits.
SIGTERM and SIGINT end it cleanly (stats are written).
"""

import argparse
import errno
import json
import os
import random
import select
import signal
import socket
import sys
import time
import tty

RING_INTERVAL = 2.0
RCVBUF = 0  # --rcvbuf


def now():
    return time.monotonic()


class End:
    """One endpoint: its descriptor, output backlog and modem state."""

    def __init__(self, name, spec):
        self.name = name
        self.spec = spec
        self.fd = None          # data descriptor (pty master or connection)
        self.listen = None      # listening socket
        self.link = None
        self.kind = None
        self.up = False         # a program/peer is present
        self.out = bytearray()  # bytes waiting to be written to this end
        self.modem = False
        self.online = False     # modem: data mode
        self.echo = True
        self.line = bytearray()
        self.ringing = False
        self.next_ring = 0.0
        self.dialling = False   # modem: waiting for the other modem's ATA
        self.port = None
        self.host = None
        self.last_check = 0.0

    def setup(self):
        kind, _, rest = self.spec.partition(":")
        self.kind = kind
        if kind == "pty":
            master, slave = os.openpty()
            tty.setraw(slave)
            name = os.ttyname(slave)
            os.close(slave)
            os.set_blocking(master, False)
            self.fd = master
            self.link = rest
            try:
                os.unlink(rest)
            except FileNotFoundError:
                pass
            os.symlink(name, rest)
        elif kind == "tcp-listen":
            host, _, port = rest.rpartition(":")
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if RCVBUF:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
            s.bind((host or "127.0.0.1", int(port)))
            s.listen(4)
            s.setblocking(False)
            self.listen = s
            self.port = s.getsockname()[1]
        elif kind == "tcp-connect":
            host, _, port = rest.rpartition(":")
            self.host, self.port = host, int(port)
        else:
            raise SystemExit("linesim: unknown endpoint " + self.spec)

    # --- presence ---------------------------------------------------------
    def pty_present(self):
        p = select.poll()
        p.register(self.fd, select.POLLIN)
        for _, ev in p.poll(0):
            if ev & select.POLLHUP:
                return False
        return True

    def connect(self):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if RCVBUF:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
            s.settimeout(10)
            s.connect((self.host, self.port))
        except OSError:
            return False
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = s
        self.fd = s.fileno()
        self.up = True
        return True

    def drop_connection(self):
        if self.kind in ("tcp-listen", "tcp-connect") and self.fd is not None:
            try:
                self.sock.close()
            except OSError:
                pass
            self.fd = None
        self.up = False
        self.out.clear()

    def close(self):
        if self.kind == "pty":
            if self.fd is not None:
                os.close(self.fd)
                self.fd = None
            try:
                os.unlink(self.link)
            except OSError:
                pass
        else:
            self.drop_connection()
            if self.listen is not None:
                self.listen.close()
                self.listen = None
        self.up = False


class Direction:
    """Bytes travelling from one end to the other, paced and delayed."""

    def __init__(self, bps, latency):
        self.bps = bps
        self.latency = latency
        self.queue = []         # [due time, bytearray]
        self.queued = 0
        self.next_free = 0.0
        self.carried = 0

    def room(self):
        limit = max(256, int(self.bps * 0.05)) if self.bps else 1 << 18
        return max(0, limit - self.queued)

    def chunk(self):
        return max(1, int(self.bps / 100)) if self.bps else 1 << 16

    def push(self, data):
        t = now()
        step = self.chunk()
        for i in range(0, len(data), step):
            piece = bytearray(data[i:i + step])
            if self.bps:
                start = max(t, self.next_free)
                self.next_free = start + len(piece) / self.bps
                due = self.next_free + self.latency
            else:
                due = t + self.latency
            self.queue.append([due, piece])
            self.queued += len(piece)

    def due(self):
        t = now()
        out = bytearray()
        while self.queue and self.queue[0][0] <= t:
            piece = self.queue.pop(0)[1]
            self.queued -= len(piece)
            out += piece
        return out

    def next_due(self):
        return self.queue[0][0] if self.queue else None

    def clear(self):
        self.queue.clear()
        self.queued = 0
        self.next_free = 0.0


class Sim:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.a = End("a", args.a)
        self.b = End("b", args.b)
        modem = args.modem or ""
        self.a.modem = modem in ("a", "both")
        self.b.modem = modem in ("b", "both")
        for e in (self.a, self.b):
            if e.modem and not e.spec.startswith("pty:"):
                raise SystemExit("linesim: --modem needs a pty end")
        bps = args.rate / 10.0 if args.rate else 0
        self.ab = Direction(bps, args.latency / 1000.0)
        self.ba = Direction(bps, args.latency / 1000.0)
        self.speed = args.connect_speed or args.rate or 33600
        self.call_up = False
        self.call_started = 0.0
        self.calls = 0
        self.cut = False
        self.done = False
        self.once = args.once or not modem
        self.byte_p = 1 - (1 - args.ber) ** 8 if args.ber else 0.0

    def other(self, e):
        return self.b if e is self.a else self.a

    def direction(self, src):
        return self.ab if src is self.a else self.ba

    # --- modem ------------------------------------------------------------
    def reply(self, e, text):
        e.out += b"\r\n" + text.encode() + b"\r\n"

    def start_call(self):
        self.call_up = True
        self.call_started = now()
        self.calls += 1

    def end_call(self, cause):
        """Ends the call; `cause` is the end that went away (or None)."""
        was_up = self.call_up
        self.call_up = False
        self.ab.clear()
        self.ba.clear()
        for e in (self.a, self.b):
            e.dialling = False
            if e is cause:
                e.online = False
                continue
            if e.modem:
                if e.online or e.ringing:
                    if e.online and e.up:
                        self.reply(e, "NO CARRIER")
                e.online = False
                e.ringing = False
            elif e.kind != "pty":
                e.drop_connection()
        if cause is not None and cause.kind != "pty":
            cause.drop_connection()
        if was_up and self.once:
            self.done = True

    def connect_both(self, caller, callee):
        for e in (caller, callee):
            e.ringing = False
            e.dialling = False
            if e.modem:
                e.online = True
                self.reply(e, "CONNECT %d" % self.speed)
        self.start_call()

    def dial(self, e):
        o = self.other(e)
        if o.modem:
            if not o.up:
                self.reply(e, "NO CARRIER")
                return
            e.dialling = True
            o.ringing = True
            o.next_ring = now()
            return
        if o.kind == "tcp-connect":
            if not o.up and not o.connect():
                self.reply(e, "NO CARRIER")
                return
        elif not o.up:
            self.reply(e, "NO CARRIER")
            return
        self.connect_both(e, o)

    def command(self, e, line):
        text = line.decode("latin-1").strip().upper()
        if not text.startswith("AT"):
            return
        body = text[2:]
        if body.startswith("D"):
            self.dial(e)
            return
        if body.startswith("A"):
            o = self.other(e)
            if e.ringing:
                self.connect_both(o, e)
            else:
                self.reply(e, "NO CARRIER")
            return
        if "H" in body and not body.startswith("+"):
            if e.ringing:
                e.ringing = False
                o = self.other(e)
                if o.modem and o.dialling:
                    o.dialling = False
                    self.reply(o, "NO CARRIER")
                elif not o.modem:
                    o.drop_connection()
            if self.call_up:
                self.end_call(None)
        if "E0" in body:
            e.echo = False
        elif "E1" in body or "Z" in body:
            e.echo = True
        self.reply(e, "OK")

    def modem_input(self, e, data):
        if e.echo:
            e.out += data
        for c in data:
            if c in (13, 10):
                if c == 13 and e.line:
                    self.command(e, bytes(e.line))
                e.line.clear()
            elif len(e.line) < 200:
                e.line.append(c)
            if e.online:
                break

    # --- data -------------------------------------------------------------
    def damage(self, data):
        if not self.args.ber and not self.args.drop:
            return data
        out = bytearray()
        for c in data:
            if self.args.drop and self.rng.random() < self.args.drop:
                continue
            if self.byte_p and self.rng.random() < self.byte_p:
                c ^= 1 << self.rng.randrange(8)
            out.append(c)
        return out

    def passing(self, e):
        """True when bytes read from e travel to the other end."""
        if e.modem:
            return e.online and self.call_up
        o = self.other(e)
        return self.call_up and (o.online if o.modem else o.up)

    def read_end(self, e):
        if e.fd is None:
            # Closed earlier in this round (the other end hung up first).
            return
        d = self.direction(e)
        passing = self.passing(e)
        want = d.room() if passing else 4096
        if want <= 0:
            return
        try:
            data = os.read(e.fd, min(want, 65536))
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.gone(e)
            return
        if passing:
            d.push(data)
        elif e.modem:
            self.modem_input(e, data)

    def gone(self, e):
        was_up = e.up
        e.up = False
        e.line.clear()
        if e.kind != "pty":
            e.drop_connection()
        if self.call_up or e.online or e.dialling or e.ringing:
            self.end_call(e)
        if e.modem:
            e.online = False
            e.ringing = False
            e.echo = True
        o = self.other(e)
        if o.modem and o.dialling:
            o.dialling = False
            self.reply(o, "NO CARRIER")
        if o.modem and o.ringing and not e.modem:
            o.ringing = False
        if was_up and not self.a.modem and not self.b.modem and self.once:
            self.done = True

    def deliver(self, src):
        d = self.direction(src)
        dst = self.other(src)
        data = d.due()
        if data:
            data = self.damage(data)
            d.carried += len(data)
            dst.out += data
            if self.args.cut_bytes and self.ab.carried + self.ba.carried >= self.args.cut_bytes:
                self.do_cut()

    def flush_out(self, e):
        if not e.out or e.fd is None or not e.up:
            return
        try:
            n = os.write(e.fd, e.out)
        except BlockingIOError:
            return
        except OSError:
            self.gone(e)
            return
        del e.out[:n]

    def do_cut(self):
        # Bytes already due are written first, then both ends hang up.
        for e in (self.a, self.b):
            self.flush_out(e)
        self.cut = True
        self.done = True

    # --- presence ---------------------------------------------------------
    def check_presence(self, e):
        if e.kind == "pty":
            present = e.pty_present()
            if present and not e.up:
                e.up = True
                e.echo = True
                e.line.clear()
            elif not present and e.up:
                self.gone(e)
        elif e.kind == "tcp-listen":
            if e.up:
                return
            try:
                s, _ = e.listen.accept()
            except BlockingIOError:
                return
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            e.sock = s
            e.fd = s.fileno()
            e.up = True
            o = self.other(e)
            if o.modem:
                o.ringing = True
                o.next_ring = now()

    def auto_call(self):
        """Without modems the line is up whenever both ends are."""
        if self.a.modem or self.b.modem or self.call_up or self.done:
            return
        for e in (self.a, self.b):
            if e.kind == "tcp-connect" and not e.up and self.calls == 0:
                e.connect()
        if self.a.up and self.b.up:
            self.start_call()

    def run(self):
        self.a.setup()
        self.b.setup()
        if self.args.ready:
            tmp = self.args.ready + ".tmp"
            with open(tmp, "w") as f:
                json.dump({"a_port": self.a.port, "b_port": self.b.port}, f)
            os.rename(tmp, self.args.ready)
        while not self.done:
            t = now()
            for e in (self.a, self.b):
                if e.kind == "pty" and (not e.up or t - e.last_check > 0.1):
                    e.last_check = t
                    self.check_presence(e)
                elif e.kind == "tcp-listen":
                    self.check_presence(e)
            self.auto_call()
            for e in (self.a, self.b):
                if e.modem and e.ringing and e.up and t >= e.next_ring:
                    self.reply(e, "RING")
                    e.next_ring = t + RING_INTERVAL
            if self.call_up and self.args.cut_seconds and \
                    t - self.call_started >= self.args.cut_seconds:
                self.do_cut()
                break
            self.deliver(self.a)
            self.deliver(self.b)
            if self.done:
                break
            for e in (self.a, self.b):
                self.flush_out(e)
            self.wait()
        self.finish()

    def wait(self):
        p = select.poll()
        fds = {}
        timeout = 1.0
        for e in (self.a, self.b):
            if e.kind == "tcp-listen" and not e.up:
                p.register(e.listen.fileno(), select.POLLIN)
            if e.fd is None or not e.up:
                if e.kind == "pty":
                    timeout = min(timeout, 0.1)
                continue
            ev = 0
            if self.passing(e):
                if self.direction(e).room() > 0:
                    ev |= select.POLLIN
            else:
                ev |= select.POLLIN
            if e.out:
                ev |= select.POLLOUT
            if e.kind == "pty":
                timeout = min(timeout, max(0.0, 0.1 - (now() - e.last_check)))
            if ev:
                p.register(e.fd, ev)
                fds[e.fd] = e
            if e.modem and e.ringing:
                timeout = min(timeout, max(0.0, e.next_ring - now()))
        for d in (self.ab, self.ba):
            nd = d.next_due()
            if nd is not None:
                timeout = min(timeout, max(0.0, nd - now()))
        if self.call_up and self.args.cut_seconds:
            timeout = min(timeout, max(0.0, self.call_started + self.args.cut_seconds - now()))
        for fd, ev in p.poll(int(timeout * 1000) + (1 if timeout > 0 else 0)):
            e = fds.get(fd)
            if e is None:
                continue
            if ev & select.POLLOUT:
                self.flush_out(e)
            if ev & (select.POLLIN | select.POLLERR):
                self.read_end(e)
            elif ev & select.POLLHUP and e.kind == "pty":
                self.gone(e)
            elif ev & select.POLLHUP:
                self.read_end(e)

    def finish(self):
        for e in (self.a, self.b):
            e.close()
        if self.args.stats:
            tmp = self.args.stats + ".tmp"
            with open(tmp, "w") as f:
                json.dump({"a_to_b": self.ab.carried, "b_to_a": self.ba.carried,
                           "calls": self.calls, "cut": self.cut}, f)
            os.rename(tmp, self.args.stats)


def main():
    ap = argparse.ArgumentParser(description="line simulator")
    ap.add_argument("--a", required=True)
    ap.add_argument("--b", required=True)
    ap.add_argument("--rate", type=int, default=0)
    ap.add_argument("--latency", type=float, default=0)
    ap.add_argument("--ber", type=float, default=0)
    ap.add_argument("--drop", type=float, default=0)
    ap.add_argument("--cut-bytes", type=int, default=0)
    ap.add_argument("--cut-seconds", type=float, default=0)
    ap.add_argument("--modem", choices=["a", "b", "both"])
    ap.add_argument("--connect-speed", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rcvbuf", type=int, default=0)
    ap.add_argument("--ready")
    ap.add_argument("--stats")
    ap.add_argument("--once", action="store_true")
    args = ap.parse_args()
    global RCVBUF
    RCVBUF = args.rcvbuf
    sim = Sim(args)

    def stop(signum, frame):
        sim.done = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        sim.run()
    except InterruptedError:
        sim.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
