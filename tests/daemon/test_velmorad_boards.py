#!/usr/bin/python3
"""velmorad on boards other than a parallel port: a USB HID relay board answered by the harness
from a file the test sets (velmorad-fakeport), and the simulated board, which velmoractl shares;
a real broker, mosquitto_pub/sub and curl as clients.

    test_velmorad_boards.py VELMORAD_FAKEPORT [unittest arguments]
"""
import contextlib
import json
import os
import select
import shutil
import subprocess
import sys
import threading
import unittest

import test_velmorad as base
from test_velmorad import BASE, holds_throughout, wait_until
from test_velmorad_http import HttpFixture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emulated"))
import serialboard  # noqa: E402  the emulated PC's serial board, which answers 0xFF

FTDI_PORT = '[port.relays]\nport = "ftdi:VLM245A1"\nchannels = 4\nnames = ["Fan", "Pump"]\n'
HID_PORT = '[port.relays]\nport = "hid:VLM01"\nchannels = 4\nnames = ["Fan", "Pump"]\n'


class BoardFixture(HttpFixture):
    def plug(self, n=0, serial=b"VLM01", channels=4, state=0, usb_port=None):
        """A HID relay board as hidrawN, with its relays as given; with usb_port (3), its sysfs
        device lies under the USB device 1-3, as a real board's does."""
        node = f"hidraw{n}"
        device = os.path.join(self.root, "sys", "class", "hidraw", node, "device")
        if usb_port is None:
            os.makedirs(device, exist_ok=True)
        else:
            usb = f"1-{usb_port}"
            real = os.path.join(self.root, "sys", "devices", "usb1", usb, usb + ":1.0", f"0003:16C0:05DF.{n + 1:04X}")
            os.makedirs(real, exist_ok=True)
            os.makedirs(os.path.dirname(device), exist_ok=True)
            os.symlink(real, device)
            device = real
        with open(os.path.join(device, "uevent"), "w") as f:
            f.write(f"DRIVER=hid-generic\nHID_ID=0003:000016C0:000005DF\nHID_NAME=www.dcttech.com USBRelay{channels}\n"
                    f"HID_PHYS=usb-0000:00:14.0-{usb_port or 2}/input0\nHID_UNIQ=\n")
        with open(os.path.join(self.root, "dev", node), "wb") as f:
            f.write(serial.ljust(7, b"\0") + bytes([state, channels]))

    def unplug(self, n=0):
        shutil.rmtree(os.path.join(self.root, "sys", "class", "hidraw", f"hidraw{n}"))
        os.remove(os.path.join(self.root, "dev", f"hidraw{n}"))

    def relays(self, n=0):
        with open(os.path.join(self.root, "dev", f"hidraw{n}"), "rb") as f:
            return f.read()[7]


