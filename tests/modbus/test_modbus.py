#!/usr/bin/python3
"""velmoractl on Modbus relay boards that pymodbus plays: on loopback TCP and as RTU on a pty pair.
Every check reads the coils from pymodbus's datastore, never from our programs.
Usage: test_modbus.py VELMORACTL"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modbuspeer import Peer, PtyPair, free_port  # noqa: E402

VELMORACTL = sys.argv[1]
failures = []
# No daemon of this machine is asked: velmoractl goes to the board itself.
NO_DAEMON = tempfile.mkdtemp(prefix="velmora-no-daemon-")
ENV = {**os.environ, "VELMORA_RUNTIME_DIR": NO_DAEMON}


def run(port, *args, channels=None):
    command = [VELMORACTL, "--port", port] + (["--channels", str(channels)] if channels else []) + list(args)
    return subprocess.run(command, capture_output=True, text=True, timeout=60, env=ENV)


def check(what, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + what + ("" if condition else f": {detail}"), flush=True)
    if not condition:
        failures.append(what)


def commands(peer, port, label):
    """Each command changes the datastore's coils as it says, with the requests it should use."""
    peer.set_coils(0)
    peer.functions()
    steps = [
        (("on", "3"), 0x04, [1, 5, 1]),
        (("on", "1", "2"), 0x07, [1, 15, 1]),
        (("off", "3"), 0x03, [1, 5, 1]),
        (("set", "0xa5"), 0xA5, [15]),
        (("toggle", "1"), 0xA4, [1, 5, 1]),
        (("toggle", "1", "8"), 0x25, [1, 15, 1]),
        (("on", "1"), 0x25, [1, 1]),  # already on: read, nothing written, read back
        (("all-off",), 0x00, None),
        (("all-on",), 0xFF, None),
        (("pulse", "2", "100"), 0xFD, None),
    ]
    for args, expected, functions in steps:
        result = run(port, *args)
        got = peer.coils()
        seen = peer.functions()
        check(f"{label}: {' '.join(args)} leaves the board's coils at {expected:#04x}",
              result.returncode == 0 and got == expected, f"exit {result.returncode} {result.stderr!r}, coils {got:#04x}")
        if functions is not None:
            check(f"{label}: {' '.join(args)} asks with functions {functions}", seen == functions, f"{seen}")
    # A pulse on a channel that is off: on, then off, each one coil (0x05).
    peer.set_coils(0)
    peer.functions()
    result = run(port, "pulse", "2", "100")
    seen = peer.log[:]
    writes = [entry for entry in seen if entry[1] == 5]
    check(f"{label}: pulse 2 writes coil 1 on, then off, with 0x05",
          result.returncode == 0 and [(w[2], w[3]) for w in writes] == [(1, [1]), (1, [0])] and peer.coils() == 0,
          f"{result.stderr!r} {seen}")
    # A change made behind our programs' back is what get shows, and what the next command keeps.
    peer.set_coils(0x81)
    result = run(port, "get")
    check(f"{label}: get shows a change made on the board", result.stdout.split()[:1] == ["0x81"], result.stdout)
    result = run(port, "on", "2")
    check(f"{label}: on 2 keeps what the board held", peer.coils() == 0x83, f"{peer.coils():#04x} {result.stderr!r}")


def concurrent_toggles(peer, names, label, rounds=7):
    """Many programs at once on one bus (units of one line, or ports of one board): none is lost."""
    start = {name: read() for name, read in names.items()}
    processes = [subprocess.Popen([VELMORACTL, "--port", name, "--channels", "4", "toggle", "1"],
                                  stderr=subprocess.PIPE, text=True, env=ENV)
                 for _ in range(rounds) for name in names]
    results = [(p.wait(60), p.stderr.read()) for p in processes]
    check(f"{label}: {len(processes)} programs at once all succeed", all(code == 0 for code, _ in results), f"{results}")
    for name, read in names.items():
        check(f"{label}: {name} toggled {rounds} times", read() == start[name] ^ 1, f"{start[name]:#x} -> {read():#x}")


