#!/usr/bin/env python3
"""Velmora's benchmarks, side by side with a bare Qt window, in one run.

    bench/run_bench.py BUILD_DIR [--runs N] [--instructions]

Start-up (process start to main window shown, and to its first paint) and peak memory are
measured on interleaved runs of velmora's own start-up path and of a bare Qt 6 program that shows
one empty 329 x 51 window, and given as ratios of medians, so that a noisy machine slows both
alike. With --instructions, the instructions each start-up executes (callgrind; the same count on
every run, however busy the machine) are compared too. Everything runs offscreen.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time


def run_once(exe):
    """Starts exe, returns (ms from start to window shown, to first paint, max RSS in KiB)."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    start = time.monotonic_ns()
    proc = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = proc.stdout.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    shown, painted = re.search(r"shown (\d+)", out), re.search(r"painted (\d+)", out)
    if proc.returncode != 0 or not shown or not painted:
        sys.exit(f"{exe} failed (status {proc.returncode}): {out!r}")
    return (int(shown.group(1)) - start) / 1e6, (int(painted.group(1)) - start) / 1e6, usage.ru_maxrss


def instructions(exe):
    """Instructions executed from process start to exit (after the first paint), by callgrind."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", exe],
                         capture_output=True, text=True, env=env)
    found = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not found:
        sys.exit(f"callgrind on {exe} failed: {run.stderr[-500:]}")
    return int(found.group(1))


def line(name, value, goal, met):
    print(f"  {name:<44} {value:<28} goal {goal:<12} {'met' if met else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    bench = os.path.join(args.build_dir, "bench")
    ours, bare = os.path.join(bench, "velmora-startup-probe"), os.path.join(bench, "bare-qt-window")
    labelled = os.path.join(bench, "bare-qt-window-label")

    programs = [ours, bare, labelled]
    for exe in programs:
        run_once(exe)  # warm the page cache
    samples = {exe: [] for exe in programs}
    for i in range(args.runs):
        for exe in programs[i % 3:] + programs[:i % 3]:
            samples[exe].append(run_once(exe))
    start = {exe: statistics.median(s[0] for s in samples[exe]) for exe in programs}
    painted = {exe: statistics.median(s[1] for s in samples[exe]) for exe in programs}
    rss = {exe: statistics.median(s[2] for s in samples[exe]) for exe in programs}
    start_ours, start_bare, rss_ours, rss_bare = start[ours], start[bare], rss[ours], rss[bare]

    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    clicks = subprocess.run([os.path.join(bench, "velmora-bench-click")], capture_output=True, text=True, env=env, check=True).stdout
    layer = subprocess.run([os.path.join(bench, "velmora-bench-portlayer")], capture_output=True, text=True, check=True).stdout
    boards = subprocess.run([os.path.join(bench, "velmora-bench-boards")], capture_output=True, text=True, env=env, check=True).stdout
    figures = {m.group(1): {k: float(v) for k, v in re.findall(r"(\w+)=(-?[\d.]+)", m.group(2))}
               for m in re.finditer(r"^(\w+) (.*)$", clicks + layer + boards, re.M)}

    print(f"Velmora benchmarks ({args.runs} interleaved runs each for start-up and memory; offscreen)")
    ratio = start_ours / start_bare
    line("start-up to window shown, velmora / bare Qt", f"{start_ours:.1f} / {start_bare:.1f} ms = {ratio:.2f}", "<= 1.25", ratio <= 1.25)
    ratio = rss_ours / rss_bare
    line("peak memory (max RSS), velmora / bare Qt", f"{rss_ours / 1024:.1f} / {rss_bare / 1024:.1f} MiB = {ratio:.2f}", "<= 1.15", ratio <= 1.15)
    print(f"  (beside a bare window with one label, i.e. once text is drawn at all: start-up"
          f" {start_ours / start[labelled]:.2f}, memory {rss_ours / rss[labelled]:.2f};"
          f" {start[labelled]:.1f} ms, {rss[labelled] / 1024:.1f} MiB)")
    print(f"  to the first paint: velmora {painted[ours]:.1f} ms, bare {painted[bare]:.1f} ms"
          f" ({painted[ours] / painted[bare]:.2f}), with one label {painted[labelled]:.1f} ms"
          f" ({painted[ours] / painted[labelled]:.2f})")
    if args.instructions:
        count = {exe: instructions(exe) for exe in programs}
        print(f"  instructions to the first paint: velmora {count[ours] / 1e6:.1f} M, bare {count[bare] / 1e6:.1f} M"
              f" ({count[ours] / count[bare]:.2f}), with one label {count[labelled] / 1e6:.1f} M"
              f" ({count[ours] / count[labelled]:.2f})")
    c, g = figures["click_to_byte"], figures["all_on_updated"]
    line("click to byte, median (p99)", f"{c['median_ns'] / 1e3:.1f} us ({c['p99_ns'] / 1e3:.1f} us)", "<= 50 us", c["median_ns"] <= 50e3)
    line("All ON to byte + 8 captions and fills, median (p99)", f"{g['median_ns'] / 1e3:.1f} us ({g['p99_ns'] / 1e3:.1f} us)", "<= 200 us", g["median_ns"] <= 200e3)
    p, n = figures["port_layer"], figures["port_layer_calls"]
    writes = n["writes"]
    print(f"  port layer per write: {p['per_write_ns'] / 1e3:.2f} us, of which the claim timer's two system calls"
          f" {p['timer_syscalls_ns'] / 1e3:.2f} us, the lock's two {p['lock_syscalls_ns'] / 1e3:.2f} us"
          f" and our own code {p['own_ns'] / 1e3:.2f} us (ioctls answered in user space)")
    line("lock's system calls / claim timer's", f"{p['lock_syscalls_ns'] / 1e3:.2f} / {p['timer_syscalls_ns'] / 1e3:.2f} us",
         "lock <= timer", p["lock_syscalls_ns"] <= p["timer_syscalls_ns"])
    per = {k: n[k] / writes for k in ("locks", "claims", "data_writes", "releases", "unlocks", "timer_sets")}
    ok = per == {"locks": 1, "claims": 1, "data_writes": 1, "releases": 1, "unlocks": 1, "timer_sets": 2} \
        and n["opens"] == 3 and n["pwrites"] == 0
    print(f"  port layer calls over {int(writes)} writes: {int(n['opens'])} opens (the device; the lock file looked"
          f" for, then made),"
          f" per byte {per['locks']:g} lock, {per['claims']:g} claim, {per['data_writes']:g} data write,"
          f" {per['releases']:g} release, {per['unlocks']:g} unlock, {per['timer_sets']:g} timer sets; no rescans"
          f"{'' if ok else '  UNEXPECTED'}")
    us = lambda f: f"{f['median_ns'] / 1e3:.1f} us ({f['p99_ns'] / 1e3:.1f} us)"
    hc, pc = figures["hid_click_to_command"], figures["parallel_click_to_byte"]
    hr, pr = figures["hid_command_round_trip"], figures["parallel_command_round_trip"]
    print("  both on fake devices answered in user space (lock, time limit and the board's requests as system calls):")
    print(f"  click to command, HID board / click to byte, parallel port, median (p99)   {us(hc)} / {us(pc)}")
    print(f"  command round trip (a toggle), HID board / parallel port, median (p99)     {us(hr)} / {us(pr)}")
    h = figures["hid_calls"]
    print(f"  per HID command: {h['gets']:g} GET and {h['sets']:g} SET feature reports, {h['flocks']:g} flocks,"
          f" {h['timer_sets']:g} timer sets")
    fr, fc = figures["ftdi_command_round_trip"], figures["ftdi_calls"]
    print(f"  command round trip (a toggle), FTDI board on a fake chip / parallel port, median (p99)  {us(fr)} / {us(pr)}")
    print(f"  per FTDI command: {fc['per_command']:g} calls of our libftdi1 seam (find, open, read pins, set mode,"
          f" write, read pins, close)")


if __name__ == "__main__":
    main()
