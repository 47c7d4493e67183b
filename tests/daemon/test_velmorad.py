#!/usr/bin/python3
"""velmorad against a real Mosquitto broker on loopback, with mosquitto_pub and mosquitto_sub as
the clients and the daemon on a throw-away port tree (velmorad-fakeport).

    test_velmorad.py VELMORAD_FAKEPORT [unittest arguments]
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jsonschema

FAKEPORT = None
NODE = "test"
BASE = f"velmora/{NODE}"
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# How long a wait gives up after: a bound for a condition that never comes, never a measure of how
# soon it comes. A machine busy with builds and other suites is slow by seconds, not milliseconds.
PATIENCE = 60


def wait_until(condition, timeout=PATIENCE, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def holds_throughout(condition, seconds, what="condition"):
    """For what must not happen, where nothing tells that it never will: the condition is looked
    at all along the window, which a busy machine only makes shorter in the daemon's terms."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not condition():
            raise AssertionError(f"no longer so: {what}")
        time.sleep(0.05)


class Broker:
    """A Mosquitto broker of its own on a free loopback port."""

    def __init__(self, work, extra="", port=None, listener_extra=""):
        self.work, self.extra, self.listener_extra = work, extra, listener_extra
        self.port = port or free_port()
        self.proc = None

    def start(self):
        conf = os.path.join(self.work, f"mosquitto-{self.port}.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n{self.listener_extra}\npersistence false\n"
                    f"max_queued_messages 0\n{self.extra or 'allow_anonymous true'}\n")
        self.log = open(os.path.join(self.work, f"mosquitto-{self.port}.log"), "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)

        def accepting():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_until(accepting, what="the broker to listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(60)
        self.proc = None


class Fixture(unittest.TestCase):
    """A fresh port tree, broker and daemon for each test."""

    broker_extra = ""
    broker_listener = ""
    mqtt_extra = ""
    client_args = ()
    ready_topic = "test/ready"  # where the watcher's own message shows it is subscribed

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorad-test-")
        self.root = os.path.join(self.work, "root")
        for name, base in (("parport0", 888), ("parport1", 632), ("parport2", 956)):
            os.makedirs(os.path.join(self.root, "proc", name))
            with open(os.path.join(self.root, "proc", name, "base-addr"), "w") as f:
                f.write(f"{base}\t0\n")
        os.makedirs(os.path.join(self.root, "dev"))
        # The daemon's /run: its once-a-boot markers live here, and a test's "reboot" empties it.
        self.run_dir = os.path.join(self.work, "run")
        os.makedirs(self.run_dir)
        with open(os.path.join(self.root, "port"), "wb") as f:
            f.write(bytes(1024))
        self.broker = self.make_broker()
        self.broker.start()
        self.daemon = None
        self.watch()

    def make_broker(self):
        return Broker(self.work, self.broker_extra, listener_extra=self.broker_listener)

    def tearDown(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        if self.watcher:
            self.watcher.kill()
            self.watcher.wait()
        self.broker.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # The port tree.
    def set_register(self, address, value):
        with open(os.path.join(self.root, "port"), "r+b") as f:
            f.seek(address)
            f.write(bytes([value]))

    def register(self, address):
        with open(os.path.join(self.root, "port"), "rb") as f:
            f.seek(address)
            return f.read(1)[0]

    def writes(self):
        try:
            with open(os.path.join(self.root, "writes.log")) as f:
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    # The daemon.
    def config(self, ports=None, mqtt="", top="", http=None, poll_ms=200):
        ports = ports if ports is not None else '[port.lpt1]\nport = "lpt1"\nnames = ["Pump", "Gate"]\n' \
                                                 '[port.lpt2]\nport = "lpt2"\n'
        if http is None:
            self.http_port = free_port()
            http = f'listen = "127.0.0.1:{self.http_port}"'
        path = os.path.join(self.work, "velmorad.toml")
        with open(path, "w") as f:
            f.write(f'node_id = "{NODE}"\npoll_ms = {poll_ms}\n{top}\n[mqtt]\nhost = "127.0.0.1"\n'
                    f'port = {self.broker.port}\n{self.mqtt_extra}\n{mqtt}\n[http]\n{http}\n{ports}')
        return path

    def config_with(self, replace, **config):
        """A configuration file like config() writes, with some of its text replaced."""
        path = self.config(**config)
        with open(path) as f:
            text = f.read()
        for old, new in replace:
            text = text.replace(old, new)
        edited = tempfile.mktemp(dir=self.work, suffix=".toml")
        with open(edited, "w") as f:
            f.write(text)
        return edited

    def start_daemon(self, wait_connected=True, env=None, wrap=(), **config):
        self.daemon_log = os.path.join(self.work, "velmorad.log")
        self.daemon = subprocess.Popen([*wrap, FAKEPORT, self.root, "--config", self.config(**config)],
                                       stdout=subprocess.DEVNULL, stderr=open(self.daemon_log, "a"),
                                       env={**os.environ, "RUNTIME_DIRECTORY": self.run_dir, **(env or {})})
        if wait_connected:
            wait_until(lambda: "connected to the MQTT broker" in self.log(), what="the daemon to connect")
            self.wait_state(f"{BASE}/status", "online")

    def log(self):
        with open(self.daemon_log) as f:
            return f.read()

    # MQTT clients.
    def client(self, *args):
        return ["-h", "127.0.0.1", "-p", str(self.broker.port), *self.client_args, *args]

    def pub(self, topic, payload, retain=False):
        subprocess.run(["mosquitto_pub", *self.client(), "-q", "1", "-t", topic, "-m", payload]
                       + (["-r"] if retain else []), check=True, timeout=60)

    def retained(self, topic_filter=f"{BASE}/#"):
        """Every retained message under the filter, as {topic: payload}."""
        out = subprocess.run(["mosquitto_sub", *self.client(), "-t", topic_filter, "-v", "--retained-only",
                              "-W", "1", "-F", "%t\t%p"], capture_output=True, text=True, timeout=60).stdout
        return dict(line.split("\t", 1) if "\t" in line else (line, "") for line in out.splitlines())

    def wait_retained(self, topic, payload, timeout=PATIENCE):
        """Asks the broker (about a second a question): for what must hold without our watcher."""
        wait_until(lambda: self.retained(topic).get(topic) == payload, timeout, f"{topic} = {payload} (retained)")

    def watch(self):
        """A subscriber to everything for the whole test, writing what it gets to a file."""
        self.watched = os.path.join(self.work, "watched.txt")
        self.watcher = subprocess.Popen(["mosquitto_sub", *self.client(), "-t", "#", "-q", "1", "-F", "%r\t%t\t%p"],
                                        stdout=open(self.watched, "w"), stderr=subprocess.DEVNULL)
        ready = self.ready_topic
        wait_until(lambda: subprocess.run(["mosquitto_pub", *self.client(), "-q", "1", "-t", ready, "-m", "1"])
                   .returncode == 0 and ("0", ready, "1") in self.seen(), what="the watcher")

    def seen(self):
        """Every message the watcher got: (retained "0"/"1", topic, payload)."""
        with open(self.watched) as f:
            return [tuple((line.split("\t", 2) + ["", ""])[:3]) for line in f.read().splitlines()]

    def latest(self, topic):
        values = [payload for _, t, payload in self.seen() if t == topic]
        return values[-1] if values else None

    def wait_state(self, topic, payload, timeout=PATIENCE):
        wait_until(lambda: self.latest(topic) == payload, timeout, f"{topic} = {payload}")


class TestVelmorad(Fixture):
    def test_start_publishes_what_it_reads_back_and_writes_nothing(self):
        self.set_register(888, 0x81)
        self.set_register(632, 0x40)
        self.start_daemon()
        self.wait_state(f"{BASE}/lpt2/byte", "64")
        state = self.retained()  # as the broker keeps it: retained
        self.assertEqual(state[f"{BASE}/lpt1/byte"], "129")
        self.assertEqual([state[f"{BASE}/lpt1/relay/{n}"] for n in range(1, 9)],
                         ["ON", "OFF", "OFF", "OFF", "OFF", "OFF", "OFF", "ON"])
        self.assertEqual(state[f"{BASE}/lpt2/relay/7"], "ON")
        self.assertEqual(state[f"{BASE}/lpt1/status"], "online")
        self.assertEqual(self.writes(), [])
        # Another program switches channel 2: the next poll publishes it, still without writing.
        self.set_register(888, 0x83)
        self.wait_state(f"{BASE}/lpt1/relay/2", "ON")
        self.assertEqual(self.writes(), [])

    def test_commands(self):
        self.start_daemon()
        cases = [  # topic under BASE, payload, port address, byte read back afterwards
            ("lpt1/relay/3/set", "ON", 888, 0x04),
            ("lpt1/relay/1/set", "on", 888, 0x05),
            ("lpt1/relay/3/set", "Off", 888, 0x01),
            ("lpt1/relay/1/set", "TOGGLE", 888, 0x00),
            ("lpt1/relay/8/set", "toggle", 888, 0x80),
            ("lpt1/relay/2/set", "true", 888, 0x82),
            ("lpt1/relay/2/set", "0", 888, 0x80),
            ("lpt1/relay/3/set", "1", 888, 0x84),
            ("lpt1/relay/3/set", "FALSE", 888, 0x80),
            ("lpt1/byte/set", "0x81", 888, 0x81),
            ("lpt1/byte/set", "7", 888, 0x07),
            ("lpt2/relay/8/set", "ON", 632, 0x80),
            ("lpt2/byte/set", "255", 632, 0xFF),
        ]
        for topic, payload, address, byte in cases:
            with self.subTest(topic=topic, payload=payload):
                before = len(self.writes())
                self.pub(f"{BASE}/{topic}", payload)
                port = "lpt1" if address == 888 else "lpt2"
                self.wait_state(f"{BASE}/{port}/byte", str(byte))
                self.assertEqual(self.writes()[before:], [f"{address} 0x{byte:02x}"])
                self.assertEqual(self.register(address), byte)
                for n in range(1, 9):
                    self.assertEqual(self.latest(f"{BASE}/{port}/relay/{n}"), "ON" if byte & (1 << (n - 1)) else "OFF")

    def test_bad_input_writes_nothing(self):
        self.start_daemon()
        cases = [
            ("lpt1/relay/3/set", "BLINK", "must be ON, OFF or TOGGLE"),
            ("lpt1/relay/3/set", "", "must be ON, OFF or TOGGLE"),
            ("lpt1/relay/0/set", "ON", "a channel must be a whole number from 1 to 8, not '0'"),
            ("lpt1/relay/9/set", "ON", "not '9'"),
            ("lpt1/relay/x/set", "ON", "not 'x'"),
            ("lpt1/byte/set", "256", "a byte must be a number from 0 to 255, not '256'"),
            ("lpt1/byte/set", "-1", "not '-1'"),
            ("lpt1/byte/set", "0x1ff", "not '0x1ff'"),
            ("lpt1/relay/2/pulse", "0", "from 1 to 60000, not '0'"),
            ("lpt1/relay/2/pulse", "60001", "not '60001'"),
            ("lpt1/relay/2/pulse", "1.5", "not '1.5'"),
            ("lpt3/relay/1/set", "ON", "no port named 'lpt3'"),
            ("lpt1/relay/1/set/extra", "ON", None),
        ]
        for topic, payload, why in cases:
            with self.subTest(topic=topic, payload=payload):
                self.pub(f"{BASE}/{topic}", payload)
                if why:
                    line = f"ignored {BASE}/{topic} '{payload}': "
                    wait_until(lambda: line in self.log(), what="the log line")
                    self.assertIn(why, self.log().split(line, 1)[1].split("\n", 1)[0])
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")  # still alive, and nothing came before
        self.wait_state(f"{BASE}/lpt1/byte", "2")
        self.assertEqual(self.writes(), ["888 0x02"])

    def test_retained_command_is_ignored(self):
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON", retain=True)
        self.start_daemon()
        wait_until(lambda: "a retained command is never carried out" in self.log(), what="the log line")
        self.wait_state(f"{BASE}/lpt1/relay/2", "OFF")
        self.assertEqual(self.writes(), [])

    def test_pulse_keeps_what_happens_during_it(self):
        self.start_daemon()
        # Long enough for the command during it to come in time on a busy machine.
        self.pub(f"{BASE}/lpt1/relay/1/pulse", "5000")
        self.wait_state(f"{BASE}/lpt1/relay/1", "ON")
        self.pub(f"{BASE}/lpt1/relay/8/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "128")
        self.assertEqual(self.writes(), ["888 0x01", "888 0x81", "888 0x80"])
        # A pulse on a pulsing channel starts its time again: still on after the first end. The
        # end of a pulse of the same length on channel 3, asked for after the first, tells when
        # the first one's end has passed.
        self.pub(f"{BASE}/lpt1/relay/2/pulse", "3000")
        self.wait_state(f"{BASE}/lpt1/relay/2", "ON")
        self.pub(f"{BASE}/lpt1/relay/3/pulse", "3000")
        self.pub(f"{BASE}/lpt1/relay/2/pulse", "6000")
        self.wait_state(f"{BASE}/lpt1/relay/3", "ON")
        self.wait_state(f"{BASE}/lpt1/relay/3", "OFF")
        self.assertEqual(self.register(888), 0x82)
        self.wait_state(f"{BASE}/lpt1/byte", "128")

    def test_port_failure_and_recovery(self):
        self.start_daemon()
        open(os.path.join(self.root, "fail"), "w").close()
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")
        self.wait_state(f"{BASE}/lpt1/status", "offline")
        sentence = (f"Cannot read from LPT 1 (0x378): {self.root}/port: Input/output error. "
                    "Check the port's card and cable; the next command tries again.")
        wait_until(lambda: ("0", f"{BASE}/lpt1/error", sentence) in self.seen(), what="the error sentence")
        self.assertIn(sentence, self.log())
        self.assertEqual(self.writes(), [])
        os.remove(os.path.join(self.root, "fail"))
        self.wait_state(f"{BASE}/lpt1/status", "online")  # the next poll
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "2")

    def test_reconnects_and_publishes_again(self):
        self.set_register(888, 0x05)
        self.start_daemon()
        self.broker.stop()  # retained messages go with it (no persistence)
        wait_until(lambda: "lost the MQTT broker" in self.log(), what="the daemon to notice")
        self.broker.start()
        self.wait_retained(f"{BASE}/status", "online")
        self.wait_retained(f"{BASE}/lpt1/byte", "5")
        self.assertIn("lost the MQTT broker", self.log())
        self.assertNotIn("MQTT 3.1.1", self.log())  # a broker that went away is no broker without MQTT 5

    def test_last_will_and_clean_stop(self):
        self.start_daemon()
        self.daemon.kill()
        self.daemon.wait()
        self.wait_retained(f"{BASE}/status", "offline")
        self.start_daemon()
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(60), 0)
        self.wait_retained(f"{BASE}/status", "offline")

    def test_sigterm_ends_a_pulse(self):
        self.start_daemon()
        self.pub(f"{BASE}/lpt1/relay/4/pulse", "30000")
        self.wait_state(f"{BASE}/lpt1/relay/4", "ON")
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(60), 0)
        self.assertEqual(self.register(888), 0x00)

    def test_discovery(self):
        ports = ('[port.lpt1]\nport = "lpt1"\nnames = ["Pump", "Gate"]\npulse_ms = [0, 500]\n'
                 '[port.lpt2]\nport = "lpt2"\nchannels = 4\n')
        self.start_daemon(ports=ports)
        prefix = "homeassistant/device"
        wait_until(lambda: f"{BASE}/status/discovery" in self.retained(), what="the record")
        record = json.loads(self.retained()[f"{BASE}/status/discovery"])
        self.assertEqual(record["devices"], {f"velmora_{NODE}_lpt1": ["error", "pulse2"] + [f"relay{n}" for n in range(1, 9)],
                                             f"velmora_{NODE}_lpt2": ["error"] + [f"relay{n}" for n in range(1, 5)]})
        self.assertRegex(record["machine"], "^[0-9a-f]{12}\\.[0-9a-f]{8}$")  # the machine that wrote it
        configs = {t: json.loads(p) for t, p in self.retained("homeassistant/#").items()}
        self.assertEqual(sorted(configs), [f"{prefix}/velmora_{NODE}_lpt1/config", f"{prefix}/velmora_{NODE}_lpt2/config"])
        with open(os.path.join(HERE, "ha-mqtt-device.schema.json")) as f:
            schema = json.load(f)
        ids = set()
        for topic, config in configs.items():
            with self.subTest(topic=topic):
                jsonschema.validate(config, schema)
                port = topic.split("/")[2].rsplit("_", 1)[1]
                self.assertEqual(config["device"]["identifiers"], [f"velmora_{NODE}_{port}"])
                self.assertEqual(config["availability_mode"], "all")
                self.assertEqual(config["qos"], 1)  # commands at QoS 1
                self.assertEqual([a["topic"] for a in config["availability"]], [f"{BASE}/status", f"{BASE}/{port}/status"])
                for key, component in config["components"].items():
                    self.assertNotIn("object_id", component)
                    self.assertEqual(component["qos"], 1)  # Home Assistant before 2026.6 hands the device's on to none
                    platform, unique_id = component["platform"], component["unique_id"]
                    self.assertEqual(component["default_entity_id"], f"{platform}.{unique_id}")
                    ids.add(unique_id)
        lpt1 = configs[f"{prefix}/velmora_{NODE}_lpt1/config"]["components"]
        lpt2 = configs[f"{prefix}/velmora_{NODE}_lpt2/config"]["components"]
        self.assertEqual(len(ids), 10 + 5)  # 8 switches, a pulse button and the error sensor; 4 and a sensor
        self.assertEqual((lpt1["relay1"]["name"], lpt1["relay1"]["unique_id"]), ("Pump", f"velmora_{NODE}_lpt1_1"))
        self.assertEqual(lpt1["relay3"]["name"], "Channel 3")
        self.assertEqual((lpt1["pulse2"]["name"], lpt1["pulse2"]["payload_press"], lpt1["pulse2"]["command_topic"]),
                         ("Pulse Gate", "500", f"{BASE}/lpt1/relay/2/pulse"))
        self.assertEqual((lpt1["error"]["state_topic"], lpt1["error"]["entity_category"]), (f"{BASE}/lpt1/error", "diagnostic"))
        self.assertEqual(sorted(k for k in lpt2 if k.startswith("relay")), ["relay1", "relay2", "relay3", "relay4"])
        self.assertEqual(configs[f"{prefix}/velmora_{NODE}_lpt1/config"]["device"]["model"],
                         "Parallel-port relay board on LPT 1 (0x378)")
        # The button pulses; a 4-relay board has no channel 5.
        self.pub(f"{BASE}/lpt1/relay/2/pulse", lpt1["pulse2"]["payload_press"])
        self.wait_state(f"{BASE}/lpt1/relay/2", "ON")
        self.pub(f"{BASE}/lpt2/relay/5/set", "ON")
        wait_until(lambda: "port lpt2 has channels 1 to 4" in self.log(), what="the refusal")
        self.assertNotIn(f"{BASE}/lpt2/relay/5", self.retained())
        self.wait_state(f"{BASE}/lpt1/relay/2", "OFF")
        wait_until(lambda: '"pulse end"' in (self.latest(f"{BASE}/lpt1/last_change") or ""), what="the pulse's end")
        # Home Assistant's birth message asks for the devices again, a few seconds later; nothing else.
        mark = len(self.seen())
        self.pub("homeassistant/status", "online")
        wait_until(lambda: set(configs) <= {m[1] for m in self.seen()[mark:]}, what="discovery again")
        # A command's state comes after whatever the daemon sent before it: nothing else came.
        self.pub(f"{BASE}/lpt2/relay/1/set", "ON")
        self.wait_state(f"{BASE}/lpt2/relay/1", "ON")
        self.assertEqual(sorted({m[1] for m in self.seen()[mark:] if not m[1].startswith(f"{BASE}/lpt2/")}
                                - {"homeassistant/status"}), sorted(configs))

    def test_stale_devices_and_components_are_removed_from_our_own_record(self):
        other = "homeassistant/device/velmora_other_lpt1/config"
        self.pub(other, json.dumps({"device": {"identifiers": ["velmora_other_lpt1"]}}), retain=True)
        self.start_daemon(ports='[port.lpt1]\nport = "lpt1"\npulse_ms = [100]\n[port.lpt2]\nport = "lpt2"\n')
        wait_until(lambda: f"homeassistant/device/velmora_{NODE}_lpt2/config" in self.retained("homeassistant/#"),
                   what="both devices")
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(60)
        mark = len(self.seen())
        self.start_daemon(ports='[port.lpt1]\nport = "lpt1"\n')
        wait_until(lambda: f"homeassistant/device/velmora_{NODE}_lpt2/config" not in self.retained("homeassistant/#"),
                   what="the removed port's device to go")
        # The pulse button is removed by name, then the device is described without it.
        lpt1 = [json.loads(p) for _, t, p in self.seen()[mark:] if t == f"homeassistant/device/velmora_{NODE}_lpt1/config"]
        self.assertEqual(lpt1[0]["components"]["pulse1"], {"platform": "button"})
        self.assertNotIn("pulse1", lpt1[-1]["components"])
        self.assertIn(other, self.retained("homeassistant/#"))  # another node's stays
        self.assertIn("removing the Home Assistant device velmora_test_lpt2", self.log())

    def test_upgrade_from_1_0_0_keeps_the_entities(self):
        # 1.0.0's own retained configs for node old, port pump_room: eight switches; the board has 4.
        node = "old"
        with open(os.path.join(HERE, "discovery-1.0.0.txt")) as f:
            legacy = dict(line.rstrip("\n").split("\t", 1) for line in f
                          if line.startswith("homeassistant/switch/velmora_old_pump_room_"))
        self.assertEqual(len(legacy), 8)
        for topic, payload in legacy.items():
            self.pub(topic, payload, retain=True)
        other = "homeassistant/switch/velmora_other_lpt1_1/config"
        self.pub(other, json.dumps({"unique_id": "velmora_other_lpt1_1"}), retain=True)
        config = self.config_with([(f'node_id = "{NODE}"', f'node_id = "{node}"')],
                                  ports='[port.pump_room]\nport = "lpt1"\nchannels = 4\n')
        self.daemon_log = os.path.join(self.work, "velmorad.log")
        self.daemon = subprocess.Popen([FAKEPORT, self.root, "--config", config], stderr=open(self.daemon_log, "a"))
        wait_until(lambda: not set(legacy) & set(self.retained("homeassistant/#")), what="the old configs to be cleared")
        self.assertIn(other, self.retained("homeassistant/#"))
        device_topic = "homeassistant/device/velmora_old_pump_room/config"
        # As Home Assistant documents the move: migrate_discovery to each old config, the device
        # config with the same unique_ids, then the old configs cleared; channels 5 to 8 are removed.
        order = [(t, p) for _, t, p in self.seen() if t in legacy or t == device_topic]
        migrate = [t for t, p in order if t in legacy and p == '{"migrate_discovery":true}']
        device = next(i for i, (t, _) in enumerate(order) if t == device_topic)
        self.assertEqual(sorted(migrate), sorted(t for t in legacy if int(t.split("_")[-1].split("/")[0]) <= 4))
        self.assertTrue(all(i < device for i, (t, p) in enumerate(order) if p == '{"migrate_discovery":true}'))
        self.assertEqual(sorted(t for t, p in order[device:] if t in legacy and p == ""), sorted(legacy))
        components = json.loads(order[device][1])["components"]
        self.assertEqual(sorted(c["unique_id"] for k, c in components.items() if k.startswith("relay")),
                         sorted(json.loads(legacy[t])["unique_id"] for t in migrate))
        self.assertIn("moved 4 Home Assistant entities", self.log())
        self.assertIn("removed 4 of channels beyond", self.log())
        # Once moved, a restart neither looks for nor moves anything again.
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(60)
        mark = len(self.seen())
        self.daemon = subprocess.Popen([FAKEPORT, self.root, "--config", config], stderr=open(self.daemon_log, "a"))
        wait_until(lambda: self.log().count("connected to the MQTT broker") == 2, what="the restart")
        self.wait_state(f"velmora/{node}/pump_room/byte", "0")
        # What it sent before a command's state came before it.
        self.pub(f"velmora/{node}/pump_room/relay/1/set", "ON")
        self.wait_state(f"velmora/{node}/pump_room/relay/1", "ON")
        self.assertFalse([t for _, t, _ in self.seen()[mark:] if t in legacy])

    def test_ids_never_collide(self):
        # node a_b with port c, and node a with port b_c: 1.0.0 gave both velmora_a_b_c_1. The one
        # with the longer node_id takes the escaped id, whether it finds the other's device when it
        # starts or sees it arrive, and neither removes the other's device.
        nodes = {"a_b": '[port.c]\nport = "lpt1"\n', "a": '[port.b_c]\nport = "lpt2"\n'}
        paths = {node: self.config_with([(f'node_id = "{NODE}"', f'node_id = "{node}"')], ports=ports)
                 for node, ports in nodes.items()}
        for order in (["a_b", "a"], ["a", "a_b"]):
            with self.subTest(first=order[0]):
                mark = len(self.seen())
                logs = {node: os.path.join(self.work, f"{node}-{order[0]}.log") for node in order}
                daemons = []
                try:
                    for node in order:
                        daemons.append(subprocess.Popen([FAKEPORT, self.root, "--config", paths[node]],
                                                        stderr=open(logs[node], "w")))
                        wait_until(lambda: f"velmora/{node}/status/discovery" in [t for _, t, _ in self.seen()[mark:]],
                                   what=f"{node}'s record")
                    wait_until(lambda: len({t for _, t, p in self.seen()[mark:] if "/device/" in t and p}) == 2,
                               what="two devices")
                    # Each one's answer to the other's device came before its state after a command.
                    for node, port in (("a_b", "c"), ("a", "b_c")):
                        self.pub(f"velmora/{node}/{port}/relay/1/set", "ON")
                        wait_until(lambda: ("0", f"velmora/{node}/{port}/relay/1", "ON") in self.seen()[mark:],
                                   what=f"{node}'s state")
                finally:
                    for d in daemons:
                        d.terminate()
                        d.wait()
                configs = [json.loads(p) for t, p in self.retained("homeassistant/#").items() if "/device/" in t]
                self.assertEqual({c["device"]["identifiers"][0]: c["availability"][0]["topic"] for c in configs},
                                 {"velmora_a_b_c": "velmora/a/status", "velmorax_a-ub_c": "velmora/a_b/status"})
                self.assertEqual(len({c["components"]["relay1"]["default_entity_id"] for c in configs}), 2)
                self.assertFalse([t for _, t, p in self.seen()[mark:] if t.startswith("homeassistant/device/") and p == ""])
                with open(logs["a_b"]) as f:
                    self.assertIn("port c takes velmorax_a-ub_c", f.read())
                for topic in list(self.retained("homeassistant/#")) + list(self.retained("velmora/#")):
                    self.pub(topic, "", retain=True)

    def test_a_restart_is_no_namesake(self):
        self.start_daemon()
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(60)
        self.start_daemon(wait_connected=False)  # its predecessor's marker is still retained
        wait_until(lambda: self.log().count("connected to the MQTT broker") >= 2, what="the second run")
        self.pub(f"{BASE}/lpt1/relay/1/set", "ON")  # its answer comes after it has seen the marker
        self.wait_state(f"{BASE}/lpt1/relay/1", "ON")
        self.broker.stop()
        self.broker.start()
        wait_until(lambda: self.log().count("connected to the MQTT broker") >= 3, what="the reconnection")
        self.assertNotIn("share the node_id", self.log())

    def test_retained_command_while_connected_is_refused(self):
        self.start_daemon()
        for version in ("mqttv311", "mqttv5"):
            with self.subTest(publisher=version):
                refusals = self.log().count("a retained command is never carried out")
                subprocess.run(["mosquitto_pub", *self.client(), "-V", version, "-q", "1", "-r",
                                "-t", f"{BASE}/lpt1/relay/2/set", "-m", "ON"], check=True, timeout=60)
                wait_until(lambda: self.log().count("a retained command is never carried out") > refusals,
                           what="the refusal")
                self.pub(f"{BASE}/lpt1/relay/2/set", "", retain=True)
        self.pub(f"{BASE}/lpt1/relay/3/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "4")
        self.assertEqual(self.writes(), ["888 0x04"])
        # Clearing them as the log advises brings no advice again (MQTT 5 shows the clearing as retained).
        self.assertEqual(self.log().count("a retained command is never carried out"), 2)

    def test_clearing_a_retained_command_is_taken_silently(self):
        # Over MQTT 3.1.1 the clearing arrives without its retain flag; a command after it shows
        # the daemon has taken it.
        for n, protocol in enumerate(("5", "3.1.1")):
            with self.subTest(protocol=protocol):
                self.start_daemon(mqtt=f'protocol = "{protocol}"')
                self.pub(f"{BASE}/lpt1/relay/2/set", "", retain=True)
                self.pub(f"{BASE}/lpt1/relay/1/set", "TOGGLE")
                self.wait_state(f"{BASE}/lpt1/byte", str(1 - n))
                self.daemon.terminate()
                self.daemon.wait(10)
                self.assertNotIn("ignored", self.log())

    def test_a_command_that_cannot_be_carried_out_is_told(self):
        self.start_daemon()
        open(os.path.join(self.root, "fail"), "w").close()
        self.wait_retained(f"{BASE}/lpt1/status", "offline")
        error = self.retained(f"{BASE}/lpt1/error")[f"{BASE}/lpt1/error"]
        self.assertIn("Input/output error", error)
        for topic, payload in (("lpt1/relay/3/set", "ON"), ("lpt1/relay/2/pulse", "500"), ("lpt1/byte/set", "5")):
            with self.subTest(topic=topic):
                self.pub(f"{BASE}/{topic}", payload)
                line = f"{BASE}/{topic} '{payload}' not carried out: {error}"
                wait_until(lambda: line in self.log(), what="the log line")
        # The port's retained error stays as it was, and nothing was written.
        self.assertEqual(self.retained(f"{BASE}/lpt1/error")[f"{BASE}/lpt1/error"], error)
        told = [p for _, t, p in self.seen() if t == f"{BASE}/lpt1/error"]
        self.assertEqual(told[told.index(error):], [error])
        self.assertEqual(self.writes(), [])

    def test_port_error_is_retained_while_failing(self):
        self.start_daemon()
        open(os.path.join(self.root, "fail"), "w").close()
        self.wait_retained(f"{BASE}/lpt1/status", "offline")
        self.assertIn("Input/output error", self.retained(f"{BASE}/lpt1/error")[f"{BASE}/lpt1/error"])
        os.remove(os.path.join(self.root, "fail"))
        self.wait_retained(f"{BASE}/lpt1/status", "online")
        self.assertNotIn(f"{BASE}/lpt1/error", self.retained())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
    def test_session_takeover_is_named(self):
        self.start_daemon()
        twin_log = os.path.join(self.work, "twin.log")
        twin = self.twin(None, twin_log)
        marker = "two daemons share the node_id 'test'"
        logs = lambda: [text for text in (self.log(), open(twin_log).read()) if marker in text]
        try:
            wait_until(logs, what="the takeover")
        finally:
            twin.terminate()
            twin.wait()
        # The one that noticed gives way for longer than the back-off would: no flapping every second.
        after = logs()[0].split(marker, 1)[1]
        self.assertGreaterEqual(float(after.split("trying again in ", 1)[1].split(" s")[0]), 30)


    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
    def test_a_namesake_on_another_machine_removes_nothing(self):
        self.namesake_removes_nothing(another_machine=True)

    def test_a_namesake_on_this_machine_removes_nothing(self):
        self.namesake_removes_nothing(another_machine=False)

    def namesake_removes_nothing(self, another_machine):
        # Two daemons with one node_id serve a port each, the second one starting while the first
        # one's record is retained: Home Assistant sees no empty config, so no device deleted. On
        # one machine they are told apart by their configuration files.
        self.start_daemon(ports='[port.lpt1]\nport = "lpt1"\n')
        wait_until(lambda: f"{BASE}/status/discovery" in self.retained(), what="the first one's record")
        twin_log = os.path.join(self.work, "twin.log")
        if another_machine:
            twin = self.twin('[port.lpt2]\nport = "lpt2"\n', twin_log)
        else:
            twin = subprocess.Popen([FAKEPORT, self.root, "--config", self.config_with([], ports='[port.lpt2]\nport = "lpt2"\n')],
                                    stderr=open(twin_log, "w"))
        try:
            wait_until(lambda: "homeassistant/device/velmora_test_lpt2/config" in [t for _, t, _ in self.seen()],
                       what="the twin's device")
            # Whatever the twin removed, it sent before its state after a command.
            self.pub(f"{BASE}/lpt2/relay/1/set", "ON")
            self.wait_state(f"{BASE}/lpt2/relay/1", "ON")
        finally:
            twin.terminate()
            twin.wait()
        with open(twin_log) as f:
            said = f.read()
        self.assertEqual(said.count("publishes under the node_id 'test' too"), 1, said)
        self.assertNotIn("removing the Home Assistant device", said)
        devices = [(t, p) for _, t, p in self.seen() if t.startswith("homeassistant/device/")]
        removals = [t for t, p in devices if p == "" or any(c == {"platform": c.get("platform")}
                                                            for c in json.loads(p)["components"].values())]
        self.assertEqual(removals, [])
        self.assertIn("homeassistant/device/velmora_test_lpt1/config", self.retained("homeassistant/#"))

    def test_another_machines_record_alone_removes_nothing(self):
        # Its marker gone (cleared by hand, say), the record still names the other machine.
        other = {"machine": "0123456789ab", "devices": {"velmora_test_lpt2": ["error", "relay1"]}}
        self.pub(f"{BASE}/status/discovery", json.dumps(other), retain=True)
        self.pub("homeassistant/device/velmora_test_lpt2/config", json.dumps({"device": {}}), retain=True)
        self.start_daemon(ports='[port.lpt1]\nport = "lpt1"\n')
        wait_until(lambda: json.loads(self.retained()[f"{BASE}/status/discovery"])["machine"] != "0123456789ab",
                   what="this machine's record")
        self.assertIn("another velmorad (machine 0123456789ab) publishes under the node_id 'test' too", self.log())
        self.assertIn("homeassistant/device/velmora_test_lpt2/config", self.retained("homeassistant/#"))

    def twin(self, ports, log):
        """This node's daemon as another machine runs it: its own /etc/machine-id, in a mount namespace."""
        machine_id = os.path.join(self.work, "machine-id")
        with open(machine_id, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        return subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 f'mount --bind "{machine_id}" /etc/machine-id && exec "$0" "$@"',
                                 FAKEPORT, self.root, "--config", self.config_with([], ports=ports)],
                                stderr=open(log, "w"))

    def test_home_assistants_commands_outlive_a_restart(self):
        # Home Assistant publishes at the qos its entity's config gives: a command sent while the
        # daemon is dead (kill -9) is carried out once it is back within the session's 30 s.
        self.start_daemon()
        topic = "homeassistant/device/velmora_test_lpt1/config"
        wait_until(lambda: topic in self.retained("homeassistant/#"), what="the device config")
        device = json.loads(self.retained("homeassistant/#")[topic])
        command, qos = device["components"]["relay3"]["command_topic"], device["components"]["relay3"]["qos"]
        self.daemon.kill()
        self.daemon.wait()
        subprocess.run(["mosquitto_pub", *self.client(), "-q", str(qos), "-t", command, "-m", "ON"], check=True,
                       timeout=60)
        self.start_daemon()
        self.wait_state(f"{BASE}/lpt1/byte", "4")
        self.assertEqual(self.writes(), ["888 0x04"])


class Proxy:
    """A TCP relay between the daemon and the broker that the test can cut, as a network would."""

    def __init__(self, target):
        self.target, self.port = target, free_port()
        self.server = socket.create_server(("127.0.0.1", self.port))
        self.closed_until, self.links, self.lock = 0.0, [], threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            if time.monotonic() < self.closed_until:
                client.close()
                continue
            self.link(client)

    def link(self, client):
        self.relay(client, socket.create_connection(("127.0.0.1", self.target)))

    def relay(self, client, upstream):
        with self.lock:
            self.links += [client, upstream]
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self, seconds=0):
        """Drops every connection and refuses new ones for a while; the broker stays up."""
        self.closed_until = time.monotonic() + seconds
        with self.lock:
            links, self.links = self.links, []
        for s in links:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass

    def close(self):
        self.server.close()
        self.cut(0)


