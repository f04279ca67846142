"""One run of a scenario: the medium, a monitor, the rooms, relays and clients, the scripted actions,
and everything they said, collected for the summary.

In simulated time (clock "sim") the medium keeps the clock and the runner's monitor is the script:
every action happens at exactly its simulated time, with the world at rest; a console line or a
command written to a node counts as work the node must finish before time moves on, and a node being
started holds time until it has joined. Times are then the nodes' own wall clock (the start epoch plus
simulated time), so that a run repeats exactly."""

import heapq
import json
import os
import re
import shutil
import signal
import stat
import threading
import time

from . import etherwire, launch, limits, priority, processes
from .monitor import Monitor
from .scenario import medium_args, room_radio_lines

LISTENING = re.compile(r"listening on ([0-9.]+):(\d+)")
SERVING = re.compile(r"air-view: serving (http://\S+)")
AIR_VIEW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "air-view", "air-view")
ROOM_ID = re.compile(r"Room ID: ([0-9A-Fa-f]{64})")
START_TIMEOUT = 15.0
CONSOLE_GAP = 0.3
QUIET_ABOVE = 40  # with more nodes than this, starting is reported per batch, not per node
# Simulated time: a node's set-up (a second's pause, then its identity) is over this long after it
# starts; clients drain their last answers within this long of their input's end.
SETTLE_S = 2.0
DRAIN_S = 12.0
START_EPOCH = 1767225600  # the medium's default: 2026-01-01T00:00:00Z
WATCH_EVERY = 0.02  # how often the logs of rooms and relays being started are read
REPORT_EVERY = 2.0  # with many nodes, how often starting is reported


class RunError(Exception):
    pass


# Every output folder holds this file; a run empties a folder that exists only when it holds one.
OUT_MARKER = ".run-scenario-output"


