#!/usr/bin/env python3
"""A GPIO relay board beside the parallel port in velmorad: each on a fake device answered in user
space (velmorad-fakeport --bare: the port file, and fake uAPI v2 chips), HTTP only.

    bench/run_gpio_bench.py BUILD_DIR [--seconds N] [--requests N]

Reported: the latency of PUT /api/v1/ports/NAME/relays/1 (one at a time on a keep-alive connection;
the answer comes once the pin was written, so this is command to pin and the answer back), and
idle CPU over N seconds: the parallel port with its inputs read every 10 ms, and the GPIO board
with two input lines watched through their edges (nothing reads them while they rest).
"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

from daemonbench import free_port, port_tree, run_ns, wait_listening
from run_inputs_bench import puts

DAEMONS = (
    ("parallel port", "lpt1", '[port.lpt1]\nport = "lpt1"\n'),
    ("GPIO board", "relays", '[port.relays]\nport = "gpio:gpiochip0:17,27,22:active-low"\n'),
    ("parallel port, inputs", "lpt1", '[port.lpt1]\nport = "lpt1"\ninputs = true\n'),
    ("GPIO board, 2 inputs", "relays", '[port.relays]\nport = "gpio:gpiochip0:17,27,22:active-low"\n'
                                       'inputs = ["GPIO5", "GPIO6"]\n'),
)


def gpio_tree(root):
    os.makedirs(os.path.join(root, "gpio"))
    with open(os.path.join(root, "gpio", "gpiochip0.json"), "w") as f:
        json.dump({"label": "pinctrl-bcm2835", "lines": 54, "names": [f"GPIO{i}" for i in range(28)],
                   "levels": {"17": 1, "27": 1, "22": 1}}, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--requests", type=int, default=3000)
    args = parser.parse_args()
    fakeport = os.path.join(args.build_dir, "tests/daemon/velmorad-fakeport")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None, prefix="velmora-gpio-bench-")
    results = {}
    daemons = {}
    try:
        for name, port, table in DAEMONS:
            http_port = free_port()
            n = str(len(daemons))
            root = port_tree(work, n)
            gpio_tree(root)
            config = os.path.join(work, f"{n}.toml")
            with open(config, "w") as f:
                f.write(f'node_id = "bench"\n[mqtt]\nenabled = false\n[http]\nlisten = "127.0.0.1:{http_port}"\n{table}')
            env = {**os.environ, "RUNTIME_DIRECTORY": os.path.join(root, "run"), "STATE_DIRECTORY": os.path.join(root, "run")}
            daemons[name] = (subprocess.Popen([fakeport, "--bare", root, "--config", config], env=env,
                                              stderr=subprocess.DEVNULL), http_port, port)
        for daemon, http_port, _ in daemons.values():
            wait_listening(http_port)
        time.sleep(1)
        # All idle over the same seconds, so that the machine's load weighs on each alike.
        before = {name: run_ns(d.pid) for name, (d, _, _) in daemons.items()}
        time.sleep(args.seconds)
        for name, (daemon, http_port, port) in daemons.items():
            idle = (run_ns(daemon.pid) - before[name]) / 1e9 / args.seconds * 100
            puts(http_port, 200, port)  # warm up
            results[name] = (idle, *puts(http_port, args.requests, port))
    finally:
        for daemon, _, _ in daemons.values():
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"velmorad, one port on a fake device: idle CPU over {args.seconds:g} s, and {args.requests} PUTs in sequence")
    for name, (idle, median, p99) in results.items():
        print(f"  {name:<22} idle CPU {idle:6.4f} %   PUT (command to pin) median {median:.3f} ms, p99 {p99:.3f} ms")


if __name__ == "__main__":
    main()