class TestHidBoard(BoardFixture):
    def test_mqtt_http_and_home_assistant(self):
        self.plug(state=0x01)
        self.start_http(ports=HID_PORT)
        self.wait_state(f"{BASE}/relays/byte", "1")
        self.wait_state(f"{BASE}/relays/relay/1", "ON")
        self.assertIsNone(self.latest(f"{BASE}/relays/relay/5"))  # four relays, four topics

        self.pub(f"{BASE}/relays/relay/3/set", "ON")
        self.wait_state(f"{BASE}/relays/relay/3", "ON")
        self.assertEqual(self.relays(), 0x05)
        status, port = self.curl("PUT", "/api/v1/ports/relays/relays/2", {"on": True})
        self.assertEqual(status, 200)
        self.assertEqual(port["byte"], 0x07)
        self.assertEqual([r["on"] for r in port["relays"]], [True, True, True, False])
        self.assertEqual(self.relays(), 0x07)
        self.assertEqual(self.curl("PUT", "/api/v1/ports/relays/relays/5", {"on": True})[0], 404)
        self.assertEqual(self.relays(), 0x07)

        device = json.loads(self.retained("homeassistant/device/+/config")["homeassistant/device/velmora_test_relays/config"])
        self.assertEqual(device["device"]["model"], "USB HID relay board, 4 relays")
        self.assertEqual(device["device"]["serial_number"], "VLM01")
        self.assertEqual(sorted(k for k in device["components"] if k.startswith("relay")),
                         ["relay1", "relay2", "relay3", "relay4"])

    # A board with fewer relays than the file serves: said in the log, and a command to a relay it
    # does not have is refused with why, not answered as done.
    def test_more_channels_served_than_the_board_has(self):
        self.plug(channels=2)
        self.start_http(ports=HID_PORT)
        wait_until(lambda: "USB relay board VLM01 has 2 relays, but 4 are served; set channels = 2" in self.log(),
                   what="the warning")
        status, answer = self.curl("PUT", "/api/v1/ports/relays/relays/3", {"on": True})
        self.assertEqual(status, 503)
        self.assertIn("has 2 relays, no relay 3", answer["error"])
        self.assertEqual(self.curl("PUT", "/api/v1/ports/relays/relays/2", {"on": True})[0], 200)
        self.assertEqual(self.relays(), 0x02)

    # Unplugged in the middle of a pulse: offline with the sentence, and the pulse's end written
    # once the board is back, without a restart.
    def test_unplug_and_replug_keep_the_promised_off(self):
        self.plug()
        self.start_http(ports=HID_PORT)
        self.wait_state(f"{BASE}/relays/status", "online")
        self.assertEqual(self.curl("POST", "/api/v1/ports/relays/relays/2/pulse", {"ms": 300})[0], 200)
        self.assertEqual(self.relays(), 0x02)
        self.unplug()
        self.wait_state(f"{BASE}/relays/status", "offline")
        error = self.latest(f"{BASE}/relays/error")
        self.assertIn("USB relay board VLM01", error)
        self.assertIn("not plugged in", error)
        wait_until(lambda: "is still to be switched off (pulse end)" in self.log(), what="the promised off")
        # Its reads and its retried write fail alike: said once, not at every try (a second's worth).
        holds_throughout(lambda: self.log().count("not plugged in") == 1, 2, "the sentence said once")

        self.plug(state=0x02)  # back, with relay 2 as the board kept it
        self.wait_state(f"{BASE}/relays/status", "online")
        wait_until(lambda: self.relays() == 0x00, what="the pulse's end written on return")
        self.wait_state(f"{BASE}/relays/relay/2", "OFF")
        self.assertEqual(self.latest(f"{BASE}/relays/error"), "")

    # Two boards whose serial is five zero bytes: the one in USB port 1-3 is named by its port,
    # over MQTT, HTTP and Home Assistant; the other is never switched.
    def test_a_board_without_serial_by_its_usb_port(self):
        self.plug(0, serial=b"", usb_port=2)
        self.plug(1, serial=b"", usb_port=3, state=0x08)
        self.start_http(ports='[port.shed]\nport = "hid:usb-1-3"\nchannels = 4\n')
        self.wait_state(f"{BASE}/shed/relay/4", "ON")
        self.pub(f"{BASE}/shed/relay/1/set", "ON")
        self.wait_state(f"{BASE}/shed/relay/1", "ON")
        self.assertEqual(self.relays(1), 0x09)
        status, port = self.curl("PUT", "/api/v1/ports/shed/relays/2", {"on": True})
        self.assertEqual(status, 200, port)
        self.assertEqual(port["byte"], 0x0B)
        self.assertEqual(self.relays(1), 0x0B)
        self.assertEqual(self.relays(0), 0x00)
        device = json.loads(self.retained("homeassistant/device/+/config")["homeassistant/device/velmora_test_shed/config"])
        self.assertEqual(device["device"]["model"], "USB HID relay board, 4 relays")
        self.assertNotIn("serial_number", device["device"])


class TestSerialBoard(BoardFixture):
    """A serial board that answers 0xFF, on a pty reached through a link (as socat makes one for
    a board behind ser2net): the test is the board, on the pty's other end."""

    def serve(self, master, board, stop):
        while not stop.is_set():
            if select.select([master], [], [], 0.05)[0]:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    continue
                if answer := board.take(data):
                    os.write(master, answer)

    def test_a_board_that_answers_is_read(self):
        master, slave = os.openpty()
        link = os.path.join(self.root, "board0")
        os.symlink(os.ttyname(slave), link)
        board, stop = serialboard.Board(), threading.Event()
        thread = threading.Thread(target=self.serve, args=(master, board, stop))
        thread.start()
        try:
            self.start_http(ports=f'[port.tank]\nport = "serial:{link}"\nchannels = 4\nask_state = true\n'
                                  'frame_gap_ms = 5\n')
            self.wait_state(f"{BASE}/tank/byte", "0")  # read from the board, with no record of ours
            board.state = 0x05  # switched behind the daemon's back: its poll reads it
            self.wait_state(f"{BASE}/tank/relay/3", "ON")
            self.wait_state(f"{BASE}/tank/byte", "5")
            status, port = self.curl("PUT", "/api/v1/ports/tank/relays/2", {"on": True})
            self.assertEqual(status, 200, port)
            self.assertEqual(port["byte"], 0x07)
            wait_until(lambda: board.state == 0x07, what="the frame on the board")
            self.assertIn("SERIAL a0 02 01 a3 relay 2 on", board.lines)
            self.assertNotIn("bad frame", " ".join(board.lines))
        finally:
            stop.set()
            thread.join()
            os.close(master)
            os.close(slave)


