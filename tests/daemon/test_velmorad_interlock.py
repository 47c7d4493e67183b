#!/usr/bin/python3
"""velmorad with interlocked channels (a motor's two directions): whoever sends the command, a
channel of a group goes on only after the others of its group were written off, and a byte that
asks for two of a group is refused. The port's own log of writes is the proof.

    test_velmorad_interlock.py VELMORAD_FAKEPORT [unittest arguments]
"""
import os
import subprocess
import sys
import unittest

import test_velmorad as base
from test_velmorad import BASE, wait_until
from test_velmorad_http import HttpFixture

PORT = ('[port.lpt1]\nport = "lpt1"\ninterlock = [[1, 2], [3, 4, 5]]\ninterlock_ms = 50\n')
GROUPS = (0x03, 0x1C)


class TestInterlock(HttpFixture):
    def lpt1_writes(self):
        return [int(line.split()[1], 16) for line in self.writes() if line.startswith("888 ")]

    def assertNeverTwoOfAGroup(self):
        for byte in self.lpt1_writes():
            for group in GROUPS:
                self.assertLessEqual(bin(byte & group).count("1"), 1,
                                     f"0x{byte:02x} has two of a group on: {self.writes()}")

    def test_break_before_make_from_every_front_end(self):
        self.start_http(ports=PORT)
        self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": True})[0], 200)
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")  # the other direction, over MQTT
        self.wait_state(f"{BASE}/lpt1/relay/2", "ON")
        self.assertEqual(self.register(888), 0x02)
        writes = self.lpt1_writes()
        self.assertEqual(writes[writes.index(0x01):], [0x01, 0x00, 0x02])

        # A pulse, a toggle and a masked byte each switch the others of the group off first.
        status, _ = self.curl("PUT", "/api/v1/ports/lpt1/relays/3", {"on": True})
        self.assertEqual(status, 200)
        self.assertEqual(self.curl("POST", "/api/v1/ports/lpt1/relays/4/pulse", {"ms": 200})[0], 200)
        self.assertEqual(self.curl("POST", "/api/v1/ports/lpt1/relays/1/toggle", "{}")[0], 200)
        self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x10, "mask": 0x10})[0], 200)
        wait_until(lambda: self.register(888) == 0x11, what="channels 1 and 5 on, the rest off")
        self.assertNeverTwoOfAGroup()

    def test_two_of_a_group_at_once_are_refused(self):
        self.start_http(ports=PORT)
        self.pub(f"{BASE}/lpt1/relay/1/set", "ON")
        self.wait_state(f"{BASE}/lpt1/relay/1", "ON")
        before = len(self.writes())
        status, answer = self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x03})
        self.assertEqual(status, 409)
        self.assertIn("channels 1 and 2 are interlocked", answer["error"])
        self.pub(f"{BASE}/lpt1/byte/set", "12")  # 3 and 4
        wait_until(lambda: "channels 3 and 4 are interlocked" in self.log(), what="the refusal in the log")
        self.assertEqual(len(self.writes()), before)
        self.assertEqual(self.register(888), 0x01)

    def test_configurations_that_cannot_be_kept_are_refused(self):
        cases = [
            ("interlock = [[1, 9]]", "each channel must be a whole number from 1 to 8"),
            ("interlock = [[1, 2], [2, 3]]", "channel 2 is named twice"),
            ("interlock = [[1]]", "each group has two channels or more"),
            ("interlock = [1, 2]", "must be a list of groups"),
            ("interlock = [[1, 2]]\npower_on = 3", "never on together"),
            ("interlock = [[1, 2]]\ninterlock_ms = -1", "interlock_ms"),
        ]
        for text, why in cases:
            with self.subTest(text=text):
                path = self.config(ports=f'[port.lpt1]\nport = "lpt1"\n{text}\n')
                out = subprocess.run([base.FAKEPORT, self.root, "--config", path, "--check-config"],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 2, out.stdout)
                self.assertIn("port.lpt1.", out.stderr)
                self.assertIn(why, out.stderr)
        out = subprocess.run([base.FAKEPORT, self.root, "--config", self.config(ports=PORT), "--check-config"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("interlock = [ [ 1, 2 ], [ 3, 4, 5 ] ]", out.stdout)


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
