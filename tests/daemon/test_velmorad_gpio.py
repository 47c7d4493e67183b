#!/usr/bin/python3
"""velmorad with a GPIO relay board on the harness's fake gpiochips (uAPI v2, answered as
tests/support/fakegpio.h does): every pin's change and request in ROOT/gpio.log, the lines held
in ROOT/gpio/held, input pins driven by the test through ROOT/gpio/inputs. Commands over MQTT,
HTTP and velmoractl through the daemon's local socket, an interlock refused, active-low shown as relays on and off, inputs by their edges,
a start without a glitch, and the lines held for the daemon's life alone.

    test_velmorad_gpio.py VELMORAD_FAKEPORT [unittest arguments]

GpioFixture is for more cases of the kind (a command through another front end): it describes
the chip, reads the pins and the holders, and drives the inputs.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

import jsonschema

import test_velmorad as base
from test_velmorad import BASE, HERE, wait_until
from test_velmorad_http import HttpFixture

PI_NAMES = [f"GPIO{i}" for i in range(28)]
# A relay module of three channels that is on when its pin is low, with its own pull-ups: off is high.
RELAYS = "gpio:gpiochip0:GPIO17,GPIO27,GPIO22:active-low"
RELAY_LINES = (17, 27, 22)


class GpioFixture(HttpFixture):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.root, "gpio"))
        self.input_levels = {}

    def gpio_chip(self, n=0, label="pinctrl-bcm2835", lines=54, names=PI_NAMES, levels=None, debounce=True):
        """Describes gpiochipN for the harness; before the daemon starts."""
        with open(os.path.join(self.root, "gpio", f"gpiochip{n}.json"), "w") as f:
            json.dump({"label": label, "lines": lines, "names": names, "debounce": debounce,
                       "levels": {str(k): v for k, v in (levels or {}).items()}}, f)
        for offset, level in (levels or {}).items():
            self.input_levels[(n, offset)] = level

    def gpio_log(self):
        try:
            with open(os.path.join(self.root, "gpio.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pin_changes(self, chip=0):
        """[(offset, level)] in the order the pins changed."""
        out = []
        for entry in self.gpio_log():
            words = entry.split()
            if words[0] == "PIN" and words[1] == f"gpiochip{chip}":
                out.append((int(words[2]), int(words[3])))
        return out

    def pin(self, offset, chip=0, start=0):
        """A pin's level now, from its level at start and every change since."""
        level = start
        for o, value in self.pin_changes(chip):
            if o == offset:
                level = value
        return level

    def held(self):
        """{(chip, offset): (consumer, direction)} as the fake tells it."""
        try:
            with open(os.path.join(self.root, "gpio", "held")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return {}
        return {(w[0], int(w[1])): (w[2], w[3]) for w in (line.split() for line in lines)}

    def set_input(self, offset, level, chip=0):
        """Something outside drives an input pin: the harness makes it an edge."""
        self.input_levels[(chip, offset)] = level
        path = os.path.join(self.root, "gpio", "inputs")
        with open(path + ".new", "w") as f:
            f.write("".join(f"{c} {o} {v}\n" for (c, o), v in sorted(self.input_levels.items())))
        os.replace(path + ".new", path)

    def start_gpio(self, port, **config):
        self.start_http(ports=port, **config)
        wait_until(lambda: any(e.startswith("REQUEST gpiochip0 17,27,22 ") for e in self.gpio_log()),
                   what="the relays' lines requested")


class TestGpioBoard(GpioFixture):
    PORT = f'[port.relays]\nport = "{RELAYS}"\npower_on = "off"\ninterlock = [[1, 2]]\n'

    def relays(self):
        return [r["on"] for r in self.curl("GET", "/api/v1/ports/relays")[1]["relays"]]

    def assertNeverBothOfTheGroupOn(self):
        level = {17: 1, 27: 1}
        for offset, value in self.pin_changes():
            if offset in level:
                level[offset] = value
                self.assertFalse(level[17] == 0 and level[27] == 0, f"17 and 27 both on: {self.gpio_log()}")

    def test_commands_interlock_active_low_and_the_lines_held(self):
        self.gpio_chip(levels={17: 1, 27: 1, 22: 1})
        self.start_gpio(self.PORT)
        for k in (1, 2, 3):
            self.wait_state(f"{BASE}/relays/relay/{k}", "OFF")  # relays off, though the pins are high
        # The start: the lines taken as they are and made outputs at the off level (high) without
        # being let go; the power-on state written to them; no pin moved.
        self.assertEqual([e for e in self.gpio_log() if e.startswith(("REQUEST", "SET_CONFIG", "SET_VALUES"))],
                         ["REQUEST gpiochip0 17,27,22 as-is|active-low", "SET_CONFIG output|active-low 0x0",
                          "SET_VALUES 0x0"])
        self.assertEqual(self.pin_changes(), [])
        self.assertEqual(self.relays(), [False, False, False])
        held = self.held()
        self.assertEqual(sorted(held), [("gpiochip0", o) for o in sorted(RELAY_LINES)])
        self.assertTrue(all(c.startswith("velmorad") and d == "output" for c, d in held.values()), held)

        # MQTT and HTTP switch relays on: their pins go low, and only theirs.
        self.pub(f"{BASE}/relays/relay/1/set", "ON")
        self.wait_state(f"{BASE}/relays/relay/1", "ON")
        self.assertEqual(self.pin_changes(), [(17, 0)])
        status, _ = self.curl("PUT", "/api/v1/ports/relays/relays/3", {"on": True})
        self.assertEqual(status, 200)
        self.wait_state(f"{BASE}/relays/relay/3", "ON")
        self.assertEqual(self.pin_changes(), [(17, 0), (22, 0)])
        self.assertEqual(self.relays(), [True, False, True])

        # The other of the group: 17 is let go high before 27 goes low; both at once is refused.
        self.assertEqual(self.curl("PUT", "/api/v1/ports/relays/relays/2", {"on": True})[0], 200)
        self.wait_state(f"{BASE}/relays/relay/2", "ON")
        self.assertEqual(self.pin_changes()[2:], [(17, 1), (27, 0)])
        before = self.gpio_log()
        status, answer = self.curl("PUT", "/api/v1/ports/relays/byte", {"value": 0x03})
        self.assertEqual(status, 409)
        self.assertIn("channels 1 and 2 are interlocked", answer["error"])
        self.assertEqual([e for e in self.gpio_log()[len(before):] if not e.startswith(("GET_VALUES", "LINEINFO"))], [])
        self.assertNeverBothOfTheGroupOn()

        # Held for the daemon's life, let go once it has ended.
        self.assertEqual(sorted(self.held()), [("gpiochip0", o) for o in sorted(RELAY_LINES)])
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(timeout=60), 0)
        self.assertEqual(self.held(), {})
        # Let go by the daemon itself (the last thing it did to them); the pins then follow their pull-ups.
        self.assertEqual([e for e in self.gpio_log() if not e.startswith("PIN")][-1], "RELEASE")

    def test_a_power_on_byte_is_the_only_pin_change(self):
        self.gpio_chip(levels={17: 1, 27: 1, 22: 1})
        self.start_gpio(f'[port.relays]\nport = "{RELAYS}"\npower_on = 5\n')
        self.wait_state(f"{BASE}/relays/relay/3", "ON")
        self.assertEqual(self.pin_changes(), [(17, 0), (22, 0)])
        self.assertEqual([e for e in self.gpio_log() if e.startswith(("REQUEST", "SET_CONFIG", "SET_VALUES"))],
                         ["REQUEST gpiochip0 17,27,22 as-is|active-low", "SET_CONFIG output|active-low 0x0",
                          "SET_VALUES 0x5"])

    def test_velmoractl_goes_through_the_daemon(self):
        self.gpio_chip(levels={17: 1, 27: 1, 22: 1})
        for path in (self.work, self.root, self.run_dir):
            os.chmod(path, 0o755)
        self.start_gpio(self.PORT)
        wait_until(lambda: "serving velmoractl and the window on" in self.log(), what="the local socket")
        ctl = os.path.join(os.path.dirname(base.FAKEPORT), "..", "..", "cli", "velmoractl")

        def velmoractl(*args):
            return subprocess.run([ctl, "--port", RELAYS, *args], capture_output=True, text=True, timeout=60,
                                  env={**os.environ, "VELMORA_RUNTIME_DIR": self.run_dir})
        out = velmoractl("on", "3")
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.wait_state(f"{BASE}/relays/relay/3", "ON")
        self.assertEqual(self.pin_changes(), [(22, 0)])
        history = self.curl("GET", "/api/v1/ports/relays/history")[1]["history"]
        self.assertEqual((history[-1]["source"], history[-1]["byte"]), ("CLI", 0x04))
        out = velmoractl("set", "0x03")  # both of the interlocked group: refused by the daemon
        self.assertEqual(out.returncode, 1)
        self.assertIn("interlocked", out.stderr)
        self.assertEqual(self.pin_changes(), [(22, 0)])

    def test_power_on_keep_leaves_every_pin(self):
        # A pin left low (relay 2 on) by a run before: "keep" takes the lines as they are and holds them.
        self.gpio_chip(levels={17: 1, 27: 0, 22: 1})
        self.start_gpio(f'[port.relays]\nport = "{RELAYS}"\npower_on = "keep"\n')
        self.wait_state(f"{BASE}/relays/relay/2", "ON")
        self.assertEqual(self.pin_changes(), [])
        self.assertEqual(self.relays(), [False, True, False])
        self.assertEqual([e for e in self.gpio_log() if e.startswith(("REQUEST", "SET_CONFIG"))],
                         ["REQUEST gpiochip0 17,27,22 as-is|active-low", "SET_CONFIG output|active-low 0x2"])