class TestSimulatedBoard(BoardFixture):
    def velmoractl(self, *args):
        ctl = os.path.join(os.path.dirname(base.FAKEPORT), "..", "..", "cli", "velmoractl")
        return subprocess.run([ctl, "--port", "sim", *args], capture_output=True, text=True, timeout=60,
                              env={**os.environ, "XDG_RUNTIME_DIR": self.root})

    def test_one_board_for_velmorad_and_velmoractl(self):
        os.makedirs(os.path.join(self.root, "velmora"), mode=0o700)
        self.start_http(ports='[port.bench]\nport = "sim"\n')
        self.pub(f"{BASE}/bench/relay/3/set", "ON")
        self.wait_state(f"{BASE}/bench/relay/3", "ON")
        self.assertEqual(self.curl("PUT", "/api/v1/ports/bench/relays/8", {"on": True})[0], 200)
        out = self.velmoractl("get")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("0x84\n3 8\n"), out.stdout)
        self.assertIn("simulated", out.stdout)
        self.assertEqual(self.velmoractl("off", "3").returncode, 0)  # seen by the daemon's poll
        self.wait_state(f"{BASE}/bench/relay/3", "OFF")
        device = json.loads(self.retained("homeassistant/device/+/config")["homeassistant/device/velmora_test_bench/config"])
        self.assertIn("Simulated relay board", device["device"]["model"])




class TestFtdiBoard(BoardFixture):
    def chip(self, state=None):
        path = os.path.join(self.root, "ftdi", "VLM245A1")
        if state is not None:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path + ".test", "wb") as f:
                f.write(bytes([state]))
            os.replace(path + ".test", path)
        with open(path, "rb") as f:
            return f.read()[0]

    # An FTDI bit-bang board: its pins read at start, MQTT and HTTP commands driving them, Home
    # Assistant's model and serial, a change made behind the daemon's back read back, unplugged.
    def test_mqtt_http_home_assistant_and_read_back(self):
        self.chip(0x01)
        self.start_http(ports=FTDI_PORT)
        self.wait_state(f"{BASE}/relays/byte", "1")
        self.assertIsNone(self.latest(f"{BASE}/relays/relay/5"))
        self.pub(f"{BASE}/relays/relay/3/set", "ON")
        self.wait_state(f"{BASE}/relays/relay/3", "ON")
        self.assertEqual(self.chip(), 0x05)
        status, port = self.curl("PUT", "/api/v1/ports/relays/relays/2", {"on": True})
        self.assertEqual(status, 200)
        self.assertEqual(port["byte"], 0x07)
        self.assertEqual(self.chip(), 0x07)
        device = json.loads(self.retained("homeassistant/device/+/config")["homeassistant/device/velmora_test_relays/config"])
        self.assertEqual(device["device"]["model"], "FTDI bit-bang relay board (FT245R/FT232R), 4 relays")
        self.assertEqual(device["device"]["serial_number"], "VLM245A1")
        # The pins are the state: one changed behind its back is what it reports.
        self.chip(0x08)
        self.wait_state(f"{BASE}/relays/byte", "8")
        status, port = self.curl("GET", "/api/v1/ports/relays")
        self.assertEqual((status, port["byte"]), (200, 0x08))
        os.remove(os.path.join(self.root, "ftdi", "VLM245A1"))
        wait_until(lambda: "FTDI relay board VLM245A1: it is not plugged in" in self.log(), what="the board gone")
        self.chip(0x08)
        self.pub(f"{BASE}/relays/relay/1/set", "ON")
        wait_until(lambda: self.chip() == 0x09, what="the command once the board is back")

    # power_on = "keep" reads the pins and writes nothing: the relays stay as the daemon found them.
    def test_power_on_keep_writes_nothing(self):
        self.chip(0x5a)
        self.start_http(ports=FTDI_PORT.replace("channels = 4", "power_on = \"keep\""))
        self.wait_state(f"{BASE}/relays/byte", str(0x5a))
        self.assertEqual(self.chip(), 0x5a)
        with contextlib.suppress(FileNotFoundError), open(os.path.join(self.root, "writes.log")) as f:
            self.assertNotIn("ftdi:", f.read())

if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