def tcp_suite():
    peer = Peer(units=(1,), coils=16)
    port = f"modbus-tcp:127.0.0.1:{peer.port}:1"
    try:
        commands(peer, port, "tcp")
        # Channels 1..4 at coil 8 on: the coils of the first eight stay as they are.
        peer.set_coils(0x0F, count=16)
        result = run(f"modbus-tcp:127.0.0.1:{peer.port}:1:8", "set", "0x05", channels=4)
        check("tcp: FIRST 8, 4 channels: set 0x05 writes coils 8..11 alone",
              result.returncode == 0 and peer.coils(count=16) == 0x050F, f"{peer.coils(count=16):#06x} {result.stderr!r}")
        result = run(f"modbus-tcp:127.0.0.1:{peer.port}:1:8", "on", "5", channels=4)
        check("tcp: FIRST 8, 4 channels: channel 5 is bad usage", result.returncode == 2, result.stderr)
        # A 16-relay board as two ports, FIRST 0 and 8, switched at once by many programs.
        peer.set_coils(0, count=16)
        concurrent_toggles(peer, {port: lambda: peer.coils(first=0, count=1),
                                  f"modbus-tcp:127.0.0.1:{peer.port}:1:8": lambda: peer.coils(first=8, count=1)}, "tcp")

        # Errors: each names the board and the unit and says what to check; nothing is switched.
        before = peer.coils(count=16)
        started = time.monotonic()
        result = run(f"modbus-tcp:127.0.0.1:{peer.port}:3", "on", "1")
        took = time.monotonic() - started
        check("tcp: a unit nobody answers is a timeout sentence",
              result.returncode == 1 and f"Modbus TCP board unit 3 at 127.0.0.1:{peer.port}: unit 3 did not answer within "
              "500 ms. Check the unit id" in result.stderr, result.stderr)
        print(f"     (it took {took:.2f} s)")
        result = run(f"modbus-tcp:127.0.0.1:{peer.port}:1:12", "on", "1")
        check("tcp: coils beyond the board are Modbus's illegal data address, with FIRST to check",
              result.returncode == 1 and "unit 1 has no coils 12 to 19 (Modbus exception 2, illegal data address). "
              "Check FIRST" in result.stderr, result.stderr)
        peer.busy = 1
        result = run(port, "on", "1")
        check("tcp: a busy unit says so and to try again",
              result.returncode == 1 and "unit 1 is busy with a long command (Modbus exception 6). Try again" in result.stderr,
              result.stderr)
        check("tcp: nothing was switched by the failures", peer.coils(count=16) == before, f"{peer.coils(count=16):#x}")
        peer.stop()
        result = run(port, "on", "1")
        check("tcp: a board that is not there", result.returncode == 1 and
              f"nothing accepts Modbus TCP connections at 127.0.0.1:{peer.port}. Check that the board is powered"
              in result.stderr, result.stderr)
        peer.start()
        result = run(port, "on", "1")
        check("tcp: the board back, the next command goes through", result.returncode == 0 and peer.coils() & 1,
              result.stderr)
    finally:
        peer.close()
    # An IPv6 board, named in brackets.
    peer = Peer(units=(1,), coils=8, host="::1")
    try:
        result = run(f"modbus-tcp:[::1]:{peer.port}:1", "on", "2")
        check("tcp: a board at an IPv6 address in brackets", result.returncode == 0 and peer.coils() == 0x02, result.stderr)
    finally:
        peer.close()
    result = run("modbus-tcp:relays.invalid:1", "on", "1")
    check("tcp: a name that does not resolve says so, not that the board refused",
          result.returncode == 1 and "the name relays.invalid does not resolve" in result.stderr, result.stderr)
    result = run(f"modbus-tcp:127.0.0.1:{free_port()}:0", "on", "1")
    check("unit 0 (broadcast) is refused as bad usage", result.returncode == 2 and "broadcast" in result.stderr, result.stderr)


def rtu_suite(where):
    pty = PtyPair(where)
    peer = Peer(units=(1, 3), coils=16, tcp=False, serial=pty.board, baud=19200)
    port = f"modbus:{pty.ours}@19200:1"
    try:
        commands(peer, port, "rtu")
        peer.set_coils(0)
        result = run(f"modbus:{pty.ours}@19200,8E1:1", "on", "1")
        check("rtu: 19200 8E1 on the line", result.returncode == 0 and peer.coils() & 1, result.stderr)
        result = run(f"modbus:{pty.ours}@19200:2", "on", "1")
        check("rtu: a unit nobody answers names wiring, unit id, baud and termination",
              result.returncode == 1 and f"Modbus board unit 2 on {pty.ours}: unit 2 did not answer within 500 ms. "
              "Check the wiring" in result.stderr and "19200 8N1 here" in result.stderr and "termination" in result.stderr,
              result.stderr)
        before = peer.coils()
        peer.garble = 1
        result = run(port, "toggle", "4")
        check("rtu: an answer with a wrong CRC says so, with the line's settings to check",
              result.returncode == 1 and "the answer of unit 1 failed its CRC check" in result.stderr
              and "termination" in result.stderr and peer.coils() == before, result.stderr)
        peer.set_coils(0, unit=1)
        peer.set_coils(0, unit=3)
        concurrent_toggles(peer, {port: lambda: peer.coils(unit=1, count=1),
                                  f"modbus:{pty.ours}@19200:3": lambda: peer.coils(unit=3, count=1)}, "rtu")
    finally:
        peer.close()
        pty.close()
    result = run(f"modbus:{where}/ttyGONE:1", "on", "1")
    check("rtu: an adapter that is not plugged in", result.returncode == 1 and "Plug the RS-485 adapter in" in result.stderr,
          result.stderr)


with tempfile.TemporaryDirectory() as where:
    tcp_suite()
    rtu_suite(where)
os.rmdir(NO_DAEMON)
if failures:
    print(f"{len(failures)} failed: {failures}")
    sys.exit(1)
print("all passed")
