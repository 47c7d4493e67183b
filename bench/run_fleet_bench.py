#!/usr/bin/python3
"""A fleet of velmorad daemons on one Mosquitto broker on loopback.

    bench/run_fleet_bench.py BUILD_DIR N [--commands K]

Each daemon runs on a port tree of its own (velmorad-fakeport --bare: its own port file and lock
directory), MQTT only, one port, its own node_id. A client that subscribes as Home Assistant does
(every discovery config, every daemon's topics) stands in for Home Assistant. Reported:
  - the messages the broker sends for one Home Assistant birth message ($SYS), per node, and the
    seconds until the broker is quiet again;
  - after a broker restart, the seconds until every daemon is online again, and how the
    reconnections spread;
  - the command round trip (set -> state) on a sample of nodes: the median, and the worst node's p99;
  - idle CPU and RSS per daemon.
Uses Debian's python3-paho-mqtt. Run it with /usr/bin/python3.
"""
import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemonbench import cpu_seconds, free_port, port_tree, run_ns, wait_listening  # noqa: E402


def switches(pid):
    """Context switches of all of a process's threads: each one a wake-up of an idle daemon."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(line.split(":")[1]) for line in f if "ctxt_switches" in line)
        except FileNotFoundError:
            pass
    return total


class Broker:
    def __init__(self, work):
        self.port = free_port()
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\nsys_interval 1\n"
                    "max_connections -1\nset_tcp_nodelay true\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Watcher:
    """Subscribes as Home Assistant does and keeps when each message came."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.messages = []  # (time, topic, payload)
        self.sys = {}
        self.client = mqtt.Client(client_id=f"ha-{random.randrange(1 << 30)}", clean_session=True)
        self.client.on_message = self.on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(
            [("homeassistant/#", 0), ("velmora/#", 0), ("$SYS/broker/messages/sent", 0),
             ("$SYS/broker/clients/connected", 0)])
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        now = time.monotonic()
        payload = message.payload.decode(errors="replace")
        with self.lock:
            if message.topic.startswith("$SYS/"):
                self.sys[message.topic] = (now, payload)
            else:
                self.messages.append((now, message.topic, payload))

    def sys_value(self, name):
        with self.lock:
            entry = self.sys.get(f"$SYS/broker/{name}")
        return (entry[0], int(entry[1])) if entry else (0, 0)

    def since(self, mark):
        with self.lock:
            return [m for m in self.messages if m[0] >= mark]

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def wait_for(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def next_sys(watcher, name, after):
    """The $SYS counter as published after `after` (the broker publishes it every second)."""
    wait_for(lambda: watcher.sys_value(name)[0] > after, 5, name)
    return watcher.sys_value(name)[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("n", type=int)
    parser.add_argument("--sample", type=int, default=20, help="nodes whose round trip is measured")
    parser.add_argument("--commands", type=int, default=100, help="commands to each of them")
    args = parser.parse_args()
    fakeport = os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-fleet-")
    broker = Broker(work)
    broker.start()
    daemons = []
    watcher = None
    try:
        watcher = Watcher(broker.port)
        nodes = [f"n{i:04d}" for i in range(args.n)]
        for node in nodes:
            config = os.path.join(work, f"{node}.toml")
            with open(config, "w") as f:
                f.write(f'node_id = "{node}"\n[mqtt]\nhost = "127.0.0.1"\nport = {broker.port}\n'
                        '[http]\nenabled = false\n[port.lpt1]\nport = "lpt1"\n')
            daemons.append(subprocess.Popen([fakeport, "--bare", port_tree(work, node), "--config", config],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        def online():
            latest = {}
            for _, topic, payload in watcher.since(0):
                if topic.endswith("/status") and topic.count("/") == 2:
                    latest[topic] = payload
            return sum(1 for p in latest.values() if p == "online")
        wait_for(lambda: online() >= args.n, 120, "every daemon online")
        time.sleep(8)  # the fleet's discovery and first polls settle

        # One Home Assistant birth.
        mark = time.monotonic()
        before = next_sys(watcher, "messages/sent", mark)
        birth = time.monotonic()
        watcher.client.publish("homeassistant/status", "online")
        last = birth
        while True:
            time.sleep(1)
            answers = [m for m in watcher.since(birth) if m[1] != "homeassistant/status"]
            newest = max((m[0] for m in answers), default=birth)
            if newest <= last and time.monotonic() - newest > 2:
                break
            last = newest
        quiet = last - birth
        after = next_sys(watcher, "messages/sent", time.monotonic())
        # The broker's own $SYS messages to our client in between are counted too, a few a second.
        sent = after - before

        # Idle cost per daemon.
        pids = [d.pid for d in daemons]
        cpu_before = sum(cpu_seconds(p) for p in pids)
        ns_before, woken_before = sum(run_ns(p) for p in pids), sum(switches(p) for p in pids)
        time.sleep(10)
        idle_cpu = (sum(cpu_seconds(p) for p in pids) - cpu_before) / 10 / args.n * 100
        woken = sum(switches(p) for p in pids) - woken_before
        per_wake = (sum(run_ns(p) for p in pids) - ns_before) / max(woken, 1) / 1000
        wakes_per_s = woken / 10 / args.n
        rss = statistics.median(rss_kib(p) for p in pids) / 1024

        # Round trips across the fleet: velmora-bench-mqtt (C, libmosquitto) on a sample of nodes,
        # one command at a time, each timed to its state message.
        client = os.path.join(args.build_dir, "bench/velmora-bench-mqtt")
        medians, p99s = [], []
        for node in random.sample(nodes, min(len(nodes), args.sample)):
            out = subprocess.run([client, "127.0.0.1", str(broker.port), f"velmora/{node}", "rtt", str(args.commands)],
                                 capture_output=True, text=True, timeout=120, check=True).stdout
            figures = dict(part.split("=") for part in out.split()[1:])
            medians.append(int(figures["median_ns"]) / 1e6)
            p99s.append(int(figures["p99_ns"]) / 1e6)

        # A broker restart: how soon is every daemon back?
        broker.stop()
        restarted = time.monotonic()
        broker.start()
        watcher.stop()
        watcher = Watcher(broker.port)
        wait_for(lambda: online() >= args.n, 120, "every daemon online after the restart")
        back = sorted(m[0] - restarted for m in watcher.since(0)
                      if m[1].endswith("/status") and m[1].count("/") == 2 and m[2] == "online")[:args.n]
    finally:
        if watcher:
            watcher.stop()
        for d in daemons:
            d.send_signal(signal.SIGTERM)
        for d in daemons:
            try:
                d.wait(10)
            except subprocess.TimeoutExpired:
                d.kill()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)

    def met(ok):
        return "met" if ok else "MISSED"
    per_node = sent / args.n
    print(f"velmorad fleet: {args.n} daemons on one Mosquitto on loopback ({os.cpu_count()} cores)")
    print(f"  one Home Assistant birth: broker sent {sent} messages = {per_node:.1f} per node"
          f"          goal <= 25 per node  {met(per_node <= 25)}")
    print(f"    quiet again after {quiet:.1f} s                                         goal <= 10 s   {met(quiet <= 10)}")
    print(f"  broker restart: all online after {back[-1]:.1f} s (half after {back[len(back) // 2]:.1f} s, "
          f"first {back[0]:.1f} s)      goal <= 15 s   {met(back[-1] <= 15)}")
    spread = [sum(1 for b in back if lo <= b < lo + 1) for lo in range(int(back[-1]) + 1)]
    print(f"    reconnections per second: {spread}")
    p50, p99 = statistics.median(medians), max(p99s)
    print(f"  command round trip, {len(medians)} nodes x {args.commands}: median {p50:.2f} ms, worst node's p99 {p99:.2f} ms"
          f"   goal p99 <= 5 ms {met(p99 <= 5)}")
    print(f"  idle per daemon: CPU {idle_cpu:.3f} %, RSS {rss:.1f} MiB (median), {wakes_per_s:.2f} wake-ups/s, "
          f"CPU per wake-up {per_wake:.1f} us (goal <= 100 us: {met(per_wake <= 100)})")


if __name__ == "__main__":
    main()