def out_problem(path):
    """Why a run may not write into path, or None. A run first empties its output folder, so the folder
    must be new, empty, or the output of an earlier run (it holds OUT_MARKER)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        return "output folder %s: %s" % (path, e.strerror)
    if not stat.S_ISDIR(st.st_mode):
        return "output folder %s: exists and is not a folder" % path
    try:
        if not os.listdir(path):
            return None
        marker = os.lstat(os.path.join(path, OUT_MARKER))
    except FileNotFoundError:
        marker = None
    except OSError as e:
        return "output folder %s: %s" % (path, e.strerror)
    if marker is None or not stat.S_ISREG(marker.st_mode):
        return ("output folder %s holds files that are not the output of an earlier run (it has no %s): "
                "give another --out, or empty it yourself" % (path, OUT_MARKER))
    return None


def find_binaries(explicit=None):
    """The folder holding airlume-ether, simple_room_server and room-client: the one given, else
    $VARNHOLT_BIN, else the first build folder of this source tree that has all three."""
    names = ("airlume-ether", "simple_room_server", "room-client")
    candidates = []
    if explicit:
        candidates.append(explicit)
    elif os.environ.get("VARNHOLT_BIN"):
        candidates.append(os.environ["VARNHOLT_BIN"])
    else:
        root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
        for preset in ("release", "debug"):
            candidates.append(os.path.join(root, "build", preset, "bin"))
        build = os.path.join(root, "build")
        if os.path.isdir(build):
            for d in sorted(os.listdir(build)):
                candidates.append(os.path.join(build, d, "bin"))
    for c in candidates:
        if all(os.access(os.path.join(c, n), os.X_OK) for n in names):
            return os.path.abspath(c)
    raise RunError("no folder with %s found (build them, or give --bin)" % ", ".join(names))


class ScenarioRun:
    def __init__(self, scenario, bin_dir, out_dir, say=print, pcap=None, batch=1, view_port=None, clock="real",
                 speed=None, medium_fifo=False, launcher=None):
        self.s = scenario
        self.launcher = launcher or launch.LocalLauncher()  # where the nodes run
        self.sim = clock == "sim"  # the medium keeps simulated time
        self.speed = speed  # at most this many simulated seconds per real second (simulated time only)
        self.console_written = {}  # node name -> bytes written to its standard input (simulated time)
        self.real_begin = None  # wall clock of the run's start, and of the script's start and end
        self.real_start = None
        self.real_end = None
        self.batch = max(1, batch)  # nodes being started at once
        self.medium_fifo = medium_fifo  # the medium's model thread SCHED_FIFO, where permitted
        self.medium_share = []  # what was done for the medium's share of the processors
        self.pcap = pcap  # where the medium writes its capture of the air, when given
        self.view_port = view_port  # the live view's port on the loopback address, when wanted
        self.view = None
        self.view_url = None
        self.bin = bin_dir
        self.out = os.path.abspath(out_dir)
        self.say = say
        self.ether = None
        self.ether_addr = None
        self.monitor = None
        self.procs = {}       # name -> NodeProcess
        self.nodes = {n["name"]: n for n in scenario["nodes"]}
        self._up = {}         # name -> whether its start-up line came since it was last started
        self.keys = {}        # name -> public key (hex)
        self.events = []      # (name, t, event dict) of every client
        self.room_lines = []  # (name, t, line) of rooms and relays
        self.system_posts = []  # (room name, t, text)
        self.t0 = None
        self.t_end = None
        self.t0_us = 0  # simulated time of the script's start
        self._script_done = False
        self.start_s = None  # seconds from the first node's start until every node was ready (simulated time: simulated seconds)
        self.usage = {}
        self.radio_set = set()  # rooms and relays already restarted with their radio settings
        self._lock = threading.Lock()
        self._cv = threading.Condition(self._lock)

    # ---- output of the nodes --------------------------------------------------------------------

    def _on_line(self, name, t, line):
        with self._cv:
            node = self._node(name)
            if self.sim and self.monitor:
                t = self.monitor.wall()  # when the line came, as far as the script can tell
            if node["role"] == "client":
                try:
                    event = json.loads(line)
                except ValueError:
                    event = {"event": "output", "text": line}
                if self.sim and isinstance(event.get("t"), (int, float)):
                    t = event["t"]  # the client's own clock is the medium's
                if event.get("event") == "ready" and "key" in event:
                    self.keys[name] = event["key"]
                if event.get("event") in ("ready", "error"):
                    self._up[name] = True
                self.events.append((name, t, event))
            else:
                m = ROOM_ID.search(line)
                if m:
                    self.keys[name] = m.group(1).upper()
                    self._up[name] = True
                self.room_lines.append((name, t, line))
            self._cv.notify_all()

    def _node(self, name):
        return self.nodes[name]

    def _state(self, name):
        """A node being started: True once its start-up line came (a room's id, a client's ready
        event), "ended" when it ended before, else False. Reads the log of a room or relay."""
        proc = self.procs[name]
        if proc.output == processes.OUTPUT_FILE and not self._up.get(name):
            proc.new_lines()
        with self._lock:
            if self._up.get(name):
                if proc.output == processes.OUTPUT_FILE:
                    proc.unwatch()
                return True
        if not proc.running():
            return "ended"
        return False

    # ---- starting ---------------------------------------------------------------------------------

    def _start_ether(self):
        argv = [os.path.join(self.bin, "airlume-ether"), "--listen", "%s:0" % self.launcher.listen_addr,
                "--seed", str(self.s["seed"])]
        argv += limits.medium_limits(len(self.s["nodes"]))
        if self.sim:
            # Verbose: who joined when, and what time waits for, in logs/ether.log.
            argv += ["--clock", "sim", "--start-epoch", str(START_EPOCH), "--verbose"]
            if self.speed:
                argv += ["--speed", repr(float(self.speed))]
        if self.s["topology"] is not None:
            path = os.path.join(self.out, "topology.json")
            with open(path, "w") as f:
                json.dump(self.s["topology"], f, indent=1)
            argv += ["--topology", path]
        if self.pcap:
            argv += ["--pcap", self.pcap]
        argv += medium_args(self.s.get("medium", {}))
        found = {}

        def on_line(name, t, line):
            m = LISTENING.search(line)
            if m:
                with self._cv:
                    found["addr"] = (m.group(1), int(m.group(2)))
                    self._cv.notify_all()

        # In a scheduling group of its own only where that group can be given more than one node's share.
        own_session = priority.may_raise_priority()
        self.ether = processes.NodeProcess("ether", argv, dict(os.environ), os.path.join(self.out, "logs", "ether.log"),
                                           on_line, own_session=own_session)
        self.ether.start()
        with self._cv:
            self._cv.wait_for(lambda: "addr" in found or not self.ether.running(), timeout=START_TIMEOUT)
        if "addr" not in found:
            raise RunError("the medium server did not start (see logs/ether.log)")
        self.ether_addr = found["addr"]
        self.medium_share = priority.give_medium_its_share(self.ether.proc.pid, own_session, self.medium_fifo)
        self.say("medium: " + ", ".join(self.medium_share))

    def _start_view(self):
        """The live view of the air (tools/air-view), with the topology and the nodes' names."""
        labels = os.path.join(self.out, "labels.json")
        with open(labels, "w") as f:
            json.dump({str(n["id"]): n["name"] for n in self.s["nodes"]}, f, indent=1)
        argv = [AIR_VIEW, "--ether", "%s:%d" % self.ether_addr, "--listen", "127.0.0.1:%d" % self.view_port,
                "--labels", labels, "--script-start-stdin"]
        if self.s["topology"] is not None:
            argv += ["--topology", os.path.join(self.out, "topology.json")]
        found = {}

        def on_line(name, t, line):
            m = SERVING.search(line)
            if m:
                with self._cv:
                    found["url"] = m.group(1)
                    self._cv.notify_all()

        self.view = processes.NodeProcess("air-view", argv, dict(os.environ),
                                          os.path.join(self.out, "logs", "air-view.log"), on_line)
        self.view.start()
        with self._cv:
            self._cv.wait_for(lambda: "url" in found or not self.view.running(), timeout=START_TIMEOUT)
        if "url" not in found:
            raise RunError("the live view did not start (see logs/air-view.log)")
        self.view_url = found["url"]

    def _node_argv(self, node):
        d = os.path.join(self.out, "nodes", node["name"])
        os.makedirs(d, exist_ok=True)
        if node["role"] != "client":
            return [os.path.join(self.bin, "simple_room_server"), "-d", d]
        argv = [os.path.join(self.bin, "room-client"), "--json", "--dir", d, "--name", node["name"],
                "--ether", "%s:%d" % self.ether_addr, "--node-id", str(node["id"])]
        if node["room"]:
            argv += ["--room", self.keys[node["room"]]]
        if node["password"] is not None:
            # In a file of its own rather than on the command line, where every user could read it.
            pw = os.path.join(d, "password")
            fd = os.open(pw, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(node["password"] + "\n")
            argv += ["--password-file", pw]
        for r in node["region"]:
            argv += ["--region", r]
        if node["timeout"] is not None:
            argv += ["--timeout", str(node["timeout"])]
        radio = node["radio"]
        for opt in ("freq", "bw", "sf", "cr", "power"):
            if opt in radio:
                argv += ["--" + opt, str(radio[opt])]
        return argv

    def _spawn(self, node):
        env = dict(os.environ)
        env.update({"ORRERY_ETHER": "udp://%s:%d" % self.ether_addr, "ORRERY_NODE_ID": str(node["id"]),
                    "ORRERY_BIND_ADDR": self.launcher.listen_addr})
        name = node["name"]
        if name not in self.procs:
            output = processes.OUTPUT_LINES if node["role"] == "client" else processes.OUTPUT_FILE
            self.procs[name] = self.launcher.node_process(node, name, self._node_argv(node), env,
                                                          os.path.join(self.out, "logs", name + ".log"),
                                                          self._on_line, output)
        since = time.time()
        with self._lock:
            self._up[name] = False
        if self.sim:
            # Time waits until it has joined.
            self.console_written[name] = 0
            self.monitor.cue(node["id"], etherwire.CUE_EXPECT)
        self.procs[name].start()
        return since

    def _setup_lines(self, node):
        """What a node is told once it is up: console lines for rooms and relays, commands for clients."""
        return (["set repeat on"] if node["role"] == "relay" else []) + node["console"]

    def _wait_key(self, name, since):
        """Waits for a node's start-up line after it was started (at `since`)."""
        while True:
            state = self._state(name)
            if state is True:
                return
            if state == "ended" or time.time() >= since + START_TIMEOUT:
                raise RunError("%s did not start (see %s)" % (name, self.procs[name].log_path))
            with self._cv:
                self._cv.wait(WATCH_EVERY)

    # ---- time: the wall clock's, or the medium's ----------------------------------------------------

    def _now(self):
        """Seconds since 1970: the wall clock, or in simulated time the nodes' own."""
        return self.monitor.wall() if self.sim else time.time()

    def _pause(self, seconds):
        """Lets time pass. In simulated time the medium runs the rest of the world meanwhile, and time
        waits for the script again afterwards."""
        if self.sim:
            self.monitor.run_until(self.monitor.now_us() + int(round(seconds * 1e6)))
        else:
            time.sleep(seconds)

    def _pause_until_script(self, at):
        """Until `at` seconds into the script."""
        if self.sim:
            self.monitor.run_until(self.t0_us + int(round(at * 1e6)))
        else:
            delay = self.t0 + at - time.time()
            if delay > 0:
                time.sleep(delay)

    def _start_group_sim(self, group, what):
        """Simulated time: starts the nodes of `group` `batch` at a time; all of a batch are started,
        then each is waited for and told its console lines and commands, time standing meanwhile."""
        for i in range(0, len(group), self.batch):
            batch = group[i:i + self.batch]
            self._settle([(node, self._spawn(node)) for node in batch])
            if len(self.s["nodes"]) <= QUIET_ABOVE:
                for node in batch:
                    self.say("started %s %s (node %d)" % (node["role"], node["name"], node["id"]))
            else:
                self.say("started %d of %d %s" % (i + len(batch), len(group), what))

    def _settle(self, started):
        """Waits for started nodes' start-up lines, then gives them their console lines (the n-th line of
        every node together, then one pause) and commands."""
        if self.sim and any(node["role"] != "client" for node, _ in started):
            # A room's start-up line comes after its set-up, which takes simulated time.
            self._pause(SETTLE_S)
        for node, since in started:
            self._wait_key(node["name"], since)
        for node, _ in started:
            if node["role"] != "client" and node["radio"] and node["name"] not in self.radio_set:
                self._set_room_radio(node)
        lines = [(node, self._setup_lines(node)) for node, _ in started]
        for i in range(max((len(ls) for _, ls in lines), default=0)):
            for node, ls in lines:
                if i < len(ls):
                    self._console_line(node, ls[i])
            self._pause(CONSOLE_GAP)
        for node, _ in started:
            for line in node["commands"]:
                self._send(node, line)

    def _set_room_radio(self, node):
        """Gives a room or relay its radio settings, which take effect at its next start: it is told,
        restarts, and runs with them from then on (its files, the settings among them, stay)."""
        for line in room_radio_lines(node["radio"]) + ["reboot"]:
            self._console_line(node, line)
            if line != "reboot" or not self.sim:  # in simulated time, time waits for a node that left
                self._pause(CONSOLE_GAP)
        proc = self.procs[node["name"]]
        if not proc.wait(START_TIMEOUT):
            raise RunError("%s did not restart with its radio settings (see %s)" % (node["name"], proc.log_path))
        self.radio_set.add(node["name"])
        if self.sim:
            self.monitor.cue(node["id"], etherwire.CUE_GONE)
            self._spawn(node)
            self._pause(SETTLE_S)
            self._wait_key(node["name"], time.time())
            return
        since = time.time()
        with self._lock:
            self._up[node["name"]] = False
        proc.start()
        self._wait_key(node["name"], since)

    def _launch(self, node):
        if self.sim:
            self._settle([(node, self._spawn(node))])
        else:
            self._start_group([node], None)

    def _console(self, node, line):
        # The node's console ends a line at a carriage return, and takes what arrives in one pass of its
        # loop as one line: each line goes on its own, with a pause behind it.
        self._console_line(node, line)
        self._pause(CONSOLE_GAP)

    def _console_line(self, node, line):
        m = re.match(r"\s*room\.post\s+(.*\S)", line)
        if m:
            with self._lock:
                self.system_posts.append((node["name"], self.monitor.wall() if self.sim else time.time(), m.group(1)))
        self._send(node, line, "\r")

    def _send(self, node, line, end="\n"):
        """A line to a node's standard input; in simulated time, time then waits until it has taken it."""
        proc = self.procs[node["name"]]
        if self.sim and proc.running():
            self._cue_console(node, len((line + end).encode("utf-8")))
        return proc.send(line, end=end)

    def _cue_console(self, node, more):
        """Simulated time: the medium is told of `more` console bytes before they are written."""
        self.console_written[node["name"]] += more
        if not self.monitor.cue_console(node["id"], self.console_written[node["name"]]):
            raise RunError("the medium did not answer about %s's console" % node["name"])

    def check_limits(self):
        """Raises RunError before anything starts when the system cannot hold the run; raises the
        descriptor limit to what it needs. Nodes on other hosts (the Slurm launcher) cost this one
        nothing: their node hosts hold their pipes and threads."""
        if self.launcher.name != "local":
            return
        clients = sum(1 for n in self.s["nodes"] if n["role"] == "client")
        try:
            limits.raise_descriptor_limit(limits.descriptors_needed(len(self.s["nodes"]) - clients, clients,
                                                                    self.batch))
            limits.check_threads(len(self.s["nodes"]))
        except limits.LimitError as e:
            raise RunError(str(e))

    def start(self):
        self.real_begin = time.time()
        self.check_limits()
        problem = out_problem(self.out)
        if problem:
            raise RunError(problem)
        if os.path.isdir(self.out) and os.listdir(self.out):
            shutil.rmtree(self.out)
        os.makedirs(self.out, exist_ok=True)
        with open(os.path.join(self.out, OUT_MARKER), "w") as f:
            f.write("The output of run-scenario: the next run into this folder empties it first.\n")
        os.makedirs(os.path.join(self.out, "logs"))
        self._start_ether()
        if self.view_port is not None:
            self._start_view()
            print("watch it live: %s" % self.view_url, flush=True)  # also with -q: the user needs it
        self.monitor = Monitor(*self.ether_addr, start_epoch=START_EPOCH if self.sim else None)
        if not self.monitor.start():
            raise RunError("the medium server did not welcome the monitor")
        try:
            self.launcher.start(self)
        except launch.LaunchError as e:
            raise RunError(str(e))
        if self.sim:
            # The script takes hold of time before anything starts: nothing moves until it lets go.
            self.monitor.run_until(self.monitor.now_us() + 1)
        # Rooms first: clients are told their room's key.
        rooms = [n for n in self.s["nodes"] if n["role"] != "client"]
        clients = [n for n in self.s["nodes"] if n["role"] == "client"]
        begun = self._now()
        for group, what in ((rooms, "rooms and relays"), (clients, "clients")):
            if self.sim:
                self._start_group_sim(group, what)
            else:
                self._start_group(group, what)
        self.t0 = self._now()
        self.t0_us = self.monitor.now_us()
        self.real_start = time.time()
        self.start_s = round(self.t0 - begun, 3)
        if self.view:
            # The view counts from here too, as the summary and the picture do.
            self.view.send("script-start %d" % self.monitor.medium_us(self.t0))

    def _start_group(self, group, what):
        """Starts the nodes of `group` (`what` they are, for the progress lines; None: no lines),
        `batch` of them under way at once: a node is under way from
        its start until it has had its start-up line and then every console line (each followed by a
        pause) and command. So nodes' start-up times overlap, and with a batch of 1 each node is
        ready before the next starts."""
        quiet = len(self.s["nodes"]) > QUIET_ABOVE or what is None
        waiting = list(reversed(group))
        starting = {}  # name -> (node, since): started, start-up line not seen yet
        feeding = []   # heap of (when, order, name, lines left): up, being told its console lines
        done, order, next_report = 0, 0, time.time() + REPORT_EVERY
        reported = -1
        while waiting or starting or feeding:
            while waiting and len(starting) + len(feeding) < self.batch:
                node = waiting.pop()
                starting[node["name"]] = (node, self._spawn(node))
            now = time.time()
            for name, (node, since) in list(starting.items()):
                state = self._state(name)
                if state is True:
                    del starting[name]
                    if node["role"] != "client" and node["radio"] and name not in self.radio_set:
                        self._set_room_radio(node)  # a restart: rare, and waited for here
                    order += 1
                    heapq.heappush(feeding, (now, order, name, self._setup_lines(node)))
                elif state == "ended" or now - since > START_TIMEOUT:
                    raise RunError("%s did not start (see %s)" % (name, self.procs[name].log_path))
            while feeding and feeding[0][0] <= now:
                _, n, name, lines = heapq.heappop(feeding)
                node = self.nodes[name]
                if lines:
                    self._console_line(node, lines[0])
                    heapq.heappush(feeding, (now + CONSOLE_GAP, n, name, lines[1:]))
                    continue
                for line in node["commands"]:
                    self.procs[name].send(line)
                done += 1
                if not quiet:
                    self.say("started %s %s (node %d)" % (node["role"], name, node["id"]))
            if quiet and what and done != reported and (now >= next_report or done == len(group)):
                self.say("started %d of %d %s" % (done, len(group), what))
                reported, next_report = done, now + REPORT_EVERY
            if not starting and not feeding:
                continue
            wait = WATCH_EVERY if starting else min(WATCH_EVERY, max(0.0, feeding[0][0] - now))
            with self._cv:
                self._cv.wait(wait)

    # ---- the script -------------------------------------------------------------------------------

    def execute(self):
        for a in self.s["actions"]:
            self._pause_until_script(a["at"])
            node = self._node(a["node"])
            proc = self.procs[a["node"]]
            self.say("%6.1f s  %s: %s" % (self._now() - self.t0, a["node"], a["line"] or a["kind"]))
            if a["kind"] == "do":
                self._send(node, a["line"])
            elif a["kind"] == "console":
                self._console(node, a["line"])
            elif a["kind"] == "stop":
                proc.stop(signal.SIGKILL)  # gone at once, as a node that loses power
                if self.sim:
                    self.monitor.cue(node["id"], etherwire.CUE_GONE)
            elif a["kind"] == "start" and not proc.running():
                self._launch(node)
        self._pause_until_script(self.s["duration"])
        self.t_end = self._now()
        self.real_end = time.time()
        self.usage = self._usage()
        self._script_done = True

    def _usage(self):
        """Memory and CPU of the programs at the end of the script, per kind of program."""
        out = {}
        self.launcher.collect_usage()
        groups = [("medium", [self.ether])] + [
            (role, [p for p in self.procs.values() if self._node(p.name)["role"] == role])
            for role in ("room", "relay", "client")]
        for kind, procs in groups:
            seen = [u for u in (p.usage() for p in procs if p) if u]
            if seen:
                out[kind] = {"programs": len(seen), "pss_kb": sum(u[0] for u in seen),
                             "cpu_s": round(sum(u[1] for u in seen), 2)}
        return out

    def stop(self):
        # Clients leave when their input ends, after what they still have to send.
        for p in self.procs.values():
            if self._node(p.name)["role"] == "client":
                if self.sim and self._script_done and p.running():
                    # The end of the input counts as one more byte to take.
                    self._cue_console(self._node(p.name), 1)
                p.close_input()
        if self.sim and self._script_done:
            # In simulated time they need time to pass for that; after it, time waits for the script
            # while everything stops, so the air ends at the same moment in every run.
            self._pause(DRAIN_S)
        deadline = time.time() + 12.0
        for p in self.procs.values():
            if self._node(p.name)["role"] == "client" and not p.wait(max(0.0, deadline - time.time())):
                p.stop()
        self.launcher.stop_all(self.procs.values())
        self.launcher.close()
        if self.monitor:
            self.monitor.stop()
        if self.view:
            self.view.close()
        if self.ether:
            self.ether.close()
        if self.t_end is None:
            self.t_end = time.time()

    def records(self):
        return self.monitor.snapshot() if self.monitor else []

    def clock_report(self):
        """Which clock the run kept; in simulated time how fast it went: simulated seconds of the script
        per real second."""
        if not self.sim:
            return {"mode": "real"}
        out = {"mode": "sim", "speed_limit": self.speed, "start_epoch": START_EPOCH, "script_start_us": self.t0_us}
        if self.real_start is not None and self.real_end is not None and self.t_end is not None:
            real = max(self.real_end - self.real_start, 1e-9)
            out.update({"simulated_s": round(self.t_end - self.t0, 3), "real_s": round(real, 3),
                        "speed": round((self.t_end - self.t0) / real, 2),
                        "run_real_s": round(self.real_end - self.real_begin, 3)})
        return out
