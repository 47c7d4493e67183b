#!/usr/bin/python3
"""The emulated PC's Modbus RTU relay board, on the host: pymodbus (unit 1, 16 coils) on one end
of a pty pair (relay 5 on at the start), socat joining the other end to the UNIX socket DIR/line that QEMU's usb-serial
connects to. Writes to TRANSCRIPT each write as pymodbus's datastore took it and, once DIR/done
appears (QEMU has ended), the coils.

    modbusboard.py DIR TRANSCRIPT
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modbus"))
from modbuspeer import Peer  # noqa: E402


def main():
    where, transcript = sys.argv[1], sys.argv[2]
    board = os.path.join(where, "board")
    # socat opens its addresses in order: the pty first, then it waits for QEMU on the socket.
    socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={board}", f"unix-listen:{where}/line"],
                             stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not os.path.exists(board) and time.monotonic() < deadline:
        time.sleep(0.02)
    peer = Peer(units=(1,), coils=16, tcp=False, serial=board, baud=9600)
    peer.set_coils(0x10)  # relay 5 on, as no program of ours left it: the guest's first get reads it
    while not os.path.exists(f"{where}/line") and time.monotonic() < deadline:
        time.sleep(0.02)
    open(os.path.join(where, "ready"), "w").close()
    deadline = time.monotonic() + 600
    while not os.path.exists(os.path.join(where, "done")) and time.monotonic() < deadline:
        time.sleep(0.1)
    with open(transcript, "w") as f:
        for unit, function, address, values in peer.log:
            if function != 1:
                f.write(f"BOARD unit {unit} function 0x{function:02x} coil {address}: {' '.join(map(str, values))}\n")
        f.write(f"BOARD coils 0-15: 0x{peer.coils(count=16):04x}\n")
    peer.close()
    socat.terminate()
    socat.wait(10)


if __name__ == "__main__":
    main()
