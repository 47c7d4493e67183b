#!/usr/bin/python3
"""velmorad left alone: promised offs that outlast a busy port and signals, a port held by another
program, safety limits, the power-on state, the history of changes, reloads and systemd's
notifications; on a throw-away port tree with a real broker, curl as the HTTP client.

    test_velmorad_unattended.py VELMORAD_FAKEPORT [unittest arguments]
"""
import contextlib
import fcntl
import http.client
import json
import os
import shutil
import signal
import subprocess
import socket
import sys
import threading
import time
import unittest

import test_velmorad as base
from test_velmorad import BASE, holds_throughout, wait_until
from test_velmorad_http import HttpFixture

TWO_PORTS = '[port.lpt1]\nport = "lpt1"\nnames = ["Pump"]\n[port.lpt2]\nport = "lpt2"\n'


class Unattended(HttpFixture):
    def start_daemon(self, *args, **kwargs):
        # Each run's own log, so that waiting for its lines is not answered by an earlier run's.
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.work, "velmorad.log"))
        super().start_daemon(*args, **kwargs)

    def hold(self, address="0x378"):
        """Holds the port's lock as another of our programs would, from the moment this returns
        until the release() it returns is called (or the test ends)."""
        lock = open(os.path.join(self.root, f"velmora-{address}.lock"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX)  # waits while a transaction of the daemon's runs

        def release():
            if not lock.closed:
                fcntl.flock(lock, fcntl.LOCK_UN)
                lock.close()
        self.addCleanup(release)
        return release

    def pulse_taken_in(self, channel, ms, port="lpt1"):
        """Asks for a pulse and returns once the daemon has read the request, without waiting for
        its answer (which comes once the port is free): from then on its "on" is queued."""
        body = json.dumps({"ms": ms}).encode()
        request = socket.create_connection(("127.0.0.1", self.http_port), timeout=60)
        self.addCleanup(request.close)
        request.sendall(f"POST /api/v1/ports/{port}/relays/{channel}/pulse HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        wait_until(lambda: self.read_by_daemon(request), what="the daemon to read the pulse request")
        return request

    def pulse_in_background(self, channel, ms, port="lpt1"):
        """Asks for a pulse without waiting for its answer, for a daemon that may die before it
        answers."""
        thread = threading.Thread(target=self.curl, args=("POST", f"/api/v1/ports/{port}/relays/{channel}/pulse",
                                                          {"ms": ms}))
        thread.start()
        self.addCleanup(thread.join)
        return thread

    def still_owed(self):
        return self.log().count("is still to be switched off")

    def reboot(self):
        """What a reboot does to the daemon's /run: its once-a-boot markers are gone."""
        for name in os.listdir(self.run_dir):
            os.remove(os.path.join(self.run_dir, name))

    def stop(self):
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(60), 0)

    def history(self, port="lpt1", reloading=False):
        """The port's changes as (source, previous, byte); while a reload restarts the HTTP server,
        a request it refuses gives none."""
        status, answer = self.curl("GET", f"/api/v1/ports/{port}/history")
        if reloading and status != 200:
            return []
        self.assertEqual(status, 200)
        return [(entry["source"], entry["previous"], entry["byte"]) for entry in answer["history"]]


class TestPromisedOffs(Unattended):
    def test_pulse_end_while_the_port_is_held_is_written_after_the_release(self):
        self.start_http()
        self.assertEqual(self.curl("POST", "/api/v1/ports/lpt1/relays/1/pulse", {"ms": 300})[0], 200)
        release = self.hold()  # the pulse ends while another program has the port
        wait_until(lambda: "is still to be switched off (pulse end)" in self.log(), what="the delay's log line")
        self.assertEqual(self.register(888), 0x01)
        release()
        released = time.monotonic()
        wait_until(lambda: self.register(888) == 0x00, what="the channel off after the release")
        # Due within a poll (200 ms), a retry (a second at most) and a transaction; the bound, loose
        # enough for a busy machine, catches an off left for good or for some long timer.
        self.assertLess(time.monotonic() - released, 10)
        self.assertEqual(self.history()[-1], ("pulse end", 0x01, 0x00))
        self.wait_retained(f"{BASE}/lpt1/byte", "0")

    def test_stopping_signals_end_pulses_first(self):
        for sig, held in ((signal.SIGTERM, True), (signal.SIGINT, False), (signal.SIGQUIT, False)):
            with self.subTest(signal=sig.name):
                self.start_http()
                self.curl("POST", "/api/v1/ports/lpt1/relays/4/pulse", {"ms": 30000})
                self.assertEqual(self.register(888), 0x08)
                if held:  # the end meets a held port, which is let go before the stop's deadline
                    release, owed = self.hold(), self.still_owed()
                    self.daemon.send_signal(sig)
                    wait_until(lambda: self.still_owed() > owed, what="the off to meet the held port")
                    release()
                else:
                    self.daemon.send_signal(sig)
                self.assertEqual(self.daemon.wait(60), 0)
                self.assertEqual(self.register(888), 0x00)

    # The worst moment for a stop or a reload: the pulse's "on" is still queued behind a port that
    # another program holds. It lands after the signal; its end must still be written.
    def test_a_pulse_still_queued_when_a_signal_comes(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.start_http()
                release = self.hold()
                self.pulse_taken_in(4, 1000)
                self.daemon.send_signal(sig)
                release()
                if sig == signal.SIGHUP:
                    wait_until(lambda: self.history(reloading=True)[-2:] == [("HTTP", 0, 8), ("pulse end", 8, 0)],
                               what="the pulse's on, then its end after the reload")
                    self.assertEqual(self.register(888), 0x00)
                    self.stop()
                    continue
                self.assertEqual(self.daemon.wait(60), 0)
                self.assertEqual(self.register(888), 0x00)

    # The port stays held past the stop's two seconds: a write still queued then is never made
    # after the exit; what may be on is said.
    def test_what_is_still_queued_at_the_stop_deadline_is_never_written(self):
        for case in ("on queued", "off queued"):
            with self.subTest(case=case):
                self.start_http()
                if case == "off queued":
                    self.curl("POST", "/api/v1/ports/lpt1/relays/3/pulse", {"ms": 30000})
                    release = self.hold()
                else:
                    release = self.hold()
                    self.pulse_taken_in(3, 30000)
                self.daemon.send_signal(signal.SIGTERM)
                self.assertEqual(self.daemon.wait(60), 0)  # held until the daemon is gone
                release()
                if case == "off queued":
                    self.assertEqual(self.register(888), 0x04)
                    self.assertIn("port lpt1: channel 3 may still be on", self.log())
                else:
                    self.assertEqual(self.register(888), 0x00)
                    self.assertNotIn("may still be on", self.log())

    def test_a_reload_keeps_pulses_and_their_ends_other_signals_are_ignored(self):
        self.start_http(ports=TWO_PORTS)
        # Channel 6's pulse, of the same length and asked for later but before the reload, ends
        # after channel 2's own end and before the end of one the reload would start again. Long
        # enough for a reload on a busy machine.
        self.curl("POST", "/api/v1/ports/lpt1/relays/2/pulse", {"ms": 8000})
        self.curl("POST", "/api/v1/ports/lpt1/relays/6/pulse", {"ms": 8000})
        self.daemon.send_signal(signal.SIGUSR1)
        self.daemon.send_signal(signal.SIGPIPE)
        self.assertEqual(self.curl("GET", "/api/v1/ports")[0], 200)  # the daemon ran since
        self.assertIsNone(self.daemon.poll())
        self.assertEqual(self.register(888), 0x22)

        # A good file: taken, the pulse running on with its own end.
        same_listener = f'listen = "127.0.0.1:{self.http_port}"'
        self.config(ports=TWO_PORTS.replace('"Pump"', '"Heater"'), http=same_listener)
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: (self.curl("GET", "/api/v1/ports/lpt1")[1] or {}).get("relays", [{}])[0].get("name")
                   == "Heater", what="the new names")
        self.assertEqual(self.register(888), 0x22)  # not cut short by the reload
        wait_until(lambda: self.register(888) & 0x20 == 0, what="channel 6's end")
        self.assertEqual(self.register(888), 0x00)  # nor started again by it
        self.assertEqual([entry[0] for entry in self.history()[2:]], ["pulse end"] * (len(self.history()) - 2))

        # A bad one: logged, the one in use stays.
        path = self.config(ports=TWO_PORTS + "colour = 1\n", http=same_listener)
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: "not reloaded" in self.log(), what="the refusal")
        self.assertIn(f"{path}:", self.log().split("not reloaded", 1)[1])
        self.assertEqual(self.curl("GET", "/api/v1/ports/lpt1")[1]["relays"][0]["name"], "Heater")
        self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/3", {"on": True})[0], 200)
        self.assertEqual(self.register(888), 0x04)

        # SIGTERM while a reload is under way and the port is held: the daemon ends, pulse ended.
        self.curl("POST", "/api/v1/ports/lpt1/relays/5/pulse", {"ms": 30000})
        self.config(ports=TWO_PORTS, http=same_listener)
        release, reloads, owed = self.hold(), self.log().count("reloading the configuration"), self.still_owed()
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: self.log().count("reloading the configuration") > reloads, what="the reload to begin")
        self.daemon.send_signal(signal.SIGTERM)
        wait_until(lambda: self.still_owed() > owed, what="the off to meet the held port")
        release()  # before the stop's deadline
        self.assertEqual(self.daemon.wait(60), 0)
        self.assertEqual(self.register(888) & 0x10, 0)

    # Ports added, written in another order, and removed: each keeps its own board.
    def test_a_reload_that_changes_the_ports(self):
        long_name = "pump_room_with_a_rather_long_name"
        self.start_http(ports='[port.a]\nport = "lpt1"\n[port.b]\nport = "lpt2"\n')
        same_listener = f'listen = "127.0.0.1:{self.http_port}"'
        self.curl("POST", "/api/v1/ports/a/relays/1/pulse", {"ms": 2500})
        self.config(ports=f'[port.b]\nport = "lpt2"\n[port.{long_name}]\nport = "0x3bc"\n[port.a]\nport = "lpt1"\n',
                    http=same_listener)
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: self.curl("GET", f"/api/v1/ports/{long_name}")[0] == 200, what="the added port")
        self.assertEqual(self.curl("PUT", "/api/v1/ports/a/relays/2", {"on": True})[0], 200)
        self.assertEqual((self.register(888), self.register(632)), (0x03, 0x00))
        self.assertEqual(self.curl("PUT", "/api/v1/ports/b/relays/3", {"on": True})[0], 200)
        self.assertEqual((self.register(888), self.register(632)), (0x03, 0x04))
        self.assertEqual([p["port"] for p in self.curl("GET", "/api/v1/ports")[1]], ["lpt2", "0x3bc", "lpt1"])

        self.config(ports='[port.a]\nport = "lpt1"\n', http=same_listener)
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: f"port {long_name}: no longer configured" in self.log(), what="the removed port's line")
        wait_until(lambda: self.register(888) == 0x02, what="the pulse's end, kept through both reloads")
        self.assertIsNone(self.daemon.poll())

    def test_a_reload_keeps_promised_offs_and_lets_go_of_removed_ports_after_theirs(self):
        self.start_http(ports=TWO_PORTS)
        same_listener = f'listen = "127.0.0.1:{self.http_port}"'
        self.curl("POST", "/api/v1/ports/lpt2/relays/1/pulse", {"ms": 30000})
        self.curl("POST", "/api/v1/ports/lpt1/relays/1/pulse", {"ms": 500})
        release = self.hold()  # the pulse's end meets a held port ...
        wait_until(lambda: "is still to be switched off (pulse end)" in self.log(), what="the delayed end")
        self.config(ports='[port.lpt1]\nport = "lpt1"\n', http=same_listener)  # ... and lpt2 goes
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: self.register(632) == 0x00, what="the removed port's pulse ended")
        self.assertEqual(self.register(888), 0x01)
        release()
        wait_until(lambda: self.register(888) == 0x00, what="the promised off after the release")
        self.assertEqual(self.curl("GET", "/api/v1/ports/lpt2")[0], 404)


