#!/usr/bin/env python3
"""Front-door benchmark: prints figures, judges nothing.

GET /health under wrk (HTTP/1.1) and h2load (h2c with prior knowledge), beside nghttpd serving
a file of the same size on the same cores (h2c only: nghttpd speaks no plain HTTP/1.1); then
the agent's resident memory idle and with 1,000 idle connections.
Targets: at least 60 % of nghttpd's requests per second; idle RSS at most 16 MiB; at most
64 KiB per idle connection.

    bench/http/http_bench.py [--duration S] [--cores 0-1] [--build build/release]
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


def free_port():
    s = listener()
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def agent_pid(sim_host_pid, binary):
    # sim-host runs the agent as a descendant; find it by its executable.
    for _ in range(50):
        out = subprocess.run(["pgrep", "-f", "^" + re.escape(binary)], capture_output=True, text=True)
        pids = [int(p) for p in out.stdout.split()]
        if pids:
            return max(pids)
        time.sleep(0.1)
    raise SystemExit("agent did not start")


def h2load(url, duration, cores):
    out = subprocess.run(["taskset", "-c", cores, "h2load", "-D", str(duration), "-c", "50", "-m", "10",
                          "-t", "2", url], capture_output=True, text=True).stdout
    m = re.search(r"finished in .*?, ([\d.]+) req/s", out)
    return float(m.group(1)) if m else 0.0


def wrk(url, duration, cores):
    out = subprocess.run(["taskset", "-c", cores, "wrk", "-d", f"{duration}s", "-c", "50", "-t", "2", url],
                         capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--cores", default="0-1")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    args = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    client_cores = ",".join(map(str, cpus[-2:]))
    binary = os.path.join(args.build, "agent", "korb_agent")
    sim_lib = os.path.join(args.build, "sim", "libhvx_sdk.so")
    procs = []
    try:
        sock = listener()
        port = sock.getsockname()[1]
        env = dict(os.environ, KORB_LOG="error")
        procs.append(subprocess.Popen(
            ["taskset", "-c", args.cores, os.path.join(ROOT, "scripts", "sim-host"), "--lib", sim_lib, "--", binary],
            stdin=sock.fileno(), stdout=subprocess.DEVNULL, env=env))
        sock.close()
        pid = agent_pid(procs[-1].pid, binary)
        url = f"http://127.0.0.1:{port}/health"
        for _ in range(50):
            try:
                body = urllib.request.urlopen(url).read()
                break
            except OSError:
                time.sleep(0.1)
        www = tempfile.mkdtemp()
        with open(os.path.join(www, "health"), "wb") as f:
            f.write(b"x" * len(body))
        nport = free_port()
        procs.append(subprocess.Popen(["taskset", "-c", args.cores, "nghttpd", "--no-tls", "-d", www, str(nport)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        idle = rss_kib(pid)

        print(f"== GET /health ({len(body)} bytes): servers on cores {args.cores}, "
              f"clients on {client_cores}, {args.duration} s per run")
        a2 = h2load(url, args.duration, client_cores)
        n2 = h2load(f"http://127.0.0.1:{nport}/health", args.duration, client_cores)
        a1 = wrk(url, args.duration, client_cores)
        print(f"{'agent h2c (h2load -c50 -m10)':36} {a2:12.0f} req/s")
        print(f"{'nghttpd h2c (h2load -c50 -m10)':36} {n2:12.0f} req/s")
        print(f"{'agent / nghttpd':36} {100.0 * a2 / n2 if n2 else 0:12.1f} %   (target >= 60 %)")
        print(f"{'agent HTTP/1.1 (wrk -c50)':36} {a1:12.0f} req/s")

        print(f"{'agent RSS idle (before load)':36} {idle:12d} KiB   (target <= 16384)")
        time.sleep(1)
        before = rss_kib(pid)
        conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
        time.sleep(1.5)
        after = rss_kib(pid)
        print(f"{'agent RSS after load':36} {before:12d} KiB")
        print(f"{'agent RSS, 1000 idle connections':36} {after:12d} KiB")
        print(f"{'per idle connection':36} {(after - before) / 1000.0:12.1f} KiB   (target <= 64)")
        for c in conns:
            c.close()
    finally:
        for p in procs:
            p.send_signal(signal.SIGINT)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    sys.exit(main())
