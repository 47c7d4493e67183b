#!/usr/bin/python3
"""velmorad's signals and reloads at their worst moments: bursts of SIGHUP, a stop right after a
reload, reloads that cannot be had and an HTTP address that another program tries to take while a
reload runs; on a throw-away port tree with a real broker, curl as the HTTP client.

    test_velmorad_reloads.py VELMORAD_FAKEPORT [unittest arguments]
"""
import datetime
import os
import signal
import socket
import sys
import threading
import time
import unittest

import test_velmorad as base
from test_velmorad import free_port, wait_until
from test_velmorad_unattended import Unattended

STOP_AND_RELOAD = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Reloads(Unattended):
    def start(self, mqtt=True, **config):
        if self.daemon and self.daemon.poll() is None:  # a case before that failed
            self.daemon.kill()
            self.daemon.wait()
        if mqtt:
            self.start_http(**config)
        else:
            self.start_http(wait_connected=False, mqtt="enabled = false", **config)

    def listener(self):
        return f'listen = "127.0.0.1:{self.http_port}"'

    def on_for(self, port, byte):
        """Seconds between the change to `byte` and the next one, by the daemon's history."""
        entries = self.curl("GET", f"/api/v1/ports/{port}/history")[1]["history"]
        times = [datetime.datetime.fromisoformat(e["time"].replace("Z", "+00:00")) for e in entries]
        on = max(i for i, e in enumerate(entries) if e["byte"] == byte and e["previous"] != byte)
        return (times[on + 1] - times[on]).total_seconds()

    def threads_unblocking(self):
        """The daemon's threads that would take a stop or reload signal themselves."""
        unblocking = []
        tasks = f"/proc/{self.daemon.pid}/task"
        for task in os.listdir(tasks):
            try:
                with open(f"{tasks}/{task}/status") as f:
                    blocked = int(next(line for line in f if line.startswith("SigBlk:")).split()[1], 16)
            except (FileNotFoundError, ProcessLookupError):
                continue  # a thread that ended meanwhile
            if any(not blocked & (1 << (sig - 1)) for sig in STOP_AND_RELOAD):
                unblocking.append(task)
        return unblocking

    def connections(self):
        return self.log().count("connected to the MQTT broker")


class TestSignals(Reloads):
    # SIGHUP every 0.5 ms for 300 ms while a pulse runs, MQTT on (its resolver is a thread of
    # Asio's): every signal is a reload, none the default action.
    def test_a_burst_of_reloads_during_a_pulse(self):
        self.start()
        asked = time.monotonic()
        self.assertEqual(self.curl("POST", "/api/v1/ports/lpt1/relays/1/pulse", {"ms": 5000})[0], 200)
        wait_until(lambda: self.connections() >= 1, what="the MQTT connection")
        burst = time.monotonic()
        while time.monotonic() - burst < 0.3:
            self.daemon.send_signal(signal.SIGHUP)
            time.sleep(0.0005)
        self.assertIsNone(self.daemon.poll(), "the daemon lives through the burst")
        self.assertEqual(self.threads_unblocking(), [])
        wait_until(lambda: self.register(888) == 0x00, what="the pulse's end")
        self.assertGreater(time.monotonic() - asked, 4.8, "the pulse is not cut short by the reloads")
        self.assertEqual(self.history()[-1], ("pulse end", 0x01, 0x00))
        wait_until(lambda: self.connections() >= 2, what="MQTT back after the reloads")
        self.stop()

    # SIGTERM a few milliseconds after SIGHUP, wherever the reload is then: the daemon stops, the
    # pulse's channel off.
    def test_a_stop_right_after_a_reload(self):
        for mqtt in (True, False):
            for delay in (0.001, 0.002, 0.004, 0.007, 0.01, 0.015, 0.02):
                with self.subTest(mqtt=mqtt, delay=delay):
                    self.start(mqtt=mqtt)
                    self.assertEqual(self.curl("POST", "/api/v1/ports/lpt1/relays/4/pulse", {"ms": 30000})[0], 200)
                    self.daemon.send_signal(signal.SIGHUP)
                    time.sleep(delay)
                    self.daemon.send_signal(signal.SIGTERM)
                    self.assertEqual(self.daemon.wait(60), 0)
                    self.assertEqual(self.register(888), 0x00)
                    self.assertIn("stopping", self.log())


