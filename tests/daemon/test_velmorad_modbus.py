#!/usr/bin/python3
"""velmorad on a Modbus TCP relay board that pymodbus plays on loopback: commands over MQTT and
HTTP land in pymodbus's datastore, a change made on the board is published, Home Assistant's
device names the board and its unit, and the board going away and coming back (a pulse's end
written on its return). A real broker, mosquitto_pub/sub and curl as clients.

    test_velmorad_modbus.py VELMORAD_FAKEPORT [unittest arguments]
"""
import json
import os
import subprocess
import sys
import threading
import unittest

import jsonschema

import test_velmorad as base
from test_velmorad import BASE, HERE, holds_throughout, wait_until
from test_velmorad_http import HttpFixture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modbus"))
from modbuspeer import Peer, PtyPair  # noqa: E402


class ModbusFixture(HttpFixture):
    def setUp(self):
        super().setUp()
        self.peer = Peer(units=(1,), coils=16)
        self.name = f"modbus-tcp:127.0.0.1:{self.peer.port}:1"
        self.ports = f'[port.relays]\nport = "{self.name}"\nchannels = 4\n'

    def tearDown(self):
        self.peer.close()
        super().tearDown()


class TestModbusBoard(ModbusFixture):
    def test_commands_readback_and_home_assistant(self):
        self.peer.set_coils(0x01)
        self.start_http(ports=self.ports)
        self.wait_state(f"{BASE}/relays/byte", "1")
        self.wait_state(f"{BASE}/relays/relay/1", "ON")
        self.assertIsNone(self.latest(f"{BASE}/relays/relay/5"))  # four relays, four topics

        self.pub(f"{BASE}/relays/relay/3/set", "ON")
        self.wait_state(f"{BASE}/relays/relay/3", "ON")
        self.assertEqual(self.peer.coils(), 0x05)
        status, port = self.curl("PUT", "/api/v1/ports/relays/relays/2", {"on": True})
        self.assertEqual(status, 200)
        self.assertEqual(port["byte"], 0x07)
        self.assertEqual(port["port"], self.name)
        self.assertEqual(self.peer.coils(), 0x07)
        self.assertEqual(self.curl("PUT", "/api/v1/ports/relays/relays/5", {"on": True})[0], 404)
        self.assertEqual(self.peer.coils(count=16), 0x07)  # coils beyond the four untouched

        # Changed on the board behind the daemon's back: the next poll publishes what it holds.
        self.peer.set_coils(0x09)
        self.wait_state(f"{BASE}/relays/byte", "9")
        self.wait_state(f"{BASE}/relays/relay/4", "ON")
        self.wait_state(f"{BASE}/relays/relay/2", "OFF")
        self.assertEqual(self.curl("GET", "/api/v1/ports/relays")[1]["byte"], 0x09)

        device = json.loads(self.retained("homeassistant/device/+/config")["homeassistant/device/velmora_test_relays/config"])
        self.assertEqual(device["device"]["model"],
                         f"Modbus TCP relay board at 127.0.0.1:{self.peer.port}, coils from 0, 4 relays")
        self.assertEqual(device["device"]["serial_number"], "unit 1")
        with open(os.path.join(HERE, "ha-mqtt-device.schema.json")) as f:
            jsonschema.validate(device, json.load(f))

    # The board goes away in the middle of a pulse: offline with the sentence, said once, and the
    # pulse's end written once it is back, without a restart.
    def test_away_and_back_keep_the_promised_off(self):
        self.start_http(ports=self.ports)
        self.wait_state(f"{BASE}/relays/status", "online")
        self.assertEqual(self.curl("POST", "/api/v1/ports/relays/relays/2/pulse", {"ms": 300})[0], 200)
        self.assertEqual(self.peer.coils(), 0x02)
        self.peer.stop()
        self.wait_state(f"{BASE}/relays/status", "offline")
        # pymodbus may leave the connection open a moment without answering (a timeout is said
        # first); the connection made afresh is refused.
        wait_until(lambda: "nothing accepts Modbus TCP connections" in (self.latest(f"{BASE}/relays/error") or ""),
                   what="the refused connection's sentence")
        self.assertIn(f"Modbus TCP board unit 1 at 127.0.0.1:{self.peer.port}", self.latest(f"{BASE}/relays/error"))
        wait_until(lambda: "is still to be switched off (pulse end)" in self.log(), what="the promised off")
        holds_throughout(lambda: self.log().count("nothing accepts Modbus TCP connections") == 1, 2, "the sentence said once")

        self.peer.start()  # back, with relay 2 as the board kept it
        self.wait_state(f"{BASE}/relays/status", "online")
        wait_until(lambda: self.peer.coils() == 0x00, what="the pulse's end written on return")
        self.wait_state(f"{BASE}/relays/relay/2", "OFF")
        self.assertEqual(self.latest(f"{BASE}/relays/error"), "")
        self.pub(f"{BASE}/relays/relay/1/set", "ON")
        wait_until(lambda: self.peer.coils() == 0x01, what="a command after the return")

    # Two ports of one board (coils 0..3 and 4..7), each on its own port thread, switched at once:
    # they share the connection and take turns, and no toggle is lost.
    def test_two_ports_of_one_board(self):
        second = self.name + ":4"
        self.start_http(ports=self.ports + f'[port.upper]\nport = "{second}"\nchannels = 4\n')
        self.wait_state(f"{BASE}/relays/status", "online")
        self.wait_state(f"{BASE}/upper/status", "online")
        results = []

        def toggles(port, channel):
            for _ in range(9):
                results.append(self.curl("POST", f"/api/v1/ports/{port}/relays/{channel}/toggle")[0])

        threads = [threading.Thread(target=toggles, args=args) for args in
                   (("relays", 1), ("upper", 1), ("relays", 3), ("upper", 4))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(results, [200] * 36)
        self.assertEqual(self.peer.coils(count=16), 0x95)  # coils 0, 2, 4 and 7, each toggled 9 times
        self.wait_state(f"{BASE}/upper/byte", str(0x09))

    # velmoractl on the board the daemon serves goes through the daemon (its history says CLI),
    # whichever spelling of the name it is given.
    def test_velmoractl_through_the_daemon(self):
        self.start_http(ports=self.ports)
        wait_until(lambda: "serving velmoractl and the window on" in self.log(), what="the local socket")
        ctl = os.path.join(os.path.dirname(base.FAKEPORT), "..", "..", "cli", "velmoractl")
        spelled = f"modbus-tcp:127.0.0.1:{self.peer.port}:1:0"  # FIRST 0 written out: the same coils
        out = subprocess.run([ctl, "--port", spelled, "--channels", "4", "on", "2"], capture_output=True, text=True,
                             timeout=60, env={**os.environ, "VELMORA_RUNTIME_DIR": self.run_dir})
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertEqual(self.peer.coils(), 0x02)
        history = self.curl("GET", "/api/v1/ports/relays/history")[1]["history"]
        self.assertEqual((history[-1]["source"], history[-1]["byte"]), ("CLI", 0x02))

    # A unit nobody answers: the daemon says so with what to check, and keeps serving HTTP at once
    # (its network thread never waits for the bus).
    def test_a_unit_that_does_not_answer(self):
        self.start_http(ports=self.ports.replace(":1\"", ":7\""))
        self.wait_state(f"{BASE}/relays/status", "offline")
        self.assertIn("unit 7 did not answer within 500 ms. Check the unit id", self.latest(f"{BASE}/relays/error"))
        status, ports = self.curl("GET", "/api/v1/ports")
        self.assertEqual(status, 200)
        self.assertEqual(ports[0]["status"], "offline")


# An RTU board on a pty pair: the line goes away (the adapter unplugged) and comes back at its path.
class TestModbusRtuBoard(HttpFixture):
    def test_line_away_and_back(self):
        pty = PtyPair(self.root)
        peer = Peer(units=(1,), coils=16, tcp=False, serial=pty.board, baud=19200)
        try:
            self.start_http(ports=f'[port.line]\nport = "modbus:{pty.ours}@19200:1"\nchannels = 8\n')
            self.wait_state(f"{BASE}/line/status", "online")
            self.assertEqual(self.curl("PUT", "/api/v1/ports/line/byte", {"value": 0x81})[0], 200)
            self.assertEqual(peer.coils(), 0x81)
            peer.stop()
            pty.close()
            self.wait_state(f"{BASE}/line/status", "offline")
            error = self.latest(f"{BASE}/line/error")
            self.assertIn(f"Modbus board unit 1 on {pty.ours}", error)
            self.assertIn("Plug the RS-485 adapter in", error)

            pty = PtyPair(self.root)  # back at the same path, another pty behind it
            peer.start()
            self.wait_state(f"{BASE}/line/status", "online")
            self.wait_state(f"{BASE}/line/byte", str(0x81))  # what the board kept, read again
            self.pub(f"{BASE}/line/relay/2/set", "ON")
            wait_until(lambda: peer.coils() == 0x83, what="a command after the return")
        finally:
            peer.close()
            pty.close()


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
