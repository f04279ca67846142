"""The room's web client in a real browser: Debian's headless Chromium, driven through chromedriver by
Selenium, with two pages on two `room-client --web` clients (alice and bob) and a room with its default
settings on the medium, all real programs on loopback. Each page chooses the room from the adverts
heard and logs in; the two see each other's posts, names and texts shown as text, never as markup;
the history survives a reload and a restart of the client; a post made while the room is away shows
as not acked and goes out, and reaches the other page, once the room is back. Screenshots of alice's
page are kept in the build tree.

Exits with status 77 (skipped) when Chromium, chromedriver or Selenium is missing."""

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
BIN = os.environ.get("VARNHOLT_BIN", os.path.join(ROOT, "build", "debug", "bin"))
ARTIFACTS = os.environ.get("ROOM_WEB_ARTIFACTS", tempfile.gettempdir())
SKIP = 77
TIMEOUT = "15"  # seconds a client waits for the room's answer: a post not acked by then is shown so
BOB = "<b>bob</b>"  # a name from the air that looks like markup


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


def wait(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("not seen within %g s: %s" % (timeout, what))


class Program:
    """One program with its output gathered line by line."""

    def __init__(self, argv, env=None):
        self.argv, self.env = argv, env
        self.lines = []
        self.proc = None

    def start(self):
        self.lines = []
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self.reader.start()
        return self

    def _read(self, proc):
        for line in proc.stdout:
            self.lines.append(line)

    def find(self, pattern, timeout, what):
        def found():
            for line in list(self.lines):
                m = re.search(pattern, line)
                if m:
                    return m
            if self.proc.poll() is not None:
                raise AssertionError("%s ended (status %s):\n%s" % (what, self.proc.returncode, "".join(self.lines)))
            return None
        return wait(found, timeout, what)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.reader.join(timeout=5)
            self.proc.stdin.close()
            self.proc.stdout.close()


class TwoPages(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.programs = []
        self.driver = None
        self.profile = None
        ether = self.program([os.path.join(BIN, "airlume-ether"), "--listen", "127.0.0.1:0"])
        m = ether.find(r"listening on (127\.0\.0\.1:\d+)", 10, "the medium")
        self.ether = m.group(1)
        env = dict(os.environ, ORRERY_ETHER=self.ether, ORRERY_NODE_ID="1", ORRERY_BIND_ADDR="127.0.0.1")
        self.room = self.program([os.path.join(BIN, "simple_room_server"), "-d", self.dir("room")], env)
        self.room.find(r"Room ID: ([0-9A-F]{64})", 20, "the room")

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
        for p in reversed(self.programs):
            p.stop()
        self.tmp.cleanup()

    def dir(self, name):
        return os.path.join(self.tmp.name, name)

    def program(self, argv, env=None):
        p = Program(argv, env).start()
        self.programs.append(p)
        return p

    def client(self, who, node_id, name=None, port=0, extra=()):
        p = self.program([os.path.join(BIN, "room-client"), "--web", "127.0.0.1:%d" % port, "--dir", self.dir(who),
                          "--name", name or who, "--ether", self.ether, "--node-id", str(node_id),
                          "--timeout", TIMEOUT] + list(extra))
        return p, p.find(r"serving (http://127\.0\.0\.1:\d+/)", 20, "room-client --web of " + who).group(1)

    # ---- the browser --------------------------------------------------------------------------------

    def browser(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        self.profile = tempfile.mkdtemp(prefix="room-web-chromium-")
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                     "--user-data-dir=" + self.profile, "--window-size=1100,720"):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        self.driver.set_page_load_timeout(20)

    def page(self, handle):
        self.driver.switch_to.window(handle)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def posts(self):
        """The conversation as a person reads it: author, text, state (own posts), and whether any markup
        from the air became an element."""
        return self.js("""return [...document.querySelectorAll('#posts li')].map(li => ({
            author: li.querySelector('.author').textContent, text: li.querySelector('.text').textContent,
            own: li.classList.contains('own'), state: li.dataset.state,
            shown: li.querySelector('.state-text') ? li.querySelector('.state-text').textContent : '',
            receipts: li.querySelector('.receipts') && !li.querySelector('.receipts').hidden
                ? li.querySelector('.receipts').textContent : '',
            who: li.querySelector('.receipts') ? li.querySelector('.receipts').title : '',
            elements: li.querySelectorAll('.text *, .author *').length}));""")

    def post(self, text):
        from selenium.webdriver.common.by import By
        box = self.driver.find_element(By.ID, "text")
        box.send_keys(text)
        self.driver.find_element(By.ID, "send").click()
        wait(lambda: box.get_attribute("value") == "", 5, "the composer emptied")

    def own(self, text):
        return next((p for p in self.posts() if p["own"] and p["text"] == text), None)

    def other(self, text):
        return next((p for p in self.posts() if not p["own"] and p["text"] == text), None)

    def log_in(self, password):
        from selenium.webdriver.common.by import By
        wait(lambda: self.js("return [...document.querySelectorAll('#rooms li .room-name')].map(e => e.textContent)")
             == ["Room"], 30, "the room (default name Room) among the rooms heard")
        self.driver.find_element(By.CSS_SELECTOR, "#rooms li button").click()
        wait(lambda: self.driver.find_element(By.ID, "login").is_displayed(), 10, "the login form")
        self.driver.find_element(By.ID, "password").send_keys(password)
        self.driver.find_element(By.ID, "login-button").click()
        wait(lambda: "logged in as guest" in self.driver.find_element(By.ID, "room-state").text, 40, "logged in")
        self.assertFalse(self.driver.find_element(By.ID, "login").is_displayed())

    def test_two_pages_a_reload_a_restart_and_a_room_that_goes_away(self):
        alice, alice_url = self.client("alice", 2)
        bob, bob_url = self.client("bob", 3, name=BOB)
        self.browser()
        self.driver.get(alice_url)
        a = self.driver.current_window_handle
        self.driver.switch_to.new_window("window")
        self.driver.get(bob_url)
        b = self.driver.current_window_handle
        self.room.proc.stdin.write("advert\r")  # rather than wait for its first advert
        self.room.proc.stdin.flush()

        # Each page chooses the room from the adverts heard and logs in with the guest password.
        self.page(a)
        self.log_in("corvo")
        self.page(b)
        self.log_in("corvo")

        # Alice posts: acked by the room on her page, then pushed to bob's, named and shown as text.
        hello = "hello bob <img src=x onerror=alert(1)> & <i>you</i>"
        self.page(a)
        self.post(hello)
        wait(lambda: (self.own(hello) or {}).get("state") == "acked", 40, "alice's post acked")
        self.assertEqual(self.own(hello)["shown"], "acked by the room")
        self.page(b)
        wait(lambda: self.other(hello), 60, "alice's post on bob's page")
        # Her name comes with her client's advert, which a slow machine may carry after the push.
        seen = wait(lambda: (lambda s: s if s and s["author"] == "alice" else None)(self.other(hello)), 30,
                    "alice's name on her post on bob's page")
        self.assertEqual((seen["author"], seen["elements"]), ("alice", 0))

        # Bob answers; alice's page shows it under his name, as text.
        self.post("hi alice")
        wait(lambda: (self.own("hi alice") or {}).get("state") == "acked", 40, "bob's post acked")
        self.page(a)
        seen = wait(lambda: self.other("hi alice"), 60, "bob's post on alice's page")
        self.assertEqual((seen["author"], seen["elements"]), (BOB, 0))

        # Alice asks the room who has her post: bob, its one other client.
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, "receipts-button").click()
        wait(lambda: (self.own(hello) or {}).get("receipts") == "· delivered to 1 of 1", 40, "alice's receipts")
        self.assertEqual(self.own(hello)["who"], "delivered to " + BOB)

        # A reload shows the conversation again, from the client's history.
        self.page(b)
        self.driver.refresh()
        conversation = [(hello, False), ("hi alice", True)]
        wait(lambda: [(p["text"], p["own"]) for p in self.posts()] == conversation, 10, "bob's history after a reload")

        # So does a restart of bob's client (on the same port, with its password and room at hand).
        bob.stop()
        password = self.dir("bob-password")
        with open(password, "w") as f:
            f.write("corvo\n")
        port = int(bob_url.rsplit(":", 1)[1].strip("/"))
        bob, _ = self.client("bob", 3, name=BOB, port=port, extra=["--room", "Room", "--password-file", password])
        self.driver.refresh()
        wait(lambda: [(p["text"], p["own"]) for p in self.posts()] == conversation, 15, "bob's history after a restart")
        wait(lambda: "logged in as guest" in self.js("return document.getElementById('room-state').textContent"), 40,
             "bob logged in again by himself")

        # The room goes away: alice's post is sent, not acked, and says so.
        self.room.stop()
        away = "posted while the room was away"
        self.page(a)
        self.post(away)
        wait(lambda: (self.own(away) or {}).get("state") == "sent", 10, "the post sent")
        wait(lambda: (self.own(away) or {}).get("state") == "unacked", 40, "the post not acked")
        self.assertIn("not acked", self.own(away)["shown"])
        self.assertEqual(self.own(hello)["state"], "acked")
        self.driver.save_screenshot(os.path.join(ARTIFACTS, "room-web-away.png"))

        # The room comes back with its default settings: the post goes out and reaches bob.
        self.room.start()
        self.room.find(r"Room ID: ", 20, "the room again")
        wait(lambda: (self.own(away) or {}).get("state") == "acked", 90, "the post acked once the room is back")
        # Bob's client learns that the room is back from its advert, and logs in again (the room forgot
        # its guests). Its one advert after the start can be lost in a collision on the air, so its
        # operator sends more, as one would, until bob has the post.
        self.page(b)
        adverted = [0.0]

        def on_bobs_page():
            if time.time() - adverted[0] > 15:
                adverted[0] = time.time()
                self.room.proc.stdin.write("advert\r")
                self.room.proc.stdin.flush()
            return self.other(away)
        wait(on_bobs_page, 90, "the post on bob's page")
        self.page(a)
        self.driver.save_screenshot(os.path.join(ARTIFACTS, "room-web.png"))
        for handle in (a, b):
            self.page(handle)
            logs = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
            self.assertEqual(logs, [])


if __name__ == "__main__":
    why = missing()
    if why:
        print("skipped: " + why)
        sys.exit(SKIP)
    unittest.main()