class TestAllOrNothing(Reloads):
    PORTS = '[port.lpt1]\nport = "lpt1"\nmax_on_s = [0, 4]\n[port.lpt2]\nport = "lpt2"\n'

    def held_address(self):
        """A loopback address another program listens on."""
        holder = socket.socket()
        self.addCleanup(holder.close)
        port = free_port()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        return f'listen = "127.0.0.1:{port}"'

    def broken_tls(self):
        """A certificate and key that are readable but no such thing."""
        for name in ("bad.crt", "bad.key"):
            with open(os.path.join(self.work, name), "w") as f:
                f.write("not PEM\n")
        return self.listener() + f'\ntls_cert = "{self.work}/bad.crt"\ntls_key = "{self.work}/bad.key"'

    # A file that drops lpt2 and asks for what cannot be had: nothing changes, neither the ports
    # nor their promises nor the front ends.
    def test_a_reload_that_cannot_be_had_changes_nothing(self):
        for case, http in (("address held by another program", self.held_address),
                           ("TLS files that do not load", self.broken_tls)):
            with self.subTest(case=case):
                self.start(ports=self.PORTS)
                started = time.monotonic()
                self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/2", {"on": True})[0], 200)
                self.assertEqual(self.curl("POST", "/api/v1/ports/lpt2/relays/1/pulse", {"ms": 7000})[0], 200)
                # Late enough that a limit clock the reload started again would run out 3 s late.
                wait_until(lambda: time.monotonic() - started > 3.0, what="the reload's moment")
                self.config(ports='[port.lpt1]\nport = "lpt1"\nmax_on_s = [0, 4]\n', http=http())
                self.daemon.send_signal(signal.SIGHUP)
                wait_until(lambda: "not reloaded" in self.log(), what="the refusal")
                self.assertNotIn("no longer configured", self.log())
                self.assertEqual(self.register(632), 0x01, "the dropped port's pulse runs on")
                self.assertEqual(self.curl("GET", "/api/v1/ports/lpt2")[0], 200)
                self.assertEqual(self.connections(), 1, "MQTT untouched")

                wait_until(lambda: self.register(888) == 0x00, what="the safety limit")
                self.assertEqual(self.history()[-1], ("safety limit", 0x02, 0x00))
                # On the daemon's own clock: 4 s and a poll, where a restarted clock gives 7 s or more.
                self.assertLess(self.on_for("lpt1", 0x02), 6.0, "the limit's clock was not restarted")
                wait_until(lambda: self.register(632) == 0x00, what="the pulse's end")
                self.assertGreater(time.monotonic() - started, 6.8, "the pulse is not cut short")
                self.stop()

    # Another program tries to take the HTTP address all the while reloads with the same address
    # run: it never gets it, and the daemon serves each new file.
    def test_a_reload_never_frees_its_address(self):
        self.start()
        taken = []
        done = threading.Event()

        def grab():
            while not done.is_set():
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    try:
                        s.bind(("127.0.0.1", self.http_port))
                        s.listen()
                        taken.append(time.monotonic())
                        done.wait(1)  # held as an attacker would, long enough for a restart to fail
                    except OSError:
                        pass
        grabber = threading.Thread(target=grab)
        grabber.start()
        self.addCleanup(grabber.join)
        self.addCleanup(done.set)
        self.assertEqual(self.curl("POST", "/api/v1/ports/lpt1/relays/3/pulse", {"ms": 30000})[0], 200)
        for name in ("Heater", "Fan", "Valve", "Door", "Lamp"):
            self.config(ports=f'[port.lpt1]\nport = "lpt1"\nnames = ["{name}"]\n', http=self.listener())
            serving = self.log().count("serving HTTP")
            self.daemon.send_signal(signal.SIGHUP)
            wait_until(lambda: self.log().count("serving HTTP") > serving, what="the reload")
            wait_until(lambda: (self.curl("GET", "/api/v1/ports/lpt1")[1] or {}).get("relays", [{}])[0].get("name")
                       == name, 10, f"the name {name}")
        done.set()
        grabber.join()
        self.assertEqual(taken, [], "the address was never free")
        self.assertIsNone(self.daemon.poll())
        self.assertEqual(self.register(888), 0x04, "the pulse runs on")
        self.stop()
        self.assertEqual(self.register(888), 0x00)


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
