#!/usr/bin/env python3
"""velmorad's HTTP side under wrk (Debian's wrk), beside a constant answer from the same server.

    bench/run_http_bench.py BUILD_DIR [--seconds N]

The daemon runs on a throw-away port tree (velmorad-fakeport --bare, two ports), so a PUT is a real
lock, read, write and read-back of the port file, with none of the test harness's logging. The floor is GET /api/v1/health, a constant answer
from the same server and connection handling. Peak RSS is compared with the MQTT-only daemon.
"""
import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

from daemonbench import free_port, peak_rss_kib, port_tree, wait_listening


def wrk(url, seconds, script=None):
    args = ["wrk", "-t1", "-c8", f"-d{seconds}s", "--latency", url]
    if script:
        args[1:1] = ["-s", script]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    p = {q: float(v) * unit[u] for q, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)$", out, re.M)}
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), p.get("50"), p.get("99")


def line(name, value, goal, met):
    print(f"  {name:<46} {value:<44} goal {goal:<9} {'' if met is None else 'met' if met else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    fakeport = next(p for p in (os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport"),
                                os.path.join(args.build_dir, "bench/velmorad-fakeport")) if os.path.exists(p))
    # The port file stands in for /dev/port: in memory, as a device has no file system under it.
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-http-bench-")
    broker_port, http_port = free_port(), free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(broker_port)
    common = f'node_id = "bench"\n[mqtt]\nhost = "127.0.0.1"\nport = {broker_port}\n' \
             '[port.lpt1]\nport = "lpt1"\n[port.lpt2]\nport = "lpt2"\n'
    with open(os.path.join(work, "http.toml"), "w") as f:
        f.write(common + f'[http]\nlisten = "127.0.0.1:{http_port}"\n')
    with open(os.path.join(work, "mqtt.toml"), "w") as f:
        f.write(common + "[http]\nenabled = false\n")
    with open(os.path.join(work, "put.lua"), "w") as f:
        f.write('wrk.method = "PUT"\nwrk.body = \'{"on":true}\'\nwrk.headers["Content-Type"] = "application/json"\n')
    daemons = []
    try:
        daemon = subprocess.Popen([fakeport, "--bare", port_tree(work, "http"), "--config", os.path.join(work, "http.toml")],
                                  stderr=subprocess.DEVNULL)
        mqtt_only = subprocess.Popen([fakeport, "--bare", port_tree(work, "mqtt"), "--config", os.path.join(work, "mqtt.toml")],
                                     stderr=subprocess.DEVNULL)
        daemons = [daemon, mqtt_only]
        wait_listening(http_port)
        base = f"http://127.0.0.1:{http_port}"
        wrk(f"{base}/api/v1/health", 1)  # warm up
        floor = wrk(f"{base}/api/v1/health", args.seconds)
        get = wrk(f"{base}/api/v1/ports/lpt1", args.seconds)
        put = wrk(f"{base}/api/v1/ports/lpt1/relays/1", args.seconds, os.path.join(work, "put.lua"))
        rss_http, rss_mqtt = peak_rss_kib(daemon.pid), peak_rss_kib(mqtt_only.pid)
    finally:
        for d in daemons:
            d.terminate()
            d.wait()
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"velmorad's HTTP API under wrk (1 thread, 8 connections, {args.seconds} s each; loopback)")
    fmt = lambda r: f"{r[0]:.0f} req/s, median {r[1]:.2f} ms, p99 {r[2]:.2f} ms"
    line("GET /api/v1/health (the floor)", fmt(floor), "", None)
    line("GET /api/v1/ports/lpt1", fmt(get) + f" = {get[0] / floor[0]:.2f}x", ">= 0.8x", get[0] / floor[0] >= 0.8)
    line("PUT /api/v1/ports/lpt1/relays/1", fmt(put) + f" = {put[0] / floor[0]:.2f}x", ">= 0.5x", put[0] / floor[0] >= 0.5)
    line("peak RSS: with HTTP (after the load) / MQTT only",
         f"{rss_http / 1024:.1f} / {rss_mqtt / 1024:.1f} MiB = {rss_http / rss_mqtt:.2f}", "", None)


if __name__ == "__main__":
    main()