class TestGpioInputs(GpioFixture):
    PORT = (f'[port.relays]\nport = "{RELAYS}"\npower_on = "off"\ninputs = ["GPIO5", 6]\n'
            'input_names = ["Door"]\ninputs_active_low = [false, true]\n')

    def inputs(self):
        return [(i["input"], i["line"], i["name"], i["on"]) for i in self.curl("GET", "/api/v1/ports/relays")[1]["inputs"]]

    def test_inputs_by_their_edges(self):
        self.gpio_chip(levels={17: 1, 27: 1, 22: 1, 5: 0, 6: 1})
        self.start_gpio(self.PORT)
        # Read once after the request: 5 low (off), 6 high, which is off for an active-low input.
        self.wait_state(f"{BASE}/relays/input/1", "OFF")
        self.wait_state(f"{BASE}/relays/input/2", "OFF")
        self.assertIn("REQUEST gpiochip0 5,6 input|edges debounce=20000us", self.gpio_log())
        self.assertEqual(self.held()[("gpiochip0", 5)][1], "input")
        self.assertEqual(self.held()[("gpiochip0", 17)][1], "output")
        self.assertEqual(self.inputs(), [(1, "GPIO5", "Door", False), (2, "6", "Line 6", False)])
        for offset, level, topic, expected in ((5, 1, 1, "ON"), (6, 0, 2, "ON"), (5, 0, 1, "OFF"), (6, 1, 2, "OFF")):
            with self.subTest(offset=offset, level=level):
                self.set_input(offset, level)
                self.wait_state(f"{BASE}/relays/input/{topic}", expected)
        self.assertEqual(self.inputs(), [(1, "GPIO5", "Door", False), (2, "6", "Line 6", False)])
        self.assertEqual(self.pin_changes(), [(5, 1), (6, 0), (5, 0), (6, 1)])  # no relay pin moved

        # Home Assistant: binary sensors named for the lines.
        device = f"homeassistant/device/velmora_{base.NODE}_relays/config"
        wait_until(lambda: device in self.retained("homeassistant/#"), what="the device")
        config = json.loads(self.retained("homeassistant/#")[device])
        with open(os.path.join(HERE, "ha-mqtt-device.schema.json")) as f:
            jsonschema.validate(config, json.load(f))
        sensors = {k: (c["platform"], c["name"], c["state_topic"]) for k, c in config["components"].items()
                   if c["platform"] == "binary_sensor"}
        self.assertEqual(sensors, {"input1": ("binary_sensor", "Door", f"{BASE}/relays/input/1"),
                                   "input2": ("binary_sensor", "Line 6", f"{BASE}/relays/input/2")})

    def test_the_chip_gone_is_the_ports_failure_and_found_again(self):
        self.gpio_chip(levels={17: 1, 27: 1, 22: 1})
        self.start_gpio(self.PORT)
        self.wait_state(f"{BASE}/relays/input/1", "OFF")
        gone = os.path.join(self.root, "gpio", "unplugged-0")
        open(gone, "w").close()
        self.wait_state(f"{BASE}/relays/status", "offline")
        wait_until(lambda: "relays" in (self.latest(f"{BASE}/relays/error") or "").lower()
                   or "gpio" in (self.latest(f"{BASE}/relays/error") or "").lower(), what="the failure published")
        self.set_input(5, 1)  # while it is away
        os.remove(gone)
        self.wait_state(f"{BASE}/relays/status", "online")
        self.wait_state(f"{BASE}/relays/input/1", "ON")  # read again once requested again
        self.set_input(5, 0)
        self.wait_state(f"{BASE}/relays/input/1", "OFF")
        self.assertEqual(self.retained(f"{BASE}/relays/error").get(f"{BASE}/relays/error", ""), "")

    def test_our_own_debounce_where_the_kernel_refuses(self):
        self.gpio_chip(levels={17: 1, 27: 1, 22: 1}, debounce=False)
        self.start_gpio(self.PORT, top="debounce_ms = 1500")
        self.wait_state(f"{BASE}/relays/input/1", "OFF")
        log = self.gpio_log()
        self.assertIn("REQUEST gpiochip0 5,6 input|edges debounce=1500000us refused", log)
        self.assertIn("REQUEST gpiochip0 5,6 input|edges", log)
        mark = len(self.seen())
        for _ in range(3):  # bounces far shorter than the debounce, which a busy machine may stretch
            self.set_input(5, 1)
            wait_until(lambda: self.pin_changes()[-1:] == [(5, 1)], what="the bounce up")
            self.set_input(5, 0)
            wait_until(lambda: self.pin_changes()[-1:] == [(5, 0)], what="the bounce down")
        self.set_input(5, 1)
        self.wait_state(f"{BASE}/relays/input/1", "ON")  # a level that holds is confirmed without another edge
        self.assertEqual([p for _, t, p in self.seen()[mark:] if t == f"{BASE}/relays/input/1"], ["ON"])

    def test_reload_keeps_the_inputs_request(self):
        self.gpio_chip(levels={17: 1, 27: 1, 22: 1})
        self.start_gpio(self.PORT)
        self.wait_state(f"{BASE}/relays/input/1", "OFF")
        requests = len([e for e in self.gpio_log() if e.startswith("REQUEST")])
        self.daemon.send_signal(signal.SIGHUP)
        self.set_input(5, 1)  # an edge during the reload is kept by the request that stays
        self.wait_state(f"{BASE}/relays/input/1", "ON")
        wait_until(lambda: "reload" in self.log().lower(), what="the reload")
        self.assertEqual(len([e for e in self.gpio_log() if e.startswith("REQUEST")]), requests)

    def test_configurations_refused(self):
        cases = [
            ('inputs = ["GPIO17"]', "one of the relays' lines"),
            ('inputs = ["GPIO5", "GPIO5"]', "named twice"),
            ('inputs = ["GPIO5"]\ninvert = [true]', "inputs_active_low"),
            ('inputs = true', "a list of one to eight GPIO lines"),
            ('inputs = ["GPIO5"]\ninputs_active_low = [true, false]', "inputs_active_low"),
        ]
        for text, why in cases:
            with self.subTest(text=text):
                path = self.config(ports=f'[port.relays]\nport = "{RELAYS}"\n{text}\n')
                out = subprocess.run([base.FAKEPORT, self.root, "--config", path, "--check-config"],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 2, out.stdout)
                self.assertIn("port.relays.", out.stderr)
                self.assertIn(why, out.stderr)
        out = subprocess.run([base.FAKEPORT, self.root, "--config", self.config(ports=self.PORT), "--check-config"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("inputs = [ 'GPIO5', '6' ]", out.stdout)
        self.assertIn("inputs_active_low = [ false, true ]", out.stdout)


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
