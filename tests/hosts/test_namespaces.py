"""Nodes on different hosts meet on one medium: the medium server in a network namespace of its own,
two room servers in two more, the three joined by a bridge (in a fourth namespace, so that nothing
of this machine's own network changes). Each room server reaches the medium through ORRERY_ETHER and
binds to its host's address through ORRERY_BIND_ADDR; an advert sent by one is heard intact by the
other. The namespaces are made and removed by the test; without the right to make them (not root,
no CAP_SYS_ADMIN, no ip command) it is skipped and says why."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("VARNHOLT_BIN", "")
NET = "10.77.0"  # a network inside the namespaces only
PORT = 47100


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True, check=check, timeout=10)


class Hosts:
    """Namespaces `<tag>h` (the bridge) and one per host, each linked to the bridge by a veth pair."""

    def __init__(self, tag):
        self.tag = tag
        self.hub = tag + "h"
        self.made = []

    def make(self, hosts):
        ip("netns", "add", self.hub)
        self.made.append(self.hub)
        ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
        ip("-n", self.hub, "link", "set", "br0", "up")
        for i, (name, addr) in enumerate(hosts):
            ns = self.tag + name
            ip("netns", "add", ns)
            self.made.append(ns)
            inside, outside = "%sv%d" % (self.tag, i), "%sp%d" % (self.tag, i)
            ip("link", "add", inside, "netns", ns, "type", "veth", "peer", "name", outside, "netns", self.hub)
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", addr + "/24", "dev", inside)
            ip("-n", ns, "link", "set", inside, "up")
            ip("-n", self.hub, "link", "set", outside, "master", "br0")
            ip("-n", self.hub, "link", "set", outside, "up")

    def run(self, name, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.tag + name] + argv, **kw)

    def remove(self):
        for ns in reversed(self.made):
            ip("netns", "del", ns, check=False)
        self.made = []


def cannot_make_namespaces():
    if shutil.which("ip") is None:
        return "no ip command (iproute2)"
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    probe = "orrprobe%d" % os.getpid()
    r = ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    ip("netns", "del", probe, check=False)
    return None


class NodesOnSeparateHosts(unittest.TestCase):
    def setUp(self):
        why = cannot_make_namespaces()
        if why:
            self.skipTest(why)
        for prog in ("airlume-ether", "simple_room_server"):
            if not os.access(os.path.join(BIN, prog), os.X_OK):
                self.skipTest("%s not built in VARNHOLT_BIN=%r" % (prog, BIN))
        self.hosts = Hosts("orr%d" % (os.getpid() % 100000))
        self.addCleanup(self.hosts.remove)
        self.hosts.make([("m", NET + ".1"), ("a", NET + ".2"), ("b", NET + ".3")])
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.procs = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()

    def start_room(self, host, node_id, addr):
        env = dict(os.environ, ORRERY_ETHER="udp://%s.1:%d" % (NET, PORT), ORRERY_BIND_ADDR=addr,
                   ORRERY_NODE_ID=str(node_id))
        d = os.path.join(self.dir, host)
        os.makedirs(d)
        log = open(os.path.join(self.dir, host + ".log"), "w")
        self.addCleanup(log.close)
        p = self.hosts.run(host, [os.path.join(BIN, "simple_room_server"), "-d", d], env=env,
                           stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def test_an_advert_crosses_from_one_host_to_another(self):
        err_path = os.path.join(self.dir, "ether.err")
        with open(err_path, "w") as err:
            ether = self.hosts.run("m", [os.path.join(BIN, "airlume-ether"), "--listen", "%s.1:%d" % (NET, PORT),
                                         "--verbose"], stdout=subprocess.PIPE, stderr=err, text=True)
        self.procs.append(ether)
        self.assertIn("listening on %s.1:%d" % (NET, PORT), ether.stdout.readline())

        room_a = self.start_room("a", 21, NET + ".2")
        self.start_room("b", 22, NET + ".3")

        def medium_log():
            with open(err_path) as f:
                return f.read()

        deadline = time.time() + 20
        while time.time() < deadline and not all(
                re.search(r"station %d .*%s:\d+" % (i, re.escape(a)), medium_log())
                for i, a in ((21, NET + ".2"), (22, NET + ".3"))):
            time.sleep(0.1)
        self.assertRegex(medium_log(), r"station 21 .*%s\.2:\d+" % re.escape(NET))
        self.assertRegex(medium_log(), r"station 22 .*%s\.3:\d+" % re.escape(NET))

        # The room on host a adverts now; the medium hands it to the room on host b.
        room_a.stdin.write(b"advert\r")
        room_a.stdin.flush()
        time.sleep(4)
        ether.terminate()
        ether.wait(10)
        m = re.search(r"frames (\d+), intact (\d+)", medium_log())
        self.assertIsNotNone(m, medium_log())
        self.assertGreaterEqual(int(m.group(1)), 1)
        self.assertGreaterEqual(int(m.group(2)), 1, "a frame from host a reached host b intact")


if __name__ == "__main__":
    unittest.main()
