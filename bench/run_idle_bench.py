#!/usr/bin/env python3
"""What an idle velmorad costs: one daemon with no input lines and one whose port has all five
(read every input_poll_ms, 10 ms by default), each connected to a Mosquitto broker on loopback
and serving HTTP, on port trees of their own in memory (velmorad-fakeport --bare).

    bench/run_idle_bench.py BUILD_DIR [--seconds N] [--poll-ms N] [--strace-seconds N]

Reported per daemon over N idle seconds: CPU, the event loop's wake-ups per second (the main
thread's context switches: every timer, socket or result that wakes it), and every thread's
wake-ups per second (the port's own thread wakes for each poll's read). The goal for a daemon
without inputs: at most one wake-up per poll_ms, plus the MQTT keep-alive, over all its threads.

Then what one wake-up costs: the CPU time all threads ran (the scheduler's count, in ns) over
the wake-ups, beside the floor: velmora-bench-wake-floor, run over the same seconds, sleeps and
wakes as the port's thread does and makes a poll's system calls, nothing else. What is left is
ours: the event loop, the poll's own code, allocations, formatting. The goal: at most 100 us of
CPU per wake-up. strace -c, over another stretch of idling, names the system calls a wake-up
makes.
"""
import argparse
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

from daemonbench import cpu_seconds, free_port, port_tree, run_ns, wait_listening


def switches(tid_status):
    with open(tid_status) as f:
        fields = dict(line.split(":", 1) for line in f if "ctxt_switches" in line)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def wakeups(pid):
    """(the main thread's context switches, all threads')"""
    main = switches(f"/proc/{pid}/task/{pid}/status")
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            total += switches(status)
        except FileNotFoundError:
            pass
    return main, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--poll-ms", type=int, default=1000)
    parser.add_argument("--strace-seconds", type=float, default=20, help="0: no strace")
    args = parser.parse_args()
    fakeport = os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-idle-bench-")
    broker_port = free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemons = {}
    results = {}
    syscalls = {}
    floor_ns = None
    try:
        wait_listening(broker_port)
        for name, extra in (("without inputs", ""), ("with five inputs", "inputs = true\n")):
            http_port = free_port()
            config = os.path.join(work, f"{len(daemons)}.toml")
            with open(config, "w") as f:
                f.write(f'node_id = "idle{len(daemons)}"\npoll_ms = {args.poll_ms}\n'
                        f'[mqtt]\nhost = "127.0.0.1"\nport = {broker_port}\n'
                        f'[http]\nlisten = "127.0.0.1:{http_port}"\n[port.lpt1]\nport = "lpt1"\n{extra}')
            run = os.path.join(work, f"run{len(daemons)}")
            os.makedirs(run)
            daemons[name] = subprocess.Popen([fakeport, "--bare", port_tree(work, str(len(daemons))), "--config", config],
                                             stderr=subprocess.DEVNULL, env={**os.environ, "RUNTIME_DIRECTORY": run})
            wait_listening(http_port)
        floor_binary = os.path.join(args.build_dir, "bench/velmora-bench-wake-floor")
        floor = None
        if os.path.exists(floor_binary):
            floor_root = port_tree(work, "floor")
            floor = subprocess.Popen([floor_binary, os.path.join(floor_root, "port"),
                                      os.path.join(floor_root, "velmora-0x378.lock"), str(args.poll_ms)])
        time.sleep(2)  # connected, discovery sent: idle from here
        # All over the same seconds, so that the machine's load weighs on all alike.
        if floor:
            floor_before = (run_ns(floor.pid), wakeups(floor.pid)[1])
        before = {name: (cpu_seconds(d.pid), run_ns(d.pid), wakeups(d.pid)) for name, d in daemons.items()}
        time.sleep(args.seconds)
        for name, daemon in daemons.items():
            cpu, ns, (main_before, all_before) = before[name]
            main_now, all_now = wakeups(daemon.pid)
            woken = max(all_now - all_before, 1)
            results[name] = ((cpu_seconds(daemon.pid) - cpu) / args.seconds * 100,
                             (main_now - main_before) / args.seconds, (all_now - all_before) / args.seconds,
                             (run_ns(daemon.pid) - ns) / woken / 1000)
        if floor:
            floor_ns = (run_ns(floor.pid) - floor_before[0]) / max(wakeups(floor.pid)[1] - floor_before[1], 1) / 1000
            floor.terminate()
            floor.wait()
        if args.strace_seconds > 0 and shutil.which("strace"):
            syscalls = strace_counts(daemons["without inputs"].pid, args.strace_seconds, work)
    finally:
        for daemon in daemons.values():
            daemon.terminate()
            daemon.wait()
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)

    goal = 1000 / args.poll_ms + 0.2  # a poll, and the MQTT client's look at its keep-alive every 5 s
    print(f"velmorad idle over {args.seconds:g} s: one port, poll_ms = {args.poll_ms}, MQTT and HTTP on")
    for name, (cpu, loop, threads, per_wake) in results.items():
        print(f"  {name:<18} CPU {cpu:6.3f} %   loop wake-ups {loop:6.1f}/s   all threads {threads:6.1f}/s   "
              f"CPU per wake-up {per_wake:6.1f} us")
    _, _, threads, per_wake = results["without inputs"]
    print(f"  without inputs, every thread: {threads:.1f} wake-ups/s, goal <= {goal:.1f}/s "
          f"({'met' if threads <= goal + 0.05 else 'MISSED'})")
    print(f"  without inputs, CPU per wake-up {per_wake:.1f} us, goal <= 100 us ({'met' if per_wake <= 100 else 'MISSED'})")
    if floor_ns is not None:
        print(f"  a poll's system calls alone (velmora-bench-wake-floor): {floor_ns:.1f} us per wake-up; "
              f"the daemon's own share {per_wake - floor_ns:.1f} us")
    if syscalls:
        wakes = threads * args.strace_seconds
        calls = sum(n for n, _ in syscalls.values())
        print(f"  system calls per wake-up (strace -c over {args.strace_seconds:g} s): {calls / wakes:.1f}: "
              + ", ".join(f"{name} {n / wakes:.1f}" for name, (n, _) in
                          sorted(syscalls.items(), key=lambda item: -item[1][0])))


def strace_counts(pid, seconds, work):
    """{syscall: (calls, seconds)} of every thread of pid over `seconds`, as strace -c counts them."""
    out = os.path.join(work, "strace.txt")
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = (int(fields[3]), float(fields[1]))
    return counts


if __name__ == "__main__":
    main()
