"""The air view in a real browser: Debian's headless Chromium, driven through chromedriver by
Selenium, watches a scripted run (a room, two clients that log in, one post) and sees what a person
would: the nodes on the map and in the table, transmissions appearing, the room's push of the post
reaching the other client's node intact, the counters moving, a clicked node's frames decoded, and
pause and scrub. A screenshot of the page is kept in the build tree.

Exits with status 77 (skipped) when Chromium, chromedriver or Selenium is missing."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
RUN_SCENARIO = os.path.join(ROOT, "tools", "scenario", "run-scenario")
BIN = os.environ.get("VARNHOLT_BIN", os.path.join(ROOT, "build", "debug", "bin"))
ARTIFACTS = os.environ.get("AIRVIEW_ARTIFACTS", tempfile.gettempdir())
SKIP = 77

SCENARIO = {
    "name": "air-view",
    "duration": 30,
    "topology": {"default_link": None, "links": [{"a": "alice", "b": "room"}, {"a": "bob", "b": "room", "snr": 6}]},
    "nodes": [
        {"name": "room", "role": "room", "console": ["set name Lounge"]},
        {"name": "alice", "role": "client", "room": "room", "password": "corvo", "commands": ["login"]},
        {"name": "bob", "role": "client", "room": "room", "password": "corvo"},
    ],
    "actions": [
        {"at": 1, "node": "bob", "do": "login"},
        {"at": 4, "node": "alice", "do": "post seen in the browser"},
    ],
}


# The same air with the medium's duty-cycle reporting and capture timing on, and a client out of
# everyone's reach whose advert nobody hears.
MODELS_SCENARIO = dict(SCENARIO, name="air-view-models", duration=20,
                       medium={"capture_timing": True, "duty_cycle": "etsi-eu868"},
                       nodes=SCENARIO["nodes"] + [{"name": "hermit", "role": "client"}],
                       actions=SCENARIO["actions"] + [{"at": 8, "node": "hermit", "do": "advert"}])


def missing():
    """Why the test cannot run here, or None."""
    if not shutil.which("chromium"):
        return "chromium not found on PATH (Debian's chromium; scripts/install-deps.sh installs it)"
    if not shutil.which("chromedriver"):
        return "chromedriver not found on PATH (Debian's chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Python's selenium is missing for %s (Debian's python3-selenium)" % sys.executable
    return None


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    profile = tempfile.mkdtemp(prefix="air-view-chromium-")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1500,860"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(20)
    return driver, profile


def wait(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("not seen within %g s: %s" % (timeout, what))


class AirViewInBrowser(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(self.tmp.name, "air-view.json")
        with open(path, "w") as f:
            json.dump(MODELS_SCENARIO if "duty_cycle" in self._testMethodName else SCENARIO, f)
        self.run_proc = subprocess.Popen(
            [sys.executable, RUN_SCENARIO, path, "--out", os.path.join(self.tmp.name, "out"), "--bin", BIN,
             "--view", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.driver, self.profile = None, None

    def _read(self):
        for line in self.run_proc.stdout:
            self.lines.append(line)

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
        if self.run_proc.poll() is None:
            self.run_proc.send_signal(signal.SIGTERM)  # the runner stops everything it started
        try:
            self.run_proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.run_proc.kill()
            self.run_proc.wait()
        self.reader.join(timeout=5)
        self.tmp.cleanup()

    def url(self):
        for line in list(self.lines):
            m = re.search(r"watch it live: (http://127\.0\.0\.1:\d+/)", line)
            if m:
                return m.group(1)
        self.assertIsNone(self.run_proc.poll(), "".join(self.lines))
        return None

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def rows(self):
        """The node table as a person reads it: name -> {sent, heard}."""
        return self.js("""
            const out = {};
            for (const tr of document.querySelectorAll('#nodes tbody tr'))
              out[tr.cells[0].textContent] = {sent: +tr.querySelector('.sent').textContent,
                                              heard: +tr.querySelector('.heard').textContent};
            return out;""")

    def transmissions(self):
        return self.js("""return [...document.querySelectorAll('#transmissions li[data-frame]')].map(
            li => ({sender: li.dataset.sender, kind: li.dataset.kind, text: li.textContent,
                    start: +li.dataset.start}));""")

    def test_a_person_watches_a_login_and_a_post(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By

        url = wait(self.url, 30, "the runner's address of the view")
        self.driver, self.profile = browser()
        self.driver.get(url)

        # The nodes: drawn on the map and listed with their counters.
        wait(lambda: set(self.rows()) == {"room", "alice", "bob"}, 20, "the three nodes in the table")
        for name in ("room", "alice", "bob"):
            self.assertIsNotNone(self.js("return window.airView.nodeAt(arguments[0])", name))

        # Transmissions appear as they happen, and the counters move.
        wait(lambda: self.transmissions(), 20, "a transmission in the list")
        first = self.rows()
        wait(lambda: self.rows()["room"]["sent"] > first["room"]["sent"], 20, "the room's sent counter moving")

        # The room pushes alice's post to bob: a TEXT from the room, heard intact at bob's node.
        posted = []

        def push():
            shown = self.transmissions()
            posted.extend(t["start"] for t in shown if t["sender"] == "alice" and t["kind"] == "text")
            return [t for t in shown if t["sender"] == "room" and t["kind"] == "text" and "bob intact" in t["text"]]
        wait(push, 30, "the room's push of the post reaching bob intact")
        self.assertGreater(self.rows()["bob"]["heard"], first["bob"]["heard"])
        # The view counts from the script's start, as the summary and the picture do: alice's post, due
        # at 4 s of the script, goes on the air within a moment of it (the nodes took seconds to start
        # before that, which the medium's clock counts too). The script's start reaches the view as the
        # runner's estimate of the medium's clock, a few milliseconds off on a loaded machine: 0.1 s of
        # slack below, far under the 1.4 s the medium's own origin would add.
        self.assertTrue(posted, "alice's post was not seen in the list")
        self.assertTrue(3.9 <= min(posted) < 5.5, posted)
        self.assertRegex(self.driver.find_element(By.ID, "clock").text, r"^-?\d+\.\d s of the script · medium \d+\.\d s$")

        # Each link's SNR label sits beside its line, not on it.
        labels = self.js("return window.airView.linkLabels()")
        self.assertEqual(len(labels), 2)
        for link in labels:
            b = link["box"]
            for i in range(101):
                px = link["from"][0] + (link["to"][0] - link["from"][0]) * i / 100
                py = link["from"][1] + (link["to"][1] - link["from"][1]) * i / 100
                self.assertFalse(b["x"] <= px <= b["x"] + b["w"] and b["y"] <= py <= b["y"] + b["h"], link)

        # A click on bob's node shows his last frames, decoded.
        at = self.js("return window.airView.nodeAt('bob')")
        canvas = self.driver.find_element(By.ID, "air")
        rect = canvas.rect
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, int(at["x"] - rect["x"] - rect["width"] / 2), int(at["y"] - rect["y"] - rect["height"] / 2)).click().perform()
        # Named as the summary and the picture name it: name, id and the hash a capture shows.
        wait(lambda: re.fullmatch(r"bob \(node 3, hash [0-9A-F]{2}\)", self.driver.find_element(By.ID, "node-title").text),
             10, "bob's panel")
        frames = wait(lambda: self.js("return [...document.querySelectorAll('#node-frames li.frame')].map(li => "
                                      "li.textContent)"), 10, "bob's frames")
        self.assertTrue(any("heard from room: intact" in f and "TEXT DIRECT" in f for f in frames), frames)
        self.assertTrue(any(re.search(r"sent .*ANON_REQUEST FLOOD [0-9a-f]{8} -> [0-9a-f]{2}", f) for f in frames),
                        frames)
        self.driver.save_screenshot(os.path.join(ARTIFACTS, "air-view.png"))

        # Pause stops the clock; scrubbing back to the start shows the air before any frame.
        self.driver.find_element(By.ID, "pause").click()
        def shown_time():
            return float(self.driver.find_element(By.ID, "clock").text.split()[0])
        paused = shown_time()
        time.sleep(0.8)
        self.assertEqual(shown_time(), paused)
        self.js("const s = document.getElementById('scrub'); s.value = 0; s.dispatchEvent(new Event('input'));")
        wait(lambda: not self.transmissions(), 5, "an empty list of transmissions at the start")
        self.driver.find_element(By.ID, "pause").click()
        wait(lambda: self.transmissions(), 5, "the transmissions again when live")
        self.assertEqual(self.js("return [...document.querySelectorAll('#nodes tbody tr')].length"), 3)
        logs = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(logs, [])

    def test_each_stations_duty_cycle_against_its_band(self):
        from selenium.webdriver.common.by import By

        url = wait(self.url, 30, "the runner's address of the view")
        self.driver, self.profile = browser()
        self.driver.get(url)
        # The room's default channel lies in the 869.4-869.65 MHz band, whose limit is 10 %.
        cell = wait(lambda: self.js("""
            for (const tr of document.querySelectorAll('#nodes tbody tr'))
              if (tr.cells[0].textContent === 'room' && tr.querySelector('.band').textContent.includes('/'))
                return [tr.querySelector('.band').textContent, tr.querySelector('.band').title];
            return null;"""), 30, "the room's use of its band")
        self.assertRegex(cell[0], r"^\d+\.\d\d / 10 %$")
        self.assertIn("in 869.400-869.650 MHz, limit 10 %, 0 frames over it", cell[1])
        self.js("window.airView.select(arguments[0])", self.js("return window.airView.nodeAt('room').id"))
        wait(lambda: "against a limit of 10 %" in self.driver.find_element(By.ID, "node-counts").text, 10,
             "the room's duty cycle in its panel")
        # The hermit's advert reached no one: once its receptions are known the list says so, and no
        # frame is left waiting for a receiver.
        wait(lambda: [t for t in self.transmissions() if t["sender"] == "hermit" and "heard by nobody" in t["text"]],
             20, "the hermit's advert heard by nobody")
        logs = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(logs, [])


if __name__ == "__main__":
    why = missing()
    if why:
        print("skipped: " + why)
        sys.exit(SKIP)
    unittest.main()
