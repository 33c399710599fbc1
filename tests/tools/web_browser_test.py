#!/usr/bin/python3
"""vexa web in a real browser: Debian's headless chromium, driven through
chromedriver's WebDriver protocol (plain HTTP, so nothing beyond the
standard library), loads the page that vexa web serves for vexa-sim --truck
and reads its DOM: the parameter values, the fault rows and lamps, the
traffic rows with their rates, the board's identity and the connection
state.  A second case ends the simulator and starts another behind the
same port name (a symlink, as udev's /dev/serial/by-id names are) and
watches the page say so and recover.  No request of the page may leave
127.0.0.1: chromium resolves no other name, and the page's own resource
list and vexa web's access log name nothing else.

Environment: VEXA_TOOL, VEXA_SIM_PROGRAM, VEXA_CHROMEDRIVER, VEXA_CHROMIUM,
VEXA_ARTEFACTS (where the screenshot goes)."""

import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

VEXA = os.environ.get("VEXA_TOOL", "vexa")
SIM = os.environ.get("VEXA_SIM_PROGRAM", "vexa-sim")
CHROMEDRIVER = os.environ.get("VEXA_CHROMEDRIVER", "/usr/bin/chromedriver")
CHROMIUM = os.environ.get("VEXA_CHROMIUM", "/usr/lib/chromium/chromium")
ARTEFACTS = os.environ.get("VEXA_ARTEFACTS", tempfile.gettempdir())


