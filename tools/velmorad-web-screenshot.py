#!/usr/bin/python3
"""Renders velmorad's web page into a PNG for the README, in headless Chromium.

    tools/velmorad-web-screenshot.py BUILD_DIR OUT.png [WIDTH]

The daemon runs on a throw-away port tree (velmorad-fakeport from the test build) with a named
port whose channels 1, 3, 4 and 8 are on, and a second port whose device is missing, so that the
picture shows every state.
"""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main():
    build, out = sys.argv[1], os.path.abspath(sys.argv[2])
    width = int(sys.argv[3]) if len(sys.argv) > 3 else 420
    fakeport = os.path.join(build, "tests/daemon/velmorad-fakeport")
    work = tempfile.mkdtemp(prefix="velmora-web-shot-")
    root = os.path.join(work, "root")
    for name, base in (("parport0", 888), ("parport1", 632)):
        os.makedirs(os.path.join(root, "proc", name))
        with open(os.path.join(root, "proc", name, "base-addr"), "w") as f:
            f.write(f"{base}\t0\n")
    os.makedirs(os.path.join(root, "dev"))
    port_file = bytearray(1024)
    port_file[888] = 0x8D
    with open(os.path.join(root, "port"), "wb") as f:
        f.write(port_file)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        http_port = s.getsockname()[1]
    with open(os.path.join(work, "velmorad.toml"), "w") as f:
        f.write(f'node_id = "cellar"\n[mqtt]\nenabled = false\n[http]\nlisten = "127.0.0.1:{http_port}"\n'
                '[port.pumps]\nport = "lpt1"\nnames = ["Pump", "Gate", "Lights", "Fan", "Heater", "Siren", "Valve", "Door"]\n'
                '[port.card]\nport = "/dev/parport9"\n')
    daemon = subprocess.Popen([fakeport, root, "--config", os.path.join(work, "velmorad.toml")],
                              stderr=subprocess.DEVNULL)
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                     f"--window-size={width},600", f"--user-data-dir={work}/chromium"):
        options.add_argument(argument)
    options.binary_location = shutil.which("chromium")
    browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        time.sleep(0.5)
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": width, "height": 600, "deviceScaleFactor": 1, "mobile": False})
        browser.get(f"http://127.0.0.1:{http_port}/")
        for _ in range(100):
            if browser.find_element("id", "connection").text == "Live" and \
                    len(browser.find_elements("css selector", "section.port")) == 2:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        # The whole page, however tall.
        height = browser.execute_script("return document.documentElement.scrollHeight")
        shot = browser.execute_cdp_cmd("Page.captureScreenshot", {
            "captureBeyondViewport": True, "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
        with open(out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    finally:
        browser.quit()
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
