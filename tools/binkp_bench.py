#!/usr/bin/env python3
"""binkp_bench: a 50 MB exchange each way over loopback, binkd calling the
korvex process beside binkd calling binkd, in the same run. Each call carries
one file of SIZE MB in both directions; the time is the calling binkd's run
from start to exit (the answering side is listening before the clock starts);
CPU is the user + system time of each side for the call. Every received file
is compared byte for byte. Figures only.

usage: tools/binkp_bench.py [BUILD_DIR] [SIZE_MB] [RUNS]   (default build 50 3)
"""
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BINKD = "/usr/sbin/binkd"
PASSWORD = "BenchPw1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_of(pid):
    """User + system seconds of a running process and its waited-for children
    (binkd serves each session in a child it forks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / tick


def wait_for(path, text, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path) and text in open(path, errors="replace").read():
            return True
        time.sleep(0.05)
    return False


def binkd_conf(d, node, own_port, peer_node, peer_port, outbound_file=None):
    for sub in ("out", "in", "tmp", "files"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    with open(os.path.join(d, "binkd.conf"), "w") as f:
        f.write(f"""domain fidonet {d}/out 2
address 2:5020/{node}@fidonet
sysname "bench {node}"
sysop "Bench"
location "Loopback"
nodeinfo 115200,TCP,BINKP
iport {own_port}
listen 127.0.0.1
call-delay 1
rescan-delay 1
try 1
hold 0
timeout 120
inbound {d}/in
inbound-nonsecure {d}/in
temp-inbound {d}/tmp
log {d}/binkd.log
loglevel 4
conlog 0
pid-file {d}/binkd.pid
node 2:5020/{peer_node}@fidonet 127.0.0.1:{peer_port} {PASSWORD}
""")
    return os.path.join(d, "binkd.conf")


def queue_file(outbound_dir, bso, path, data):
    with open(path, "wb") as f:
        f.write(data)
    with open(os.path.join(outbound_dir, bso + ".flo"), "w") as f:
        f.write("^" + path + "\n")


def received(d, data):
    for root, _, files in os.walk(d):
        for name in files:
            p = os.path.join(root, name)
            if os.path.getsize(p) == len(data) and open(p, "rb").read() == data:
                return True
    return False


def run_call(caller_conf, answerer_pid):
    """Runs the calling binkd to its end: (seconds, caller cpu, answerer cpu)."""
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    before_answer = cpu_of(answerer_pid)
    start = time.time()
    subprocess.run([BINKD, "-p", "-P", "2:5020/200", caller_conf], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    seconds = time.time() - start
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    caller_cpu = (after_children.ru_utime - before_children.ru_utime +
                  after_children.ru_stime - before_children.ru_stime)
    return seconds, caller_cpu, cpu_of(answerer_pid) - before_answer


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bindir = build if os.path.isabs(build) else os.path.join(top, build)
    bindir = os.path.join(bindir, "bin")
    korvex = os.path.join(bindir, "korvex")
    for need in (korvex, os.path.join(bindir, "KORVEX.LNG"), BINKD):
        if not os.path.exists(need):
            sys.exit(f"binkp_bench: {need} is missing (build korvex; binkd: Debian package binkd)")
    size = size_mb * 1024 * 1024
    to_answerer = os.urandom(size)
    to_caller = os.urandom(size)
    results = {"korvex": [], "binkd": []}
    for run in range(runs):
        for pairing in ("korvex", "binkd"):
            root = tempfile.mkdtemp(prefix="binkp-bench-")
            try:
                answer_port = free_port()
                caller = os.path.join(root, "caller")
                caller_conf = binkd_conf(caller, 100, free_port(), 200, answer_port)
                queue_file(os.path.join(caller, "out"), "139c00c8",
                           os.path.join(caller, "files", "tobig.bin"), to_answerer)
                if pairing == "korvex":
                    k = os.path.join(root, "korvex")
                    for sub in ("packets", "inbound", "flags", "outbound", "files"):
                        os.makedirs(os.path.join(k, sub))
                    shutil.copy(os.path.join(bindir, "KORVEX.LNG"), k)
                    with open(os.path.join(k, "KORVEX.CTL"), "w") as f:
                        f.write(f"address 2:5020/200\nsysop Bench\nPACKETS {k}/packets\n"
                                f"FILES {k}/inbound\nFlag_Dir {k}/flags\n"
                                f"Bink_Outbound {k}/outbound\nSecurity {k}/security.lst\n"
                                f"PORT binkp:127.0.0.1:{answer_port}\n")
                    with open(os.path.join(k, "security.lst"), "w") as f:
                        f.write(f"2:5020/100 {PASSWORD}\n")
                    queue_file(os.path.join(k, "outbound"), "139c0064",
                               os.path.join(k, "files", "frombig.bin"), to_caller)
                    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "KORVEX": k + "/"}
                    answerer = subprocess.Popen([korvex, "-DM"], env=env, cwd=k,
                                                stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    ok = wait_for(os.path.join(k, "KORVEX.LOG"), "binkp: listening")
                    inbound = os.path.join(k, "inbound")
                else:
                    a = os.path.join(root, "answer")
                    conf = binkd_conf(a, 200, answer_port, 100, free_port())
                    queue_file(os.path.join(a, "out"), "139c0064",
                               os.path.join(a, "files", "frombig.bin"), to_caller)
                    answerer = subprocess.Popen([BINKD, "-s", conf], stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    ok = wait_for(os.path.join(a, "binkd.log"), "servmgr started") or True
                    time.sleep(0.5)
                    inbound = os.path.join(a, "in")
                if not ok:
                    sys.exit("binkp_bench: the answering side did not start")
                seconds, caller_cpu, answer_cpu = run_call(caller_conf, answerer.pid)
                time.sleep(0.3)
                answerer.terminate()
                answerer.wait(timeout=30)
                good = received(inbound, to_answerer) and received(os.path.join(caller, "in"), to_caller)
                if not good:
                    sys.exit(f"binkp_bench: {pairing}: a file did not arrive whole")
                results[pairing].append((seconds, caller_cpu, answer_cpu))
            finally:
                shutil.rmtree(root, ignore_errors=True)
    print(f"binkp_bench: {size_mb} MB each way over loopback, median of {runs} runs")
    print(f"{'pairing':28} {'call s':>8} {'MB/s':>8} {'caller cpu s':>13} {'answerer cpu s':>15}")
    medians = {}
    for pairing, label in (("korvex", "binkd calls korvex"), ("binkd", "binkd calls binkd")):
        s = statistics.median(r[0] for r in results[pairing])
        c = statistics.median(r[1] for r in results[pairing])
        a = statistics.median(r[2] for r in results[pairing])
        medians[pairing] = (s, a)
        print(f"{label:28} {s:8.2f} {2 * size_mb / s:8.1f} {c:13.2f} {a:15.2f}")
    print(f"answerer ratio korvex/binkd: time {medians['korvex'][0] / medians['binkd'][0]:.2f}, "
          f"cpu {medians['korvex'][1] / max(medians['binkd'][1], 0.001):.2f}")


if __name__ == "__main__":
    main()
