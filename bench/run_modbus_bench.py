#!/usr/bin/python3
"""A Modbus TCP board's command round trip (velmoractl's toggle: read the coils, write the one that
changes, read them back) against pymodbus on loopback, beside the same three requests with
libmodbus alone and beside the parallel port's (a fake ppdev in user space).

    bench/run_modbus_bench.py BUILD_DIR [--rounds N]

Runs with Debian's Python, whose python3-pymodbus plays the board; pymodbus answers each request
in Python, so most of the round trip is the board's, as on a real one (whose answer takes a few
milliseconds over RS-485 or an Ethernet board's microcontroller). Checked afterwards: every toggle
reached the board (each coil toggled an even number of times is back at 0).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "modbus"))
from modbuspeer import Peer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=2000)
    args = parser.parse_args()
    rounds = args.rounds - args.rounds % 8  # with the floor's, each coil toggled an even number of times
    peer = Peer(units=(1,), coils=8)
    try:
        with tempfile.TemporaryDirectory() as locks:
            out = subprocess.run([os.path.join(args.build_dir, "bench", "velmora-bench-modbus"),
                                  f"modbus-tcp:127.0.0.1:{peer.port}:1", str(rounds), locks],
                                 capture_output=True, text=True, check=True).stdout
        coils = peer.coils()
    finally:
        peer.close()
    figures = {m[1]: (int(m[2]) / 1e3, int(m[3]) / 1e3) for m in
               re.finditer(r"^(\w+) median_ns=(\d+) p99_ns=(\d+)", out, re.M)}
    ours, floor, parallel = (figures[k] for k in ("modbus_command_round_trip", "modbus_floor_round_trip",
                                                  "parallel_command_round_trip"))
    print(f"  command round trip (a toggle), median (p99), {rounds} rounds:")
    print(f"    Modbus TCP board on pymodbus        {ours[0]:8.1f} us ({ours[1]:.1f} us)")
    print(f"    the same 3 requests, libmodbus alone {floor[0]:7.1f} us ({floor[1]:.1f} us)   ours / floor = "
          f"{ours[0] / floor[0]:.2f}")
    print(f"    parallel port (fake ppdev)          {parallel[0]:8.1f} us ({parallel[1]:.1f} us)")
    print(f"  every toggle reached the board: {'yes' if coils == 0 else f'NO (coils {coils:#04x})'}")
    return 0 if coils == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
