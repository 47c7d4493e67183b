#!/usr/bin/python3
"""What the README and doc/ tell a new user to type still works: the shell blocks parse and the
scripts they name exist, the window follows the simulated board velmoractl switches, a broker is
started only where none answers, the configuration its steps make is one velmorad takes, the Home
Assistant YAML loads and sends a pulse the daemon understands at QoS 1, subscribers log in once
the broker refuses anonymous clients, and every link leads somewhere.

    check_readme.py SOURCE_DIR VELMORAD
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

import yaml

SOURCE = VELMORAD = None


def blocks(path):
    """(language, text) of every fenced code block."""
    with open(path) as f:
        text = f.read()
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^ *```(\w*)\n(.*?)^ *```", text, re.M | re.S)]


def unindent(text):
    lines = text.split("\n")
    indent = min((len(line) - len(line.lstrip()) for line in lines if line.strip()), default=0)
    return "\n".join(line[indent:] for line in lines)


class HomeAssistantLoader(yaml.SafeLoader):
    """Home Assistant's YAML: !secret and the like stand for values kept elsewhere."""


HomeAssistantLoader.add_multi_constructor("!", lambda loader, tag, node: f"<{tag}>")


class TestReadme(unittest.TestCase):
    def setUp(self):
        self.readme = os.path.join(SOURCE, "README.md")
        self.code = blocks(self.readme)

    def test_first_command_block(self):
        language, text = self.code[0]
        self.assertEqual(language, "sh")
        subprocess.run(["bash", "-n", "-c", text], check=True)
        for script in re.findall(r"^(scripts/\S+)", text, re.M):
            self.assertTrue(os.access(os.path.join(SOURCE, script), os.X_OK), script)

    def test_every_shell_block_parses(self):
        for path in [self.readme] + [os.path.join(SOURCE, "doc", f) for f in os.listdir(os.path.join(SOURCE, "doc"))
                                     if f.endswith(".md")]:
            for language, text in blocks(path):
                if language == "sh":
                    with self.subTest(path=os.path.basename(path), block=text[:40]):
                        subprocess.run(["bash", "-n", "-c", unindent(text)], check=True)

    # The simulated board's lines: the window follows the port, or its next click would undo what
    # velmoractl switched; --follow is an option the window has.
    def test_the_window_follows_the_simulated_board(self):
        block = next(text for language, text in self.code if "velmoractl --port sim" in text)
        window = next(line for line in block.splitlines() if line.startswith("build/app/velmora "))
        self.assertIn("--follow", window.split("#")[0])
        with open(os.path.join(SOURCE, "ui", "commandline.cpp")) as f:
            self.assertIn('"--follow"', f.read())

    # Step 1: a broker is started only where none answers on port 1883, whoever runs it.
    def test_the_broker_is_started_only_where_none_answers(self):
        line = next(line for language, text in self.code for line in unindent(text).splitlines()
                    if "sudo mosquitto -c" in line)
        self.assertNotIn("pgrep", line)
        check = line.split("||")[0]
        with socket.socket() as listening, socket.socket() as closed:
            listening.bind(("127.0.0.1", 0))
            listening.listen()
            closed.bind(("127.0.0.1", 0))  # bound, never listening: refused
            for port, answers in ((listening.getsockname()[1], True), (closed.getsockname()[1], False)):
                with self.subTest(answers=answers):
                    out = subprocess.run(["bash", "-c", check.replace("1883", str(port))], timeout=30)
                    self.assertEqual(out.returncode == 0, answers)

    # Once the checklist sets allow_anonymous false, every mosquitto_sub the README shows logs in.
    def test_subscribers_log_in_once_anonymous_clients_are_refused(self):
        with open(self.readme) as f:
            text = f.read()
        after = text[text.index("allow_anonymous false"):]
        subscribers = re.findall(r"`(mosquitto_sub\s[^`]*)`", after)
        self.assertTrue(subscribers)
        for command in subscribers:
            self.assertRegex(command, r" -u \S+ ")

    # Step 2 of the daemon's three: the sample with the README's port appended is a configuration
    # velmorad takes, and serves that port.
    def test_the_configuration_steps_make_one_velmorad_takes(self):
        step = next(text for language, text in self.code if "packaging/velmorad.toml" in text)
        with tempfile.TemporaryDirectory() as home:
            script = unindent(step).replace("~/", home + "/").replace("cp packaging/", f"cp {SOURCE}/packaging/")
            subprocess.run(["bash", "-e", "-c", script], check=True)
            out = subprocess.run([VELMORAD, "--check-config", "--config", os.path.join(home, "velmorad.toml")],
                                 capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("[port.bench]", out.stdout)
        self.assertIn("port = 'sim'", out.stdout)

    def test_home_assistant_yaml(self):
        for path in (self.readme, os.path.join(SOURCE, "doc", "velmorad.md")):
            for language, text in blocks(path):
                if language != "yaml":
                    continue
                with self.subTest(path=os.path.basename(path), block=text[:40]):
                    config = yaml.load(text, Loader=HomeAssistantLoader)
                    for script in (config.get("script") or {}).values():
                        for step in script["sequence"]:
                            # Home Assistant calls them actions now; "service:" is the old name.
                            self.assertNotIn("service", step)
                            self.assertEqual(step["action"], "mqtt.publish")
                            topic = step["data"]["topic"].split("/")
                            self.assertEqual((len(topic), topic[3], topic[5]), (6, "relay", "pulse"), topic)
                            self.assertTrue(1 <= int(step["data"]["payload"]) <= 60000)
                            # At QoS 1, so that the daemon's session keeps it over a restart.
                            self.assertEqual(step["data"].get("qos"), 1)

    def test_links_lead_somewhere(self):
        for path in [self.readme] + [os.path.join(SOURCE, "doc", f) for f in os.listdir(os.path.join(SOURCE, "doc"))
                                     if f.endswith(".md")]:
            with open(path) as f:
                text = f.read()
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"\w+:", target):
                    continue
                with self.subTest(path=os.path.basename(path), link=target):
                    file, _, anchor = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
                    self.assertTrue(os.path.exists(linked), linked)
                    if anchor:
                        with open(linked) as f:
                            headings = [re.sub(r"[^\w\- ]", "", h).strip().lower().replace(" ", "-")
                                        for h in re.findall(r"^#+ (.*)$", f.read(), re.M)]
                        self.assertIn(anchor, headings)
        with open(self.readme) as f:
            named = re.findall(r"`(packaging/[\w.-]+)`", f.read())
        for path in named:
            self.assertTrue(os.path.exists(os.path.join(SOURCE, path)), path)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    VELMORAD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