class TestSession(Fixture):
    def test_commands_sent_while_the_daemon_is_away_are_carried_out_in_order(self):
        proxy = Proxy(self.broker.port)
        self.addCleanup(proxy.close)
        path = self.config_with([(f"port = {self.broker.port}", f"port = {proxy.port}")])
        self.daemon_log = os.path.join(self.work, "velmorad.log")
        self.daemon = subprocess.Popen([FAKEPORT, self.root, "--config", path], stdout=subprocess.DEVNULL,
                                       stderr=open(self.daemon_log, "a"))
        wait_until(lambda: "connected to the MQTT broker" in self.log(), what="the daemon to connect")
        self.wait_state(f"{BASE}/status", "online")
        proxy.cut(1.5)
        wait_until(lambda: "lost the MQTT broker" in self.log(), what="the daemon to be away")
        # The broker takes these for the daemon's session while it is away; the daemon's back-off
        # (full jitter, growing while connections do not last) decides when it is back.
        self.pub(f"{BASE}/lpt1/byte/set", "5")
        self.pub(f"{BASE}/lpt1/byte/set", "6")
        wait_until(lambda: len(self.writes()) == 2, what="both commands")
        # A command sent now comes after any second delivery of those.
        self.pub(f"{BASE}/lpt1/byte/set", "7")
        self.wait_state(f"{BASE}/lpt1/byte", "7")
        self.assertEqual(self.writes(), ["888 0x05", "888 0x06", "888 0x07"])  # once each, in order