class TestPorts(Unattended):
    def test_a_held_port_does_not_stall_the_others(self):
        self.start_http(ports=TWO_PORTS)
        release = self.hold("0x278")
        begin = time.monotonic()
        busy = threading.Thread(target=lambda: self.curl("PUT", "/api/v1/ports/lpt2/relays/1", {"on": True}))
        busy.start()
        for n in range(20):
            self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": n % 2 == 0})[0], 200)
        self.pub(f"{BASE}/lpt1/relay/8/set", "ON")
        self.wait_state(f"{BASE}/lpt1/relay/8", "ON")
        # Waiting behind the held port's polls would take their half-second claim deadline, again
        # and again: 10 s and more for these. A busy machine's curl and broker take far less.
        self.assertLess(time.monotonic() - begin, 10)
        busy.join()
        release()
        self.assertEqual(self.register(632), 0x00)

    def test_safety_limit_switches_off_what_another_program_left_on(self):
        ports = '[port.lpt1]\nport = "lpt1"\nnames = ["Pump", "Heater"]\nmax_on_s = [0, 1]\n'
        self.start_http(ports=ports)
        self.set_register(888, 0x03)  # as velmoractl on 1 2 would
        wait_until(lambda: self.register(888) == 0x01, what="the limit to switch channel 2 off")
        self.assertEqual(self.history(), [("another program", 0x00, 0x03), ("safety limit", 0x03, 0x01)])
        self.assertIn("channel 2 (Heater) has been on for its limit of 1 s; switching it off", self.log())
        last = json.loads(self.retained(f"{BASE}/lpt1/last_change")[f"{BASE}/lpt1/last_change"])
        self.assertEqual((last["source"], last["previous"], last["byte"]), ("safety limit", 3, 1))
        # Channel 1 has no limit: still on once channel 2, on again, has run out its second again.
        self.curl("PUT", "/api/v1/ports/lpt1/relays/2", {"on": True})
        wait_until(lambda: self.register(888) == 0x01, what="the limit to switch channel 2 off again")
        self.assertEqual(self.history()[-1], ("safety limit", 0x03, 0x01))

    def test_reloads_do_not_restart_the_safety_limit(self):
        ports = '[port.lpt1]\nport = "lpt1"\nmax_on_s = [3]\n'
        self.start_http(ports=ports)
        self.set_register(888, 0x01)
        wait_until(lambda: self.history(), what="the daemon to see channel 1 on")
        seen = time.monotonic()
        last_reload = seen
        # A limit that each reload started again would never run out: 3 s, a poll, and room for a
        # busy machine, far short of the give-up bound.
        while self.register(888) == 0x01 and time.monotonic() - seen < 20:
            if time.monotonic() - last_reload >= 2:
                self.daemon.send_signal(signal.SIGHUP)
                last_reload = time.monotonic()
            time.sleep(0.05)
        self.assertEqual(self.register(888), 0x00, "the limit held through reloads every 2 s")

    def test_history_names_every_source(self):
        self.start_http(ports='[port.lpt1]\nport = "lpt1"\nmax_on_s = [0, 0, 0, 0, 0, 0, 0, 1]\n')
        self.pub(f"{BASE}/lpt1/relay/1/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "1")
        self.curl("PUT", "/api/v1/ports/lpt1/relays/2", {"on": True})
        self.curl("POST", "/api/v1/ports/lpt1/relays/3/pulse", {"ms": 100})
        wait_until(lambda: self.register(888) == 0x03, what="the pulse's end")
        self.set_register(888, 0x83)
        wait_until(lambda: self.register(888) == 0x03, what="the limit")
        self.assertEqual(self.history(), [("MQTT", 0, 1), ("HTTP", 1, 3), ("HTTP", 3, 7), ("pulse end", 7, 3),
                                          ("another program", 3, 0x83), ("safety limit", 0x83, 3)])
        for line in ("0x00 -> 0x01 by MQTT", "0x07 -> 0x03 by pulse end", "0x03 -> 0x83 by another program"):
            self.assertIn(f"port lpt1: {line}", self.log())
        events = self.curl("GET", "/api/v1/ports/lpt1")[1]
        self.assertEqual(events["last_change"]["source"], "safety limit")
        self.assertRegex(events["last_change"]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.curl("GET", "/api/v1/ports/nope/history")[0], 404)


class TestPowerOn(Unattended):
    RESTORE = '[port.lpt1]\nport = "lpt1"\npower_on = "restore"\n'

    def state_env(self):
        self.state_dir = os.path.join(self.work, "state")
        os.makedirs(self.state_dir, exist_ok=True)
        self.saved = os.path.join(self.state_dir, "lpt1.byte")
        return {"STATE_DIRECTORY": self.state_dir}

    def saved_text(self):
        with contextlib.suppress(FileNotFoundError), open(self.saved) as f:
            return f.read()

    def test_values_once_a_boot(self):
        cases = [('"keep"', 0x5a, 0x5a, []), ('"off"', 0xff, 0x00, ["888 0x00"]), ("5", 0xff, 0x05, ["888 0x05"]),
                 ('"0x81"', 0x00, 0x81, ["888 0x81"])]
        for value, before, after, writes in cases:
            with self.subTest(power_on=value):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.root, "writes.log"))
                self.reboot()
                self.set_register(888, before)
                self.start_http(ports=f'[port.lpt1]\nport = "lpt1"\npower_on = {value}\n')
                self.wait_retained(f"{BASE}/lpt1/byte", str(after))
                self.assertEqual(self.writes(), writes)
                self.stop()
        # A restart of the service (a crash, a watchdog kill) in the same boot finds the relays as
        # the last run left them: "off" is not written again.
        self.set_register(888, 0x42)
        self.start_http(ports='[port.lpt1]\nport = "lpt1"\npower_on = "off"\n')
        self.wait_retained(f"{BASE}/lpt1/byte", str(0x42))
        self.assertIn("the power-on state was written earlier this boot", self.log())
        self.assertEqual(self.writes(), ["888 0x81"])

    # Relays kept as they are at a start (keep, a restore without its file) never stay with two of
    # an interlocked group on: that group goes off, in a write of its own before any command; a
    # start that finds no clash writes nothing.
    def test_a_start_that_keeps_the_relays_breaks_a_group_found_on_together(self):
        env = self.state_env()
        for power_on, before, after in (("keep", 0x0B, 0x08), ("restore", 0x1D, 0x01), ("keep", 0x09, None)):
            with self.subTest(power_on=power_on, before=hex(before)):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.root, "writes.log"))
                self.reboot()
                self.set_register(888, before)
                ports = f'[port.lpt1]\nport = "lpt1"\ninterlock = [[1, 2], [3, 4, 5]]\npower_on = "{power_on}"\n'
                self.start_http(ports=ports, env=env)
                self.wait_retained(f"{BASE}/lpt1/byte", str(before if after is None else after))
                self.assertEqual(self.writes(), [] if after is None else [f"888 0x{after:02x}"])
                if after is not None:
                    self.assertIn("on together, which its interlock never has; switching them off", self.log())
                self.stop()

    def test_restore_across_a_power_cut_and_damaged_files(self):
        env = self.state_env()
        self.set_register(888, 0x24)
        self.start_http(ports=self.RESTORE, env=env)  # nothing kept yet: the relays stay as they are
        wait_until(lambda: "keeping the relays as they are" in self.log(), what="the log line")
        self.assertEqual(self.writes(), [])
        self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x81})
        wait_until(lambda: self.saved_text() == "0x81\n", what="the kept byte")
        self.stop()

        self.reboot()
        self.set_register(888, 0x00)  # what a cold boot leaves
        self.start_http(ports=self.RESTORE, env=env)
        self.wait_retained(f"{BASE}/lpt1/byte", str(0x81))
        self.assertEqual(self.writes()[-1], "888 0x81")
        self.assertEqual(self.history()[-1], ("power-on", 0x00, 0x81))
        self.stop()

        # Only the exact form the daemon writes is restored; a FIFO in its place never hangs the start.
        for damaged in ("garbage\n", "", "0x1ff\n", "0x8\n", "0x8", "0x81", "fifo"):
            with self.subTest(file=damaged):
                os.remove(self.saved)
                if damaged == "fifo":
                    os.mkfifo(self.saved)
                else:
                    with open(self.saved, "w") as f:
                        f.write(damaged)
                self.reboot()
                self.set_register(888, 0x00)
                writes = len(self.writes())
                self.start_http(ports=self.RESTORE, env=env)
                wait_until(lambda: "keeping the relays as they are" in self.log(), what="the log")
                self.assertIn("not a regular file" if damaged == "fifo" else "damaged", self.log())
                self.wait_retained(f"{BASE}/lpt1/byte", "0")
                self.assertEqual(len(self.writes()), writes)
                self.stop()

    def test_restore_waits_for_a_port_that_fails_at_start(self):
        env = self.state_env()
        with open(self.saved, "w") as f:
            f.write("0x81\n")
        open(os.path.join(self.root, "fail"), "w").close()
        self.start_http(ports=self.RESTORE, env=env)
        wait_until(lambda: "the power-on state 0x81 is not written yet" in self.log(), what="the delay")
        # Polls fail meanwhile; the saved byte stays what it was.
        holds_throughout(lambda: self.saved_text() == "0x81\n", 1, "the saved byte")
        os.remove(os.path.join(self.root, "fail"))
        wait_until(lambda: self.register(888) == 0x81, what="the power-on state once the port answers")
        # Told on the loop once the port's thread has written it: a moment after the register.
        wait_until(lambda: "power-on state 0x81 written, now that the port answers" in self.log(), what="the log")
        holds_throughout(lambda: self.saved_text() == "0x81\n", 1, "the saved byte")
        self.assertEqual(self.history()[-1], ("power-on", 0x00, 0x81))

    # A command that reaches the port before the power-on state waiting for it stays.
    def test_a_command_first_takes_the_place_of_a_late_power_on_state(self):
        open(os.path.join(self.root, "fail"), "w").close()
        self.set_register(888, 0xf0)
        ports = '[port.lpt1]\nport = "lpt1"\npower_on = "off"\n'
        self.start_http(ports=ports, poll_ms=5000)
        wait_until(lambda: "the power-on state 0x00 is not written yet" in self.log(), what="the delay")
        os.remove(os.path.join(self.root, "fail"))
        self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": True})[0], 200)
        wait_until(lambda: "is not written: a command reached the port first" in self.log(), what="the power-on's end")
        self.assertEqual(self.register(888), 0xf1)
        self.assertNotIn("888 0x00", self.writes())

    # restore, keep, restore again by reloads: the file holds the port's byte, not the one it had.
    def test_restore_set_again_by_a_reload_saves_the_byte_of_now(self):
        env = self.state_env()
        restore = self.RESTORE
        self.start_http(ports=restore, env=env)
        same_listener = f'listen = "127.0.0.1:{self.http_port}"'
        self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x81})
        wait_until(lambda: self.saved_text() == "0x81\n", what="the kept byte")
        self.config(ports=restore.replace('"restore"', '"keep"'), http=same_listener)
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: self.log().count("serving HTTP") == 2, what="the reload")
        self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x03})
        self.config(ports=restore, http=same_listener)
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: self.saved_text() == "0x03\n", what="the byte of now")

    def test_a_recent_byte_survives_kill_9_in_a_flood(self):
        env = self.state_env()
        self.start_http(ports=self.RESTORE, env=env)
        # 3,000 byte commands at once over MQTT; kill -9 in the middle. The port's log of writes is
        # what it held, and its length, watched meanwhile, tells when (a slow build included).
        written_log = os.path.join(self.root, "writes.log")
        sizes, watching = [], threading.Event()

        def watch():
            while not watching.is_set():
                sizes.append((time.monotonic(), os.path.getsize(written_log) if os.path.exists(written_log) else 0))
                time.sleep(0.002)
        before = len(self.writes())
        watcher = threading.Thread(target=watch)
        watcher.start()
        lines = "".join(f"{(n * 37) % 255 + 1}\n" for n in range(3000))
        subprocess.run(["mosquitto_pub", *self.client(), "-q", "1", "-t", f"{BASE}/lpt1/byte/set", "-l"],
                       input=lines, text=True, check=True, timeout=30)
        wait_until(lambda: len(self.writes()) > before + 1000, what="a third of the flood at the port")
        self.daemon.kill()
        killed = time.monotonic()
        self.daemon.wait()
        watching.set()
        watcher.join()
        # The file holds a byte the port held at most a save interval (and a sync) before the kill:
        # the one written last before then, or one written since. The window is far wider than
        # that, for a busy machine's late saves and late looks at the log, and still catches a file
        # that lags the flood by a thousand bytes.
        then = max((size for when, size in sizes if when <= killed - 1.0), default=0)
        with open(written_log) as f:
            log = f.read()
        held_then = log[:then].split("\n")[:-1][-1:]
        recent = {int(line.split()[1], 16) for line in held_then + log[then:].split("\n")[:-1]}
        saved = int(self.saved_text()[2:4], 16)
        self.assertIn(saved, recent)

        # The power cut takes the broker's copy of the daemon's session too (what of the flood it
        # still held would otherwise come first, and a command that reaches the port first stays).
        subprocess.run(["mosquitto_sub", *self.client(), "-i", f"velmorad-{base.NODE}", "-t", "velmora/none", "-E"],
                       check=True, timeout=60)
        self.reboot()
        self.set_register(888, 0x00)
        restarted = len(self.writes())
        self.start_http(ports=self.RESTORE, env=env)
        wait_until(lambda: len(self.writes()) > restarted, what="the restored byte")
        self.assertEqual(self.writes()[restarted], f"888 0x{saved:02x}")

    def test_a_full_disk_leaves_no_old_byte_to_restore(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root for a file system of its own")
        env = self.state_env()
        # A mount namespace of the test's own with a small tmpfs as the state directory, kept by a
        # sleeper; the daemon and every look at the directory go in there with nsenter.
        sleeper = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sleep", "300"])
        self.addCleanup(lambda: (sleeper.kill(), sleeper.wait()))
        wait_until(lambda: os.readlink(f"/proc/{sleeper.pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt"),
                   what="the namespace")
        inside = ["nsenter", "-t", str(sleeper.pid), "-m", "--"]
        subprocess.run(inside + ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.state_dir], check=True)

        def saved():
            return subprocess.run(inside + ["cat", self.saved], capture_output=True, text=True).stdout

        self.start_http(ports=self.RESTORE, env=env, wrap=inside)
        self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x81})
        wait_until(lambda: saved() == "0x81\n", what="the kept byte")
        def fill():
            subprocess.run(inside + ["sh", "-c", f"dd if=/dev/zero of={self.state_dir}/filler oflag=append "
                                                 "conv=notrunc bs=4k 2>/dev/null"])

        fill()
        self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x02})
        wait_until(lambda: "No space left on device" in self.log(), what="the failed save")
        self.assertIn("the old file is removed", self.log())
        self.assertEqual(saved(), "")
        fill()  # the removed file's room too, so that the save at the stop fails as well
        self.stop()

        self.reboot()
        self.set_register(888, 0x00)
        writes = len(self.writes())
        self.start_http(ports=self.RESTORE, env=env, wrap=inside)
        wait_until(lambda: "keeping the relays as they are" in self.log(), what="the start that keeps")
        self.wait_retained(f"{BASE}/lpt1/byte", "0")
        self.assertEqual(len(self.writes()), writes)

        subprocess.run(inside + ["rm", f"{self.state_dir}/filler"], check=True)
        self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x04})
        wait_until(lambda: saved() == "0x04\n", what="a save again")


