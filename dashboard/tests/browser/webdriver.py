"""A small WebDriver client (standard library only) for Chromium headless
through chromedriver on loopback, with the browser's console and network logs
and PNG checks for screenshots."""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

SKIP = 77  # ctest SKIP_RETURN_CODE


def find_browser():
    """(chromium, chromedriver) or None when either is missing."""
    chromium = os.environ.get("AMPGAIN_CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("AMPGAIN_CHROMEDRIVER") or shutil.which("chromedriver")
    if not all(p and os.access(p, os.X_OK) for p in (chromium, driver)):
        return None
    return chromium, driver


def browser_flags(user_data_dir):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-dev-shm-usage", "--window-size=1400,1000",
             "--user-data-dir=" + user_data_dir]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to run as root with it
    return flags


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    # Zombies count as gone: ps shows their state as Z.
    states = subprocess.run(["ps", "-o", "stat=", "-g", str(pgid)], capture_output=True,
                            text=True).stdout.split()
    return any(not s.startswith("Z") for s in states)


def stop_group(pgid, grace=10):
    """SIGTERM to the process group, SIGKILL to what is left after `grace` s."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.time() + grace
        while time.time() < deadline:
            if not group_alive(pgid):
                return
            time.sleep(0.05)


class WebDriverError(RuntimeError):
    pass


class Browser:
    """One chromedriver and one browser session; close() stops both."""

    def __init__(self, chromium, driver, log_dir):
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="ampgain-chromium-")
        self.driver_log = open(os.path.join(log_dir, "chromedriver.log"), "w")
        self.process = subprocess.Popen(
            [driver, "--port=%d" % self.port, "--allowed-ips=127.0.0.1"],
            stdout=self.driver_log, stderr=subprocess.STDOUT, start_new_session=True)
        # For a CI stage that must stop the browser even if this process is
        # killed: the driver's process group.
        self.pid_file = os.path.join(log_dir, "chromedriver.pgid")
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % self.process.pid)
        self.base = "http://127.0.0.1:%d" % self.port
        self.session = None
        try:
            self._wait_ready()
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "goog:chromeOptions": {"binary": chromium,
                                       "args": browser_flags(self.profile)},
                "goog:loggingPrefs": {"browser": "ALL", "performance": "ALL"},
            }}}
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except Exception:
            self.close()
            raise

    def _wait_ready(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise WebDriverError("chromedriver exited with %d" % self.process.returncode)
            try:
                if self._call("GET", "/status").get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.1)
        raise WebDriverError("chromedriver did not start")

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                reply = json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            reply = json.loads(e.read().decode() or "{}")
            raise WebDriverError("%s %s: %s" % (method, path, reply.get("value", reply)))
        return reply.get("value")

    def _s(self, method, path, body=None):
        return self._call(method, "/session/%s%s" % (self.session, path), body)

    def get(self, url):
        self._s("POST", "/url", {"url": url})

    def run(self, script, *args):
        return self._s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self._s("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, css):
        found = self._s("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self._s("POST", "/element/%s/click" % self.find(css), {})

    def screenshot(self, css=None):
        if css is None:
            return base64.b64decode(self._s("GET", "/screenshot"))
        return base64.b64decode(self._s("GET", "/element/%s/screenshot" % self.find(css)))

    def log(self, kind):
        return self._s("POST", "/se/log", {"type": kind})

    def wait_for(self, script, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.run(script):
                return
            time.sleep(0.05)
        raise WebDriverError("timed out waiting for: " + script)

    def close(self):
        if self.session:
            try:
                self._s("DELETE", "")
            except (OSError, WebDriverError):
                pass
            self.session = None
        # The driver's whole process group: the browser it started too.
        stop_group(self.process.pid)
        self.process.wait()
        if os.path.exists(self.pid_file):
            os.remove(self.pid_file)
        self.driver_log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def requests_made(performance_log):
    """Every URL the page asked for, from the DevTools network events."""
    urls = []
    for entry in performance_log:
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def png_pixels(png):
    """(width, height, rows of RGB(A) byte strings) of an 8-bit PNG."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        chunk = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    width, height, depth, colour = header[0], header[1], header[2], header[3]
    if depth != 8 or colour not in (2, 6):
        raise ValueError("unexpected PNG format")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def distinct_colours(png, step=3):
    width, height, bpp, rows = png_pixels(png)
    colours = set()
    for y in range(0, height, step):
        row = rows[y]
        for x in range(0, width, step):
            colours.add(row[x * bpp:x * bpp + 3])
    return width, height, len(colours)
