#!/usr/bin/python3
"""velmorad and the port's five input lines, on a throw-away port tree whose status register
(base + 1 in the port file) the test sets: levels and invert, debounce, MQTT, Home Assistant,
HTTP and the WebSocket.

    test_velmorad_inputs.py VELMORAD_FAKEPORT [unittest arguments]
"""
import json
import os
import sys
import time
import unittest

import jsonschema
import websocket  # python3-websocket

import test_velmorad as base
from test_velmorad import BASE, HERE, wait_until
from test_velmorad_http import HttpFixture

STATUS = 889  # LPT 1's status register
PORT = '[port.lpt1]\nport = "lpt1"\ninputs = ["Door", "", "Button"]\ninvert = [false, false, true]\n'


class TestInputs(HttpFixture):
    def inputs(self):
        return [(i["input"], i["pin"], i["name"], i["on"]) for i in self.curl("GET", "/api/v1/ports/lpt1")[1]["inputs"]]

    def test_levels_names_and_invert(self):
        self.set_register(STATUS, 0x80)  # every pin low (Busy reads inverted)
        self.start_http(ports=PORT)
        self.wait_state(f"{BASE}/lpt1/input/3", "ON")  # low, inverted
        # Input 1 is pin 10 (bit 6), 2 pin 11 (bit 7, inverted by the port), 3 pin 12 (bit 5).
        cases = [(0x80, ["OFF", "OFF", "ON"]), (0xC0, ["ON", "OFF", "ON"]), (0x00, ["OFF", "ON", "ON"]),
                 (0xA0, ["OFF", "OFF", "OFF"]), (0x78, ["ON", "ON", "OFF"])]
        for status, expected in cases:
            with self.subTest(status=hex(status)):
                self.set_register(STATUS, status)
                for k, level in enumerate(expected, 1):
                    self.wait_state(f"{BASE}/lpt1/input/{k}", level)
                self.assertEqual(self.inputs(), [(1, 10, "Door", expected[0] == "ON"), (2, 11, "Input 2", expected[1] == "ON"),
                                                 (3, 12, "Button", expected[2] == "ON")])
        self.assertNotIn(f"{BASE}/lpt1/input/4", self.retained())  # only the inputs the file names
        self.assertEqual(self.writes(), [])  # reading inputs writes nothing

    def test_a_bounce_shorter_than_the_debounce_is_never_published(self):
        self.set_register(STATUS, 0x80)
        # A debounce far longer than the bounces, which a busy machine may stretch.
        self.start_http(ports=PORT, top="input_poll_ms = 20\ndebounce_ms = 2000")
        self.wait_state(f"{BASE}/lpt1/input/1", "OFF")
        mark = len(self.seen())
        for _ in range(3):
            self.set_register(STATUS, 0xC0)  # pin 10 high for a moment
            time.sleep(0.08)
            self.set_register(STATUS, 0x80)
            time.sleep(0.08)
        # A level that holds is published once it held for the debounce time, not before; the
        # bounces never were (they would show as ON, OFF before it).
        changed = time.monotonic()
        self.set_register(STATUS, 0xC0)
        self.wait_state(f"{BASE}/lpt1/input/1", "ON")
        held = time.monotonic() - changed
        self.assertEqual([p for _, t, p in self.seen()[mark:] if t == f"{BASE}/lpt1/input/1"], ["ON"])
        self.assertGreaterEqual(held, 2.0 - 0.05)  # the daemon saw it no sooner than it was set
        # One published at a second look long after, or only after twice the time, is caught; a
        # busy machine's late poll and broker are not.
        self.assertLess(held, 7)

    def test_home_assistant_and_events(self):
        self.set_register(STATUS, 0x80)
        self.start_http(ports=PORT)
        device = f"homeassistant/device/velmora_{base.NODE}_lpt1/config"
        wait_until(lambda: device in self.retained("homeassistant/#"), what="the device")
        config = json.loads(self.retained("homeassistant/#")[device])
        with open(os.path.join(HERE, "ha-mqtt-device.schema.json")) as f:
            jsonschema.validate(config, json.load(f))
        sensors = {k: c for k, c in config["components"].items() if c["platform"] == "binary_sensor"}
        self.assertEqual(sorted(sensors), ["input1", "input2", "input3"])
        self.assertEqual((sensors["input1"]["name"], sensors["input1"]["state_topic"]), ("Door", f"{BASE}/lpt1/input/1"))
        self.assertEqual(sensors["input2"]["name"], "Input 2")

        events = websocket.create_connection(f"ws://127.0.0.1:{self.http_port}/api/v1/events", timeout=30)
        self.addCleanup(events.close)
        json.loads(events.recv())
        self.set_register(STATUS, 0xC0)
        while True:
            port = json.loads(events.recv())
            if port["inputs"][0]["on"]:
                break
        self.assertEqual(port["inputs"][0], {"input": 1, "pin": 10, "name": "Door", "on": True})

    def test_a_failed_read_makes_the_port_offline(self):
        self.start_http(ports=PORT)
        self.wait_state(f"{BASE}/lpt1/status", "online")
        open(os.path.join(self.root, "fail"), "w").close()
        self.wait_state(f"{BASE}/lpt1/status", "offline")
        self.assertIn("Cannot read from LPT 1 (0x378)", self.retained()[f"{BASE}/lpt1/error"])


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
