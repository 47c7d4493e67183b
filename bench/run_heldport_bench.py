#!/usr/bin/env python3
"""velmorad while another program holds one of its ports: PUTs to the healthy port, one after
another on one keep-alive connection, while lpt2's lock is held for the whole run.

    bench/run_heldport_bench.py BUILD_DIR [--seconds N] [--interval-ms N]

The daemon runs on a throw-away port tree (velmorad-fakeport --bare, two ports, HTTP only) in
memory; a PUT to lpt2 is sent every half second during the hold, as a user of the held port would.
Reported: the latency of the PUTs to lpt1, one due every 5 ms, during the hold (median, p99,
max), beside the same PUTs with no port held.
"""
import argparse
import fcntl
import http.client
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

from daemonbench import free_port, port_tree, wait_listening


def puts(port, path, count, interval=None):
    """Latencies in ms. With an interval the PUTs keep a schedule, one every `interval` seconds,
    and each is timed from when it was due: a stall delays every PUT due during it, as it would
    delay a user's, not only the one that met it."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"}
    times = []
    start = time.perf_counter()
    for i in range(count):
        due = start + i * interval if interval else time.perf_counter()
        while time.perf_counter() < due:
            time.sleep(min(0.001, due - time.perf_counter()))
        connection.request("PUT", path, '{"on":%s}' % ("true" if i % 2 else "false"), headers)
        response = connection.getresponse()
        response.read()
        times.append((time.perf_counter() - due) * 1e3)
    connection.close()
    return times


def summary(times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return statistics.median(ordered), p99, ordered[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--interval-ms", type=float, default=5)
    args = parser.parse_args()
    fakeport = os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-held-bench-")
    http_port = free_port()
    root = port_tree(work, "tree")
    config = os.path.join(work, "velmorad.toml")
    with open(config, "w") as f:
        f.write(f'node_id = "bench"\n[mqtt]\nenabled = false\n[http]\nlisten = "127.0.0.1:{http_port}"\n'
                '[port.lpt1]\nport = "lpt1"\n[port.lpt2]\nport = "lpt2"\n')
    daemon = subprocess.Popen([fakeport, "--bare", root, "--config", config], stderr=subprocess.DEVNULL)
    try:
        wait_listening(http_port)
        puts(http_port, "/api/v1/ports/lpt1/relays/1", 200)  # warm up
        count = int(args.seconds * 1000 / args.interval_ms)
        free = puts(http_port, "/api/v1/ports/lpt1/relays/1", count, args.interval_ms / 1000)

        lock = open(os.path.join(root, "velmora-0x278.lock"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX)
        end = time.monotonic() + args.seconds
        blocked = []

        def user_of_the_held_port():
            while time.monotonic() < end:
                blocked.extend(puts(http_port, "/api/v1/ports/lpt2/relays/1", 1))
                time.sleep(0.5)
        other = threading.Thread(target=user_of_the_held_port)
        other.start()
        held = puts(http_port, "/api/v1/ports/lpt1/relays/1", count, args.interval_ms / 1000)
        other.join()
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"velmorad: PUT /api/v1/ports/lpt1/relays/1 every {args.interval_ms:g} ms, timed from when due; "
          "one keep-alive connection, loopback")
    m, p99, worst = summary(free)
    print(f"  no port held        {len(free):6} PUTs   median {m:6.2f} ms   p99 {p99:6.2f} ms   max {worst:7.2f} ms")
    m, p99, worst = summary(held)
    met = "met" if p99 <= 20 else "MISSED"
    print(f"  lpt2 held {args.seconds:.0f} s      {len(held):6} PUTs   median {m:6.2f} ms   p99 {p99:6.2f} ms   max {worst:7.2f} ms"
          f"   goal p99 <= 20 ms {met}")
    if blocked:
        print(f"  (the held port's own PUTs meanwhile: {len(blocked)}, each answered 503 after "
              f"{statistics.median(blocked):.0f} ms, the claim deadline)")


if __name__ == "__main__":
    main()
