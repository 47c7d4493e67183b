#!/usr/bin/env python3
"""velmorad through a real Mosquitto broker on loopback, beside a do-nothing relay (the floor).

    bench/run_mqtt_bench.py BUILD_DIR [--rounds N]

The floor (velmora-bench-mqtt-floor) answers each command by republishing it: the same broker,
QoS and hops, no port work. velmorad runs on a throw-away port tree (velmorad-fakeport, with two
ports) whose port file stands in for /dev/port, so each command is a real lock, read and write.
Rounds alternate floor and daemon; each figure is the median over rounds.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from daemonbench import free_port, peak_rss_kib, port_tree, wait_listening


BASE = "velmora/bench"








def figures(out):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}


def line(name, value, goal, met):
    print(f"  {name:<52} {value:<34} goal {goal:<10} {'met' if met else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--commands", type=int, default=2000)
    parser.add_argument("--flood", type=int, default=10000)
    args = parser.parse_args()
    bench = os.path.join(args.build_dir, "bench")
    client = os.path.join(bench, "velmora-bench-mqtt")
    floor = os.path.join(bench, "velmora-bench-mqtt-floor")
    fakeport = next(p for p in (os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport"),
                                os.path.join(bench, "velmorad-fakeport")) if os.path.exists(p))

    # The port file stands in for /dev/port: in memory, as a device has no file system under it.
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-mqtt-bench-")
    port = free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        # Nothing may be dropped by the broker itself: no queue or in-flight limits.
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 0\nset_tcp_nodelay true\n")
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port)
    with open(os.path.join(work, "velmorad.toml"), "w") as f:
        f.write(f'node_id = "bench"\n[mqtt]\nhost = "127.0.0.1"\nport = {port}\n'
                '[http]\nenabled = false\n[port.lpt1]\nport = "lpt1"\n[port.lpt2]\nport = "lpt2"\n')

    results = {"floor": [], "daemon": []}
    try:
        for _ in range(args.rounds):
            for who in ("floor", "daemon"):
                shutil.rmtree(os.path.join(work, "root"), ignore_errors=True)
                root = port_tree(work, "root")
                if who == "floor":
                    proc = subprocess.Popen([floor, "127.0.0.1", str(port), BASE])
                else:
                    proc = subprocess.Popen([fakeport, root, "--config", os.path.join(work, "velmorad.toml")],
                                            stderr=subprocess.DEVNULL)
                time.sleep(1.0)
                run = lambda *a: subprocess.run([client, "127.0.0.1", str(port), BASE, *a], capture_output=True,
                                                text=True, check=True, timeout=300).stdout
                rtt = figures(run("rtt", str(args.commands)))
                writes_before = len(open(os.path.join(root, "writes.log")).read().splitlines()) \
                    if os.path.exists(os.path.join(root, "writes.log")) else 0
                flood = figures(run("flood", str(args.flood)))
                time.sleep(0.3)
                entry = dict(rtt_median=rtt["median_ns"], rtt_p99=rtt["p99_ns"], rate=flood["per_second"],
                             received=flood["received"], rss=peak_rss_kib(proc.pid))
                if who == "daemon":
                    with open(os.path.join(root, "writes.log")) as f:
                        entry["flood_writes"] = len(f.read().splitlines()) - writes_before
                    with open(os.path.join(root, "port"), "rb") as f:
                        f.seek(888)
                        entry["final"] = f.read(1)[0]
                proc.terminate()
                proc.wait(10)
                results[who].append(entry)
    finally:
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)

    med = {who: {k: statistics.median(e[k] for e in rs) for k in rs[0]} for who, rs in results.items()}
    f, d = med["floor"], med["daemon"]
    print(f"velmorad through Mosquitto on loopback, beside a do-nothing relay ({args.rounds} rounds, medians)")
    ratio = d["rtt_median"] / f["rtt_median"]
    line("command -> state round trip, median: daemon / floor",
         f"{d['rtt_median'] / 1e3:.0f} / {f['rtt_median'] / 1e3:.0f} us = {ratio:.2f}", "<= 1.2", ratio <= 1.2)
    ratio99 = d["rtt_p99"] / f["rtt_p99"]
    line("  p99: daemon / floor", f"{d['rtt_p99'] / 1e3:.0f} / {f['rtt_p99'] / 1e3:.0f} us = {ratio99:.2f}", "<= 1.2",
         ratio99 <= 1.2)
    lost = min(e["received"] for e in results["daemon"]) < args.flood
    # Toggles go to channels 1..8 in turn, after the round trips left every channel off.
    toggles = [args.flood // 8 + (n < args.flood % 8) for n in range(8)]
    final = sum(1 << n for n in range(8) if toggles[n] % 2)
    exact = all(e["flood_writes"] == args.flood and e["final"] == final for e in results["daemon"])
    line(f"{args.flood} commands at once: none lost, one write each",
         f"{'none lost' if not lost else 'LOST'}, {'exact' if exact else 'WRONG'}", "all", not lost and exact)
    rate = d["rate"] / f["rate"]
    line("  commands per second: daemon / floor", f"{d['rate']:.0f} / {f['rate']:.0f} = {rate:.2f}", ">= 0.8",
         rate >= 0.8)
    rss = d["rss"] / f["rss"]
    line("peak RSS with two ports: daemon / floor", f"{d['rss'] / 1024:.1f} / {f['rss'] / 1024:.1f} MiB = {rss:.2f}",
         "<= 1.5", rss <= 1.5)


if __name__ == "__main__":
    main()