class TestCrash(Unattended):
    """kill -9 during pulses: a restart ends them at their own ends, or at once where those passed,
    and never switches on a channel whose "on" may not have been written."""
    ONE = '[port.lpt1]\nport = "lpt1"\n'

    def record(self):
        return os.path.join(self.run_dir, "lpt1.pulses")

    def recorded(self):
        """The channels the record holds."""
        with contextlib.suppress(FileNotFoundError), open(self.record()) as f:
            return {int(line.split()[1]) for line in f if line.startswith("channel ")}
        return set()

    def crash(self, kill_after=None):
        """kill -9 now, or (kill_after) right after the port write the fake port is told of."""
        if kill_after is None:
            self.daemon.kill()
        self.assertEqual(self.daemon.wait(60), -signal.SIGKILL)
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.root, "kill-after"))

    def kill_after(self, line):
        with open(os.path.join(self.root, "kill-after"), "w") as f:
            f.write(line + "\n")

    def wait_off(self, bit, asked, ms, what):
        """Waits for the channel to go off, never before its end: the end the pulse had. The bound
        only gives up: a pulse's end lost over the crash leaves the channel on for good."""
        wait_until(lambda: not self.register(888) & bit, asked + ms / 1000 + 30 - time.monotonic(), what)
        self.assertGreaterEqual(time.monotonic() - asked, ms / 1000, f"{what}: not before the pulse's end")

    def test_a_restart_keeps_the_ends_of_pulses_in_flight(self):
        cases = [("one pulse", [(2, 3000)], False), ("two pulses on one port", [(1, 1500), (2, 3000)], False),
                 ("a reload during the pulse", [(2, 3000)], True)]
        for name, pulses, reload in cases:
            with self.subTest(case=name):
                self.set_register(888, 0x00)
                self.start_http(ports=self.ONE)
                asked = {}
                for channel, ms in pulses:
                    asked[channel] = time.monotonic()
                    self.assertEqual(self.curl("POST", f"/api/v1/ports/lpt1/relays/{channel}/pulse", {"ms": ms})[0], 200)
                if reload:
                    self.config(ports=self.ONE, http=f'listen = "127.0.0.1:{self.http_port}"')
                    self.daemon.send_signal(signal.SIGHUP)
                    wait_until(lambda: self.log().count("serving HTTP") == 2, what="the reload")
                self.assertEqual(self.recorded(), {channel for channel, _ in pulses})
                self.crash()
                self.start_http(ports=self.ONE)
                for channel, ms in pulses:
                    self.wait_off(1 << (channel - 1), asked[channel], ms, f"channel {channel}'s end")
                    self.assertRegex(self.log(), f"channel {channel} \\(Channel {channel}\\): its pulse (from before "
                                                 "velmorad was restarted goes on|ended while velmorad was not running)")
                self.assertEqual(self.history()[-1][0], "pulse end")
                wait_until(lambda: not os.path.exists(self.record()), what="the record to go")
                self.stop()

    # A restart in the same boot writes no power-on state again: the relays stay as the crash left
    # them but for the pulse, whose end has passed.
    def test_a_pulse_that_ended_while_velmorad_was_down_is_switched_off_at_start(self):
        ports = '[port.lpt1]\nport = "lpt1"\npower_on = "0x10"\n'
        self.start_http(ports=ports)
        self.wait_retained(f"{BASE}/lpt1/byte", str(0x10))
        asked = time.monotonic()
        self.curl("POST", "/api/v1/ports/lpt1/relays/4/pulse", {"ms": 1000})
        self.assertEqual(self.register(888), 0x18)
        self.crash()
        time.sleep(max(0.0, asked + 1.2 - time.monotonic()))  # the restart comes after the end
        writes = len(self.writes())
        self.start_http(ports=ports)
        wait_until(lambda: self.register(888) == 0x10, what="the pulse's channel off")
        self.assertIn("channel 4 (Channel 4): its pulse ended while velmorad was not running; switching it off",
                      self.log())
        self.assertIn("the power-on state was written earlier this boot", self.log())
        self.assertEqual(self.writes()[writes:], ["888 0x10"])
        wait_until(lambda: not os.path.exists(self.record()), what="the record to go")

    # The worst moments, each put there exactly by the fake port, which kills the daemon right
    # after a transfer: the pulse's read-modify-write has read the port (its record is written,
    # its "on" is not); its "on" is written (its end not yet recorded); its off is written (the
    # record not yet let go of). The polls come a minute apart, so the read is the pulse's.
    def test_kill_9_at_the_worst_moments(self):
        cases = [("recorded, on not written", "888 read", 0x00), ("on written, end not recorded", "888 0x08", 0x08),
                 ("off written, record kept", "888 0x00", 0x00)]
        for moment, transfer, left_on in cases:
            with self.subTest(moment=moment):
                self.set_register(888, 0x00)
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.root, "writes.log"))
                self.start_http(ports=self.ONE, poll_ms=60000)
                self.kill_after(transfer)
                asked = time.monotonic()
                self.pulse_in_background(4, 300 if moment == "off written, record kept" else 3000)
                self.crash(kill_after=True)
                self.assertEqual((self.register(888), self.recorded()), (left_on, {4}))
                self.start_http(ports=self.ONE)
                wait_until(lambda: "channel 4 (Channel 4): its pulse" in self.log(), what="the record taken up")
                if left_on:
                    self.wait_off(0x08, asked, 3000, "the pulse's end")
                wait_until(lambda: not os.path.exists(self.record()), what="the record to go")
                self.assertEqual(self.register(888), 0x00)
                ons = [line for line in self.writes() if line == "888 0x08"]
                self.assertEqual(ons, [] if moment == "recorded, on not written" else ["888 0x08"],
                                 "a restart never switches a pulse's channel on")
                self.stop()

    # A power cut during a pulse (kill -9, and the reboot empties /run): the saved byte holds the
    # channels as the pulses' ends leave them, also one that was on before its pulse.
    def test_restore_brings_back_no_pulse_after_a_power_cut(self):
        env = {"STATE_DIRECTORY": os.path.join(self.work, "state")}
        os.makedirs(env["STATE_DIRECTORY"])
        saved = os.path.join(env["STATE_DIRECTORY"], "lpt1.byte")

        def saved_text():
            with contextlib.suppress(FileNotFoundError), open(saved) as f:
                return f.read()
        ports = '[port.lpt1]\nport = "lpt1"\npower_on = "restore"\n'
        self.start_http(ports=ports, env=env)
        self.curl("PUT", "/api/v1/ports/lpt1/byte", {"value": 0x81})
        wait_until(lambda: saved_text() == "0x81\n", what="the kept byte")
        self.curl("POST", "/api/v1/ports/lpt1/relays/1/pulse", {"ms": 3000})
        self.curl("POST", "/api/v1/ports/lpt1/relays/3/pulse", {"ms": 3000})
        self.assertEqual(self.register(888), 0x85)
        wait_until(lambda: saved_text() == "0x80\n", what="the byte as the pulses will leave it")
        self.crash()
        self.reboot()
        self.set_register(888, 0x00)
        self.start_http(ports=ports, env=env)
        self.wait_retained(f"{BASE}/lpt1/byte", str(0x80))
        self.assertEqual(self.writes()[-1], "888 0x80")


