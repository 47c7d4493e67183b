#!/usr/bin/env python3
"""What polling the input lines costs: velmorad with inputs on (read every 10 ms, the default)
beside the same daemon with none, each on a port tree of its own in memory (velmorad-fakeport
--bare, HTTP only).

    bench/run_inputs_bench.py BUILD_DIR [--seconds N] [--requests N]

Reported: idle CPU over N seconds, and the latency of PUT /api/v1/ports/lpt1/relays/1 (one at a
time on a keep-alive connection) while the inputs are polled.
"""
import argparse
import http.client
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from daemonbench import cpu_seconds, free_port, port_tree, wait_listening


def puts(port, count, name="lpt1"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    for i in range(count):
        sent = time.perf_counter()
        connection.request("PUT", f"/api/v1/ports/{name}/relays/1", '{"on":%s}' % ("true" if i % 2 else "false"),
                           {"Content-Type": "application/json"})
        connection.getresponse().read()
        times.append((time.perf_counter() - sent) * 1e3)
    connection.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--requests", type=int, default=3000)
    args = parser.parse_args()
    fakeport = os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-inputs-bench-")
    results = {}
    try:
        daemons = {}
        for name, extra in (("without inputs", ""), ("inputs every 10 ms", "inputs = true\n")):
            http_port = free_port()
            config = os.path.join(work, f"{len(daemons)}.toml")
            with open(config, "w") as f:
                f.write(f'node_id = "bench"\n[mqtt]\nenabled = false\n[http]\nlisten = "127.0.0.1:{http_port}"\n'
                        f'[port.lpt1]\nport = "lpt1"\n{extra}')
            daemons[name] = (subprocess.Popen([fakeport, "--bare", port_tree(work, str(len(daemons))), "--config", config],
                                              stderr=subprocess.DEVNULL), http_port)
        for name, (daemon, http_port) in daemons.items():
            wait_listening(http_port)
        time.sleep(1)
        # Both idle over the same seconds, so that the machine's load weighs on both alike.
        before = {name: cpu_seconds(d.pid) for name, (d, _) in daemons.items()}
        time.sleep(args.seconds)
        for name, (daemon, http_port) in daemons.items():
            idle = (cpu_seconds(daemon.pid) - before[name]) / args.seconds * 100
            puts(http_port, 200)  # warm up
            results[name] = (idle, *puts(http_port, args.requests))
    finally:
        for daemon, _ in daemons.values():
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"velmorad, one port: idle CPU over {args.seconds:g} s, and {args.requests} PUTs in sequence")
    for name, (idle, median, p99) in results.items():
        print(f"  {name:<20} idle CPU {idle:6.3f} %   PUT median {median:.3f} ms, p99 {p99:.3f} ms")


if __name__ == "__main__":
    main()
