#!/usr/bin/python3
"""A pymodbus board (unit 1, 16 coils, on loopback TCP) for tests written in C++: prints
"port N", then answers each line on standard input: "coils" prints the first eight coils from
pymodbus's datastore as 0xNN; "set 0xNN" sets them (behind our programs' back). Ends at end of input."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modbuspeer import Peer  # noqa: E402

peer = Peer(units=(1,), coils=16)
print(f"port {peer.port}", flush=True)
for line in sys.stdin:
    words = line.split()
    if words == ["coils"]:
        print(f"0x{peer.coils():02x}", flush=True)
    elif len(words) == 2 and words[0] == "set":
        peer.set_coils(int(words[1], 16))
        print("ok", flush=True)
peer.close()
