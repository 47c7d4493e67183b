#!/usr/bin/env python3
"""A velmoractl command through velmorad's local socket, beside the same command straight to the
board.

    bench/run_local_bench.py BUILD_DIR [--runs N]

The board is the simulated one (its file in memory, on /dev/shm), which velmoractl reaches both
ways: through the daemon (VELMORA_RUNTIME_DIR names the daemon's directory) and directly (it names
an empty one, so no daemon is found). Each run is a whole velmoractl process (start, the command,
exit), the two ways interleaved so that a busy machine weighs on both alike. The daemon serves the
local socket alone (no MQTT, no HTTP address), on velmorad-fakeport --bare.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from daemonbench import port_tree


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    fakeport = next(p for p in (os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport"),
                                os.path.join(args.build_dir, "bench/velmorad-fakeport")) if os.path.exists(p))
    ctl = os.path.join(args.build_dir, "cli", "velmoractl")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-local-bench-")
    run_dir, empty, xdg = (os.path.join(work, d) for d in ("run", "empty", "xdg"))
    for d in (run_dir, empty, xdg):
        os.makedirs(d)
    os.makedirs(os.path.join(xdg, "velmora"), mode=0o700)
    with open(os.path.join(work, "local.toml"), "w") as f:
        f.write('node_id = "bench"\n[mqtt]\nenabled = false\n[http]\nenabled = false\n[port.bench]\nport = "sim"\n')
    env = {**os.environ, "XDG_RUNTIME_DIR": xdg}
    daemon = subprocess.Popen([fakeport, "--bare", port_tree(work, "tree"), "--config", os.path.join(work, "local.toml")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env={**env, "RUNTIME_DIRECTORY": run_dir})
    try:
        for _ in range(200):
            if os.path.exists(os.path.join(run_dir, "velmorad.sock")):
                break
            time.sleep(0.05)
        else:
            raise SystemExit("velmorad made no local socket")
        ways = {"through velmorad": {**env, "VELMORA_RUNTIME_DIR": run_dir},
                "straight to the board": {**env, "VELMORA_RUNTIME_DIR": empty}}
        times = {(way, cmd): [] for way in ways for cmd in ("on", "get")}
        for i in range(args.runs):
            for way, way_env in ways.items():
                for cmd, argv in (("on", ["on" if i % 2 else "off", "3"]), ("get", ["get"])):
                    start = time.perf_counter()
                    subprocess.run([ctl, "--port", "sim", *argv], env=way_env, check=True, stdout=subprocess.DEVNULL)
                    times[(way, cmd)].append((time.perf_counter() - start) * 1e3)
        print(f"velmoractl --port sim, a whole process each, {args.runs} runs, interleaved:")
        for cmd, name in (("on", "on/off 3"), ("get", "get")):
            medians = {}
            for way in ways:
                t = sorted(times[(way, cmd)])
                medians[way] = statistics.median(t)
                print(f"  {name:<9} {way:<22} median {medians[way]:6.2f} ms   p99 {t[int(len(t) * 0.99) - 1]:6.2f} ms")
            print(f"  {name:<9} through / straight       {medians['through velmorad'] / medians['straight to the board']:.2f}")
    finally:
        daemon.terminate()
        daemon.wait(60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