class TestPasswordBroker(Fixture):
    def setUp(self):
        self.passwords = tempfile.mktemp(prefix="velmorad-passwd-")
        subprocess.run(["mosquitto_passwd", "-c", "-b", self.passwords, "velmora", "s3cret word"], check=True)
        os.chmod(self.passwords, 0o644)  # read by the broker as the user mosquitto
        self.broker_extra = f"allow_anonymous false\npassword_file {self.passwords}\n"
        self.client_args = ("-u", "velmora", "-P", "s3cret word")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        os.remove(self.passwords)

    def secret(self, text, mode):
        path = os.path.join(self.work, "mqtt-password")
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, mode)
        return path

    def test_connects_with_the_password_from_its_file(self):
        self.start_daemon(mqtt=f'username = "velmora"\npassword_file = "{self.secret("s3cret word", 0o600)}"')
        self.assertNotIn("s3cret", self.log())

    def test_wrong_password_is_refused_and_retried(self):
        self.start_daemon(wait_connected=False,
                          mqtt=f'username = "velmora"\npassword_file = "{self.secret("wrong", 0o600)}"')
        wait_until(lambda: "the broker refused" in self.log(), what="the refusal")
        self.assertIsNone(self.daemon.poll())
        self.assertNotIn("wrong", self.log())

    def test_password_file_readable_by_others_is_refused(self):
        path = self.secret("s3cret word", 0o644)
        out = subprocess.run([FAKEPORT, self.root, "--config",
                              self.config(mqtt=f'username = "velmora"\npassword_file = "{path}"')],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 2)
        self.assertIn(f"mqtt.password_file: {path} is readable by every user", out.stderr)
        self.assertNotIn("s3cret", out.stderr + out.stdout)