class TestSystemd(Unattended):
    def test_ready_watchdog_reload_and_stopping(self):
        path = os.path.join(self.work, "notify")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        listener.settimeout(60)
        self.addCleanup(listener.close)
        received = []

        def wait_for(text):
            while True:
                message = listener.recv(4096).decode()
                received.append((time.monotonic(), message))
                if text in message:
                    return message

        self.set_register(888, 0x11)
        self.start_daemon(wait_connected=False, env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "1000000"})
        ready = wait_for("READY=1")
        self.assertIn("STATUS=serving 2 ports", ready)
        # READY comes after the first read-back: the port's state is known by then.
        self.assertEqual(self.curl("GET", "/api/v1/ports/lpt1")[1]["byte"], 0x11)
        first = time.monotonic()
        while time.monotonic() - first < 4.0:
            wait_for("WATCHDOG=1")
        pings = [t for t, m in received if "WATCHDOG=1" in m and t >= first]
        # Every half of WATCHDOG_USEC: 8 in these 4 s. Pings every WATCHDOG_USEC, too late for
        # systemd, would be 4; 6 leaves a busy machine's late timers room.
        self.assertGreaterEqual(len(pings), 6)

        self.daemon.send_signal(signal.SIGHUP)
        self.assertIn("MONOTONIC_USEC=", wait_for("RELOADING=1"))
        wait_for("READY=1")
        self.daemon.send_signal(signal.SIGTERM)
        wait_for("STOPPING=1")
        self.assertEqual(self.daemon.wait(60), 0)


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