def poll(fn, timeout, what):
    """fn() until it returns something true, or fail after `timeout` s."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """A child process whose first line of standard output is read."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def first_line(self, timeout=10):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("no first line from %s" % self.proc.args[0])
        return self.proc.stdout.readline().strip()

    def stop(self):
        """Ends it with SIGTERM; its exit status and standard error."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


def stop_web(web):
    """vexa web ends on SIGTERM with status 143, saying nothing (a
    sanitizer's report would be on its standard error)."""
    status, err = web.stop()
    assert (status, err) == (143, ""), (status, err)


class Browser:
    """Headless chromium through chromedriver."""

    def __init__(self, profile):
        self.port = free_port()
        self.driver = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        poll(self._up, 10, "chromedriver")
        args = [
            "--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1700",
            "--user-data-dir=" + profile, "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps",
            # Every name but the local server's address fails to resolve.
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        ]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self._call("POST", "/session", caps)["sessionId"]

    def _up(self):
        try:
            return self._call("GET", "/status")["ready"]
        except (OSError, urllib.error.URLError):
            return False

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method, data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.load(r)["value"]

    def open(self, url):
        self._call("POST", "/session/%s/url" % self.session, {"url": url})

    def js(self, script):
        return self._call("POST", "/session/%s/execute/sync" % self.session, {"script": script, "args": []})

    def screenshot(self, path):
        png = base64.b64decode(self._call("GET", "/session/%s/screenshot" % self.session))
        with open(path, "wb") as f:
            f.write(png)
        return png

    def quit(self):
        try:
            self._call("DELETE", "/session/%s" % self.session)
        finally:
            self.driver.terminate()
            self.driver.wait(10)


# What the page shows, read from its DOM.
READ_PAGE = """
const values = {};
for (const tr of document.querySelectorAll('#values tbody tr')) {
  values[tr.dataset.key] = {status: tr.dataset.status, value: tr.dataset.value === undefined ? null : Number(tr.dataset.value),
                            text: tr.querySelector('td.value').textContent};
}
const faults = [...document.querySelectorAll('#faults tr.fault')].map(tr => ({
  source: Number(tr.dataset.source), port: Number(tr.dataset.port), spn: Number(tr.dataset.spn),
  fmi: Number(tr.dataset.fmi), oc: tr.dataset.oc}));
const lamps = {};
for (const s of document.querySelectorAll('#lamps .sender')) {
  lamps[s.dataset.sender] = Object.fromEntries([...s.querySelectorAll('.lamp')].map(l => [l.dataset.lamp, l.dataset.state]));
}
const rows = {};
for (const tr of document.querySelectorAll('#traffic tbody tr')) {
  rows[tr.dataset.row] = {count: Number(tr.querySelector('td.count').textContent),
                          rate: Number(tr.querySelector('td.rate').textContent)};
}
const c = document.getElementById('connection');
return {values, faults, lamps, rows, connection: c.dataset.state, connection_text: c.textContent,
        identity: document.getElementById('identity').textContent,
        updates: Number(document.body.dataset.updates || 0),
        plots: document.querySelectorAll('#plots .plot canvas').length, chart: typeof window.Chart,
        obd_faults: document.getElementById('obd-faults').textContent,
        obd_ecus: Object.fromEntries([...document.querySelectorAll('#obd-ecus .sender')].map(e =>
          [e.dataset.ecu, {answering: e.dataset.answering, mil: e.querySelector('.lamp').dataset.state}])),
        obd_codes: [...document.querySelectorAll('#obd-codes tr.obd-code')].map(tr =>
          [tr.dataset.ecu, tr.dataset.code, tr.dataset.kind]).sort(),
        resources: performance.getEntriesByType('resource').map(e => e.name)
                   .concat(performance.getEntriesByType('navigation').map(e => e.name))};
"""

ENGINE_SPEED = "j1939/1/00/190"


class Dashboard:
    """vexa-sim --truck behind a symlink, vexa web on it, a browser on the page."""

    def __init__(self, obd=False, sim_args=("--truck",)):
        self.dir = tempfile.mkdtemp(prefix="vexa-web-")
        self.sim = None
        self.sim_args = list(sim_args)
        self.link = os.path.join(self.dir, "board")
        self.start_sim()
        self.log = os.path.join(self.dir, "access.log")
        args = [VEXA, "web", "--port", self.link, "--listen", "127.0.0.1:0", "--access-log", self.log]
        self.web = Program(args + (["--obd"] if obd else []))
        line = self.web.first_line()
        assert line.startswith("serving http://127.0.0.1:"), line
        self.url = line.split()[1]
        self.browser = Browser(os.path.join(self.dir, "profile"))
        self.browser.open(self.url)

    def start_sim(self):
        """A new simulator, the link pointing at it."""
        self.sim = Program([SIM] + self.sim_args)
        path = self.sim.first_line()
        tmp = self.link + ".new"
        os.symlink(path, tmp)
        os.replace(tmp, self.link)

    def page(self):
        return self.browser.js(READ_PAGE)

    def close(self):
        try:
            self.browser.quit()
        finally:
            try:
                stop_web(self.web)
            finally:
                if self.sim:
                    self.sim.stop()
                shutil.rmtree(self.dir, ignore_errors=True)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Dashboard(obd=True)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def wait_page(self, ready, what, timeout=10):
        return poll(lambda: (lambda p: p if ready(p) else None)(self.d.page()), timeout, what)

    def test_values_faults_and_traffic_match_the_truck(self):
        p = self.wait_page(lambda p: ENGINE_SPEED in p["values"] and len(p["faults"]) == 3
                           and "obd/0/0C" in p["values"] and "j1939/2/21/171" in p["values"]
                           and p["obd_faults"] != "not read"
                           and p["rows"].get("j1939/1 0F004 00", {}).get("count", 0) > 100,
                           "values, faults and rows", 15)
        v = p["values"]
        # The truck's ranges (vexa_sim_truck.cpp): each value as J1939-71 scales it.
        expected = {
            ENGINE_SPEED: (900, 1900, "rpm"),          # EEC1 engine speed
            "j1939/1/00/110": (83, 93, "degC"),        # ET1 coolant
            "j1939/1/00/183": (9.9, 26.1, "L/h"),      # LFE1 fuel rate
            "j1939/1/00/168": (27.2, 28.0, "V"),       # VEP1 battery
            "j1939/2/17/84": (39.9, 80.1, "km/h"),     # CCVS1 vehicle speed
            "j1939/2/17/96": (5, 75, "%"),             # DD1 fuel level
            "j1939/2/21/171": (16.9, 20.1, "degC"),    # AMB ambient air
        }
        for key, (lo, hi, unit) in expected.items():
            self.assertEqual(v[key]["status"], "valid", key)
            self.assertTrue(lo <= v[key]["value"] <= hi, "%s: %r" % (key, v[key]))
            self.assertTrue(v[key]["text"].endswith(" " + unit), v[key])
        # The OBD-II ECU's answers to the requests of --obd.
        self.assertEqual(v["obd/0/0C"]["status"], "valid")
        self.assertTrue(v["obd/0/0C"]["text"].endswith(" rpm"), v["obd/0/0C"])

        # The engine's DM1: three faults, the amber warning lamp on.
        self.assertEqual(sorted((f["spn"], f["fmi"], f["oc"]) for f in p["faults"]),
                         [(100, 1, "1"), (110, 0, "3"), (168, 4, "7")])
        self.assertTrue(all(f["source"] == 0 and f["port"] == 1 for f in p["faults"]))
        self.assertEqual(p["lamps"], {"1/0": {"malfunction": "off", "red_stop": "off", "amber_warning": "on",
                                              "protect": "off"}})
        # The truck's OBD-II ECU answers on the board's OBD-II channel only:
        # the trouble codes over ISO-TP on raw CAN find no ECU.
        self.assertEqual(p["obd_faults"], "no ECU answered")
        self.assertEqual(p["obd_codes"], [])

        # Rows by PGN and source, with the rates the truck sends at.
        rates = {"j1939/1 0F004 00": (40, 60), "j1939/1 0FEF2 00": (7, 13), "j1939/2 0FEF1 17": (7, 13),
                 "j1939/2 0FEF5 21": (0.6, 1.4)}
        for row, (lo, hi) in rates.items():
            self.assertIn(row, p["rows"])
            self.assertTrue(lo <= p["rows"][row]["rate"] <= hi, "%s: %r" % (row, p["rows"][row]))
        self.assertEqual(p["connection"], "connected")
        self.assertIn("firmware ", p["identity"])
        self.assertIn("port " + self.d.link, p["identity"])
        self.assertEqual(p["chart"], "function")
        self.assertGreaterEqual(p["plots"], 5)

    def test_values_update_a_few_times_a_second(self):
        first = self.wait_page(lambda p: p["values"].get(ENGINE_SPEED, {}).get("value") is not None, "engine speed")
        start = time.monotonic()
        later = self.wait_page(lambda p: p["values"][ENGINE_SPEED]["value"] != first["values"][ENGINE_SPEED]["value"]
                               and p["rows"]["j1939/1 0F004 00"]["count"] > first["rows"]["j1939/1 0F004 00"]["count"],
                               "a new engine speed", 5)
        self.assertLess(time.monotonic() - start, 2.0)
        # At most a few updates a second, whatever the bus carries (EEC1 alone 50 a second).
        time.sleep(2.0)  # a span to count updates in, not a synchronisation
        counted = self.d.page()["updates"] - later["updates"]
        self.assertLessEqual(counted, 2.0 / 0.5 + 2)
        self.assertGreaterEqual(counted, 2)

    def test_screenshot_and_no_request_leaves_the_local_server(self):
        self.wait_page(lambda p: len(p["faults"]) == 3 and p["plots"] >= 5, "a full page")
        # Each plot draws a line (history points come once a second).
        poll(lambda: self.d.browser.js(
            "return [...document.querySelectorAll('#plots .plot canvas')]"
            ".every(c => Chart.getChart(c).data.datasets[0].data.length >= 3)"), 10, "lines in the plots")
        os.makedirs(ARTEFACTS, exist_ok=True)
        png = self.d.browser.screenshot(os.path.join(ARTEFACTS, "web_dashboard.png"))
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        p = self.d.page()
        self.assertTrue(p["resources"])
        for name in p["resources"]:
            self.assertTrue(name.startswith(self.d.url) or name.startswith("data:"), name)
        host = self.d.url[len("http://"):].rstrip("/")
        with open(self.d.log) as f:
            lines = [line.split() for line in f]
        self.assertTrue(lines)
        for addr, method, host_header, target in lines:
            self.assertEqual((addr, host_header), ("127.0.0.1", host))
            self.assertIn((method, target), {("GET", "/"), ("GET", "/style.css"), ("GET", "/chart.js"),
                                             ("GET", "/app.js"), ("GET", "/events")})



class ObdCodesTest(unittest.TestCase):
    """vexa web --obd on vexa-sim --diag: the engine's and the
    transmission's trouble codes and MIL, read every few seconds, and gone
    at the next read once cleared."""

    @classmethod
    def setUpClass(cls):
        cls.d = Dashboard(obd=True, sim_args=("--diag",))

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def wait_page(self, ready, what, timeout):
        return poll(lambda: (lambda p: p if ready(p) else None)(self.d.page()), timeout, what)

    def test_codes_per_ecu_with_their_kind_and_mil_and_a_clear(self):
        stored = [["7E8", "P0171", "pending"], ["7E8", "P0301", "permanent"], ["7E8", "P0301", "stored"],
                  ["7E8", "P0420", "stored"], ["7E9", "P0700", "stored"], ["7E9", "U0100", "stored"]]
        p = self.wait_page(lambda p: p["obd_codes"] == stored, "the codes of both ECUs", 10)
        self.assertEqual(p["obd_ecus"], {"7E8": {"answering": "true", "mil": "on"},
                                         "7E9": {"answering": "true", "mil": "on"}})
        self.assertEqual(p["obd_faults"], "")
        # The PIDs of the board's OBD-II channel go on beside the reads.
        self.assertEqual(p["values"].get("obd/0/0C", {}).get("status"), "valid", p["values"].keys())

        # Service 04 to every ECU, from the page's own form of sending: the
        # stored and pending codes go at the next read, the permanent one
        # stays, the MILs go off.  Padded to 8 bytes, as ISO 15765-4 wants
        # every diagnostic frame: an ECU takes no shorter one.
        req = urllib.request.Request(self.d.url + "api/send", data=b"7DF#0104CCCCCCCCCCCC", method="POST",
                                     headers={"X-Vexa-Send": "1"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        p = self.wait_page(lambda p: p["obd_codes"] == [["7E8", "P0301", "permanent"]]
                           and p["obd_ecus"].get("7E9", {}).get("mil") == "off", "the codes after the clear", 15)
        self.assertEqual(p["obd_ecus"], {"7E8": {"answering": "true", "mil": "off"},
                                         "7E9": {"answering": "true", "mil": "off"}})

class BoardGoneTest(unittest.TestCase):
    def test_board_that_goes_away_is_shown_at_once_and_comes_back(self):
        d = Dashboard()
        try:
            page = poll(lambda: (lambda p: p if p["connection"] == "connected" and ENGINE_SPEED in p["values"]
                                 else None)(d.page()), 10, "the connected page")
            d.sim.stop()
            start = time.monotonic()
            gone = poll(lambda: (lambda p: p if p["connection"] == "gone" else None)(d.page()), 5, "board gone")
            self.assertLess(time.monotonic() - start, 2.0)
            # Why: it went away, or, on a page read after the tool's first
            # try to open it again (half a second later), it cannot be opened.
            self.assertRegex(gone["connection_text"], "went away|cannot open")
            d.start_sim()
            back = poll(lambda: (lambda p: p if p["connection"] == "connected" else None)(d.page()), 10,
                        "board back")
            self.assertIn("port " + d.link, back["identity"])
            # Traffic flows again: the engine speed row counts on.
            count = back["rows"].get("j1939/1 0F004 00", {}).get("count", 0)
            poll(lambda: d.page()["rows"].get("j1939/1 0F004 00", {}).get("count", 0) > count + 20, 5,
                 "traffic after the board came back")
            self.assertEqual(page["connection"], "connected")
        finally:
            d.close()


def post(url, body, headers):
    req = urllib.request.Request(url + "api/send", data=body.encode(), method="POST", headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Served(unittest.TestCase):
    """vexa web on a truck of its own, without a browser."""

    def serve(self, *extra):
        sim = Program([SIM, "--truck"])
        path = sim.first_line()
        web = Program([VEXA, "web", "--port", path] + list(extra))
        line = web.first_line()
        port = line.split()[1].rsplit(":", 1)[1].rstrip("/")
        self.addCleanup(sim.stop)
        self.addCleanup(stop_web, web)
        url = "http://127.0.0.1:%s/" % port
        # Sending waits for the board to be open.
        poll(lambda: json.load(urllib.request.urlopen(url + "api/state", timeout=10))["connection"]["state"]
             == "connected", 10, "the board")
        return line, url


class AccessTest(Served):
    """Sending from the page: on another address only with the token."""

    def test_another_address_is_read_only_without_a_token(self):
        line, url = self.serve("--listen", "0.0.0.0:0")
        self.assertTrue(line.endswith("(read-only)"), line)
        status, text = post(url, "123#DEADBEEF", {"X-Vexa-Send": "1"})
        self.assertEqual(status, 403)
        self.assertIn("read-only", text)
        state = json.load(urllib.request.urlopen(url + "api/state", timeout=10))
        self.assertEqual(state["access"], {"writable": False, "token": False})

    def test_another_address_sends_with_the_token_only(self):
        _, url = self.serve("--listen", "0.0.0.0:0", "--token", "s3cret-token")
        self.assertEqual(post(url, "123#DEADBEEF", {"X-Vexa-Send": "1"})[0], 403)
        self.assertEqual(post(url, "123#DEADBEEF", {"X-Vexa-Send": "1", "X-Vexa-Token": "wrong-token!"})[0], 403)
        self.assertEqual(post(url, "123#DEADBEEF", {"X-Vexa-Send": "1", "X-Vexa-Token": "s3cret-token"}),
                         (200, "sent 123#DEADBEEF\n"))

    def test_loopback_refuses_other_host_names_and_cross_site_posts(self):
        _, url = self.serve("--listen", "127.0.0.1:0")
        req = urllib.request.Request(url, headers={"Host": "attacker.example:80"})
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(e.exception.code, 403)
        # A form of another site cannot set X-Vexa-Send.
        self.assertEqual(post(url, "123#DEADBEEF", {})[0], 403)
        self.assertEqual(post(url, "123#DEADBEEF", {"X-Vexa-Send": "1"}), (200, "sent 123#DEADBEEF\n"))

    def test_bad_addresses_and_short_tokens_are_refused_before_anything_starts(self):
        for args, message in [
                (["--listen", "127.0.0.1"], "vexa: --listen: HOST:PORT is needed, not 127.0.0.1\n"),
                (["--listen", "127.0.0.1:99999"], "vexa: --listen: port: a whole number from 0 to 65535 is needed, "
                                                  "not 99999\n"),
                (["--listen", "0.0.0.0:0", "--token", "short"], "vexa: --token: at least 8 characters are needed\n")]:
            r = subprocess.run([VEXA, "web", "--port", "/nonexistent"] + args, capture_output=True, text=True,
                               timeout=10)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", message), args)


class ClientsTest(Served):
    """Clients that misbehave hold only what is theirs."""

    def stream(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        return s

    def test_streams_are_bounded_and_a_stream_that_never_reads_stops_nobody(self):
        _, url = self.serve("--listen", "127.0.0.1:0")
        port = int(url.rsplit(":", 1)[1].rstrip("/"))
        # Eight streams that never read after their first bytes.
        idle = [self.stream(port) for _ in range(8)]
        for s in idle:
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))
        ninth = self.stream(port)
        self.assertTrue(ninth.recv(64).startswith(b"HTTP/1.1 503"))
        ninth.close()
        # The rest of the server answers meanwhile.
        state = json.load(urllib.request.urlopen(url + "api/state", timeout=10))
        self.assertEqual(state["connection"]["state"], "connected")
        for s in idle:
            s.close()
        # Their places come free once they are gone.
        def streams_again():
            s = self.stream(port)
            try:
                return s.recv(64).startswith(b"HTTP/1.1 200")
            finally:
                s.close()
        poll(streams_again, 10, "a stream after the others closed")

    def test_a_request_body_beyond_its_bound_is_refused(self):
        _, url = self.serve("--listen", "127.0.0.1:0")
        self.assertEqual(post(url, "1" * 100000, {"X-Vexa-Send": "1"})[0], 413)
        self.assertEqual(post(url, "123#DEADBEEF", {"X-Vexa-Send": "1"}), (200, "sent 123#DEADBEEF\n"))


if __name__ == "__main__":
    unittest.main()