class TestTlsBroker(Fixture):
    def setUp(self):
        self.pki = tempfile.mkdtemp(prefix="velmorad-pki-")
        os.chmod(self.pki, 0o755)  # a broker started as root reads its files as the user mosquitto
        openssl = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.pki)
        for ca in ("ca", "otherca"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.crt",
                    "-days", "2", "-subj", f"/CN=Velmora test {ca}")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=localhost")
        with open(os.path.join(self.pki, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.crt", "-days", "2", "-extfile", "san.ext")
        os.chmod(os.path.join(self.pki, "server.key"), 0o644)
        self.broker_listener = (f"cafile {self.pki}/ca.crt\ncertfile {self.pki}/server.crt\n"
                                f"keyfile {self.pki}/server.key\n")
        self.client_args = ("--cafile", f"{self.pki}/ca.crt")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.pki, ignore_errors=True)

    def test_connects_over_tls_with_its_ca(self):
        self.start_daemon(mqtt=f'tls = true\nca_file = "{self.pki}/ca.crt"')
        self.pub(f"{BASE}/lpt1/relay/1/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "1")

    def test_certificate_of_another_ca_is_refused(self):
        self.start_daemon(wait_connected=False, mqtt=f'tls = true\nca_file = "{self.pki}/otherca.crt"')
        # Refused, and refused again when it tries once more.
        wait_until(lambda: self.log().count("cannot connect to the MQTT broker") >= 2, what="two failed connections")
        self.assertNotIn("connected to the MQTT broker", self.log())
        self.assertNotIn("MQTT 3.1.1", self.log())  # a certificate refused is not about the version


class TestConfig(unittest.TestCase):
    def run_check(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write(text)
        try:
            return subprocess.run([FAKEPORT, "/nonexistent", "--config", f.name, "--check-config"],
                                  capture_output=True, text=True, timeout=60), f.name
        finally:
            os.remove(f.name)

    def test_effective_configuration(self):
        out, path = self.run_check('node_id = "cellar"\n[port.pumps]\nport = "0xd010"\nnames = ["Pump"]\n')
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith(f"# Read from {path}.\n"), out.stdout)
        self.assertIn("node_id = 'cellar'", out.stdout)
        self.assertIn("port = 1883", out.stdout)
        self.assertIn("names = [ 'Pump', 'Channel 2',", out.stdout)
        self.assertIn("# Topics under velmora/cellar.", out.stdout)
        self.assertIn("protocol = 'auto'", out.stdout)
        out, _ = self.run_check('[mqtt]\nprotocol = "3.1.1"\n')
        self.assertIn("protocol = '3.1.1'", out.stdout)
        out, _ = self.run_check('[port.lpt1]\nmax_on_s = [0, 600]\npower_on = "0x81"\n')
        self.assertIn("max_on_s = [ 0, 600, 0, 0, 0, 0, 0, 0 ]", out.stdout)
        self.assertIn("power_on = 129", out.stdout)
        # A serial board's pace and question: the core's defaults, or what the file says.
        out, _ = self.run_check('[port.a]\nport = "serial:/dev/ttyUSB0"\n[port.b]\nport = "serial:/dev/ttyUSB1"\n'
                                'frame_gap_ms = 0\nask_state = true\n')
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, r"(?s)\[port\.a\].*ask_state = false.*frame_gap_ms = 20.*\[port\.b\].*"
                                     r"ask_state = true.*frame_gap_ms = 0")

    def test_bad_configurations(self):
        cases = [
            ('poll_ms = "fast"\n', ":1: poll_ms: must be a whole number from 50 to 3600000"),
            ('[mqtt]\nport = 70000\n', ":2: mqtt.port: must be a whole number from 1 to 65535"),
            ('[mqtt]\npassword = "x"\n', ":2: mqtt.password: a password is never kept in this file"),
            ('[mqtt]\nhots = "x"\n', ":2: mqtt.hots: unknown key"),
            ('[mqtt]\nbase_topic = "a/#"\n', "mqtt.base_topic: must be topic levels"),
            ('[mqtt]\nbase_topic = "homeassistant"\n', ":2: mqtt.base_topic: 'homeassistant' and the discovery prefix"),
            ('[mqtt]\nbase_topic = "homeassistant/velmora"\n', ":2: mqtt.base_topic: "),
            ('[mqtt]\ndiscovery_prefix = "velmora/ha"\n', ":2: mqtt.base_topic: 'velmora' and the discovery prefix"),
            ('[port.lpt1]\nchannels = 9\n', ":2: port.lpt1.channels: must be a whole number from 1 to 8"),
            ('[port.lpt1]\npulse_ms = [60001]\n', ":2: port.lpt1.pulse_ms: each length"),
            ('node_id = "a b"\n', ":1: node_id: may hold only letters, digits"),
            ('[port.lpt1]\nport = "lpt3"\n', ":2: port.lpt1.port: a port is lpt1, lpt2"),
            ('[port.lpt1]\nnames = [1]\n', ":2: port.lpt1.names: each name must be text"),
            ('[port."a/b"]\n', "a port's name may hold only letters"),
            ('[port.lpt1]\nmax_on_s = [0, -1]\n', ":2: port.lpt1.max_on_s: each limit must be a whole number of seconds"),
            ('[port.lpt1]\nmax_on_s = [0, 0, 0, 0, 0, 0, 0, 0, 0]\n', ":2: port.lpt1.max_on_s: must be a list of up to eight"),
            ('[port.lpt1]\npower_on = "on"\n', ':2: port.lpt1.power_on: must be "keep", "off", "restore" or a byte'),
            ('[port.lpt1]\npower_on = 256\n', ":2: port.lpt1.power_on: must be"),
            ('node_id = \n', ":1: "),
            ('input_poll_ms = 20\n[port.lpt1]\ninputs = true\n',
             ":1: input_poll_ms: input_poll_ms (20) must be at most half of debounce_ms (20)"),
            ('debounce_ms = 10\n[port.lpt1]\ninputs = ["Door"]\n', ":1: debounce_ms: input_poll_ms (10) must be at most"),
            ('[mqtt]\nusername = "u"\npassword_file = "/nonexistent/velmora-password"\n',
             ":3: mqtt.password_file: /nonexistent/velmora-password: No such file or directory"),
            ('[mqtt]\ntls = true\nca_file = "/nonexistent/ca.crt"\n', ":3: mqtt.ca_file: /nonexistent/ca.crt: No such file"),
            ('[http]\ntls_cert = "/nonexistent/c.pem"\ntls_key = "/nonexistent/k.pem"\n',
             ":2: http.tls_cert: /nonexistent/c.pem: No such file"),
            ('[mqtt]\nprotocol = "4"\n', ':2: mqtt.protocol: must be "auto", "5" or "3.1.1"'),
            ('[mqtt]\nprotocol = 5\n', ':2: mqtt.protocol: must be "auto", "5" or "3.1.1" (in quotes)'),
            ('[port.s]\nport = "serial:/dev/ttyUSB0"\nframe_gap_ms = 51\n',
             ":3: port.s.frame_gap_ms: must be a whole number from 0 to 50"),
            ('[port.s]\nport = "serial:/dev/ttyUSB0"\nask_state = 1\n', ":3: port.s.ask_state: must be true or false"),
            ('[port.h]\nport = "hid"\nask_state = true\n', ":3: port.h.ask_state: hid is no serial board"),
            ('[port.h]\nport = "hid:usb-1-0"\n', ":2: port.h.port: hid:usb- takes the USB port"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                out, path = self.run_check(text)
                self.assertEqual(out.returncode, 2)
                self.assertIn(message, out.stderr)
                self.assertTrue(out.stderr.startswith(f"velmorad: {path}:"), out.stderr)

    def test_secret_is_never_shown(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as secret:
            secret.write("hunter2\n")
        os.chmod(secret.name, 0o600)
        try:
            out, _ = self.run_check(f'[mqtt]\nusername = "u"\npassword_file = "{secret.name}"\n')
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn(f"password_file = '{secret.name}'", out.stdout)
            # Keys the file may never hold are not shown as if it could.
            self.assertNotRegex(out.stdout, r"(?m)^\s*(password|token)\s*=")
            self.assertNotIn("hunter2", out.stdout + out.stderr)
        finally:
            os.remove(secret.name)

    def test_without_a_file_says_so(self):
        if os.path.exists("/etc/velmora/velmorad.toml"):
            self.skipTest("this machine has /etc/velmora/velmorad.toml")
        out = subprocess.run([FAKEPORT, "/nonexistent", "--check-config"], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("# No configuration file was read: every setting below is its default."),
                        out.stdout)
        self.assertNotIn("(none)", out.stdout)  # what is not set is left out, so the output can be pasted back
        # A file named on the command line must be there, the default one too.
        out = subprocess.run([FAKEPORT, "/nonexistent", "--config", "/etc/velmora/velmorad.toml", "--check-config"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 2)
        self.assertIn("/etc/velmora/velmorad.toml: cannot read the configuration", out.stderr)


def main():
    global FAKEPORT
    FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
