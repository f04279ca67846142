"""Where a run's nodes run. The local launcher starts them on this machine, as child processes of the
runner. The Slurm launcher has Slurm start one node host (tools/scenario/node-host) per cluster host,
as the tasks of one job step; each connects back to the runner and starts, feeds and stops the nodes
the runner gives it. The medium, the monitor and the summary stay with the runner either way.

The runner and its node hosts speak JSON lines over TCP. The runner says
  {"op": "start", "name", "argv", "env", "log", "output"}   start (or start again) a node
  {"op": "send", "name", "data"} / {"op": "close_input", "name"} / {"op": "unwatch", "name"}
  {"op": "signal", "name", "sig"} / {"op": "stop", "name", "sig", "grace"}
  {"op": "usage"} / {"op": "stop_all", "sig", "grace"} / {"op": "bye"}
and a node host says
  {"ev": "hello", "host", "addr", "token", "sees_out"}   first, once
  {"ev": "line", "name", "line"}        an output line (a client's every line; a room's while watched)
  {"ev": "exit", "name", "status"}      a node ended
  {"ev": "usage", "nodes": {name: [pss_kb, cpu_s]}} / {"ev": "stopped"}
A node host proves itself with the token that it finds in its environment (srun passes the runner's
environment on); the token never appears on a command line."""

import hmac
import json
import os
import secrets
import signal
import socket
import subprocess
import threading
import time

from . import processes

TOKEN_ENV = "VARNHOLT_LAUNCH_TOKEN"
HELLO_TIMEOUT = 120.0  # for the job step to be placed and every node host to call back
REPLY_TIMEOUT = 30.0
MAX_LINE = 1 << 20


class LaunchError(Exception):
    pass


class LocalLauncher:
    """Every node a child process of the runner, on the loopback address."""

    name = "local"
    listen_addr = "127.0.0.1"

    def start(self, run):
        pass

    def node_process(self, node, name, argv, env, log_path, on_line, output):
        return processes.NodeProcess(name, argv, env, log_path, on_line, output=output)

    def collect_usage(self):
        pass

    def stop_all(self, procs):
        processes.stop_all(procs)

    def close(self):
        pass

    def hosts(self):
        return None


def send_json(sock, lock, msg):
    data = (json.dumps(msg) + "\n").encode("utf-8")
    with lock:
        sock.sendall(data)


def read_json_lines(sock):
    """The JSON messages arriving on sock, one per line, until it closes (or a line is too long)."""
    pending = b""
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        lines = (pending + data).split(b"\n")
        pending = lines.pop()
        if len(pending) > MAX_LINE:
            return
        for raw in lines:
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            if isinstance(msg, dict):
                yield msg


class RemoteNode:
    """A node run by a node host: what the runner does with a NodeProcess, told to that host."""

    def __init__(self, host, node, name, argv, env, log_path, on_line, output):
        self.host, self.node, self.name = host, node, name
        self.argv, self.env, self.log_path, self.on_line, self.output = argv, env, log_path, on_line, output
        self._exited = threading.Event()
        self._exited.set()
        self.returncode = None
        self._usage = None

    def start(self):
        self._exited.clear()
        self.returncode = None
        self.host.tell({"op": "start", "name": self.name, "argv": self.argv, "env": self.env, "log": self.log_path,
                        "output": self.output})

    def on_exit(self, status):
        self.returncode = status
        self._exited.set()

    def running(self):
        return not self._exited.is_set()

    def new_lines(self):
        return []  # the node host sends them as they come

    def unwatch(self):
        if self.output == processes.OUTPUT_FILE:
            self.host.tell({"op": "unwatch", "name": self.name})

    def send(self, line, end="\n"):
        if not self.running():
            return False
        self.host.tell({"op": "send", "name": self.name, "data": line + end})
        return True

    def close_input(self):
        self.host.tell({"op": "close_input", "name": self.name})

    def wait(self, timeout):
        return self._exited.wait(timeout)

    def send_signal(self, sig):
        if self.running():
            self.host.tell({"op": "signal", "name": self.name, "sig": int(sig)})

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        if not self.running():
            return
        self.host.tell({"op": "stop", "name": self.name, "sig": int(sig), "grace": grace})
        self._exited.wait(grace + REPLY_TIMEOUT)

    def close(self):
        self.stop()

    def usage(self):
        return self._usage if self.running() else None


class NodeHost:
    """The runner's end of one node host's connection."""

    def __init__(self, sock, hello, launcher):
        self.sock = sock
        self.name = str(hello.get("host", "?"))
        self.addr = str(hello.get("addr", "?"))
        self.launcher = launcher
        self.nodes = {}  # name -> RemoteNode
        self._send_lock = threading.Lock()
        self._replies = {"usage": threading.Event(), "stopped": threading.Event()}
        self.lost = False
        self._thread = None

    def tell(self, msg):
        if self.lost:
            return
        try:
            send_json(self.sock, self._send_lock, msg)
        except OSError:
            self.lost = True

    def serve(self, messages):
        self._thread = threading.Thread(target=self._read, args=(messages,), name="host-" + self.name, daemon=True)
        self._thread.start()

    def _read(self, messages):
        for msg in messages:
            ev = msg.get("ev")
            node = self.nodes.get(msg.get("name"))
            if ev == "line" and node is not None:
                node.on_line(node.name, time.time(), str(msg.get("line", "")))
            elif ev == "exit" and node is not None:
                node.on_exit(msg.get("status"))
            elif ev == "usage":
                for name, u in (msg.get("nodes") or {}).items():
                    if name in self.nodes and isinstance(u, list) and len(u) == 2:
                        self.nodes[name]._usage = (u[0], u[1])
                self._replies["usage"].set()
            elif ev == "stopped":
                self._replies["stopped"].set()
        self.lost = True
        for node in self.nodes.values():
            if node.running():
                node.on_exit(None)
        for e in self._replies.values():
            e.set()

    def ask(self, op, reply, **kw):
        self._replies[reply].clear()
        self.tell(dict(op=op, **kw))
        return self._replies[reply]

    def close(self):
        self.tell({"op": "bye"})
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        if self._thread:
            self._thread.join(REPLY_TIMEOUT)
        self.sock.close()


def idle_hosts(sinfo="sinfo"):
    """How many hosts of the default partition Slurm has idle (0 when it cannot tell)."""
    try:
        r = subprocess.run([sinfo, "-h", "-t", "idle", "-o", "%D"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return 0
    return sum(int(x) for x in r.stdout.split() if x.isdigit())


class SlurmLauncher:
    """Nodes on the hosts of a Slurm cluster: one job step of `hosts` tasks, one task per host, each
    task a node host. Nodes go to the hosts in turn, in the order they are first started."""

    name = "slurm"

    def __init__(self, hosts, listen_addr, srun="srun", srun_args=(), node_host=None):
        self.want = hosts
        self.listen_addr = listen_addr
        self.srun = srun
        self.srun_args = list(srun_args)
        self.node_host = node_host or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "node-host")
        self.node_host = os.path.abspath(self.node_host)
        self.hosts_up = []  # NodeHost, in the order they called
        self.placed = {}    # node name -> NodeHost
        self.step = None
        self.step_log = None
        self._next = 0

    def start(self, run):
        token = secrets.token_hex(16)
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind((self.listen_addr, 0))
        server.listen(max(16, self.want))
        port = server.getsockname()[1]
        env = dict(os.environ)
        env[TOKEN_ENV] = token
        argv = [self.srun, "--nodes=%d" % self.want, "--ntasks=%d" % self.want, "--ntasks-per-node=1",
                "--job-name=run-scenario", "--kill-on-bad-exit=1"] + self.srun_args + [
                    self.node_host, "--connect", "%s:%d" % (self.listen_addr, port), "--out", run.out]
        log_path = os.path.join(run.out, "logs", "slurm.log")
        self.step_log = open(log_path, "a", encoding="utf-8")
        self.step_log.write("# %.3f start: %s\n" % (time.time(), " ".join(argv)))
        self.step_log.flush()
        try:
            self.step = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.step_log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            server.close()
            raise LaunchError("cannot run %s: %s" % (self.srun, e.strerror))
        deadline = time.time() + HELLO_TIMEOUT
        try:
            while len(self.hosts_up) < self.want:
                if self.step.poll() is not None:
                    raise LaunchError("the job step ended before every node host called (%d of %d; see %s)" % (
                        len(self.hosts_up), self.want, log_path))
                left = deadline - time.time()
                if left <= 0:
                    raise LaunchError("only %d of %d node hosts called within %.0f s (see %s)" % (
                        len(self.hosts_up), self.want, HELLO_TIMEOUT, log_path))
                server.settimeout(min(left, 0.5))
                try:
                    sock, _ = server.accept()
                except socket.timeout:
                    continue
                self._welcome(sock, token, run.out)
        finally:
            server.close()
        self.hosts_up.sort(key=lambda h: h.name)
        run.say("node hosts: " + ", ".join("%s (%s)" % (h.name, h.addr) for h in self.hosts_up))

    def _welcome(self, sock, token, out):
        sock.settimeout(REPLY_TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        messages = read_json_lines(sock)
        hello = next(messages, None)
        sock.settimeout(None)
        if not hello or hello.get("ev") != "hello" or not hmac.compare_digest(str(hello.get("token", "")), token):
            sock.close()  # not one of ours
            return
        host = NodeHost(sock, hello, self)
        if not hello.get("sees_out"):
            host.close()
            raise LaunchError("host %s does not see the output folder %s: --out must be on a path every "
                              "host sees (as the built programs)" % (host.name, out))
        host.serve(messages)
        self.hosts_up.append(host)

    def node_process(self, node, name, argv, env, log_path, on_line, output):
        host = self.placed.get(name)
        if host is None:
            host = self.hosts_up[self._next % len(self.hosts_up)]
            self._next += 1
            self.placed[name] = host
        # Only what the runner sets differs from the node host's own environment (srun passed it on).
        changed = {k: v for k, v in env.items() if os.environ.get(k) != v}
        proc = RemoteNode(host, node, name, argv, changed, log_path, on_line, output)
        host.nodes[name] = proc
        return proc

    def collect_usage(self):
        waits = [h.ask("usage", "usage") for h in self.hosts_up]
        for w in waits:
            w.wait(REPLY_TIMEOUT)

    def stop_all(self, procs, sig=signal.SIGTERM, grace=5.0):
        waits = [h.ask("stop_all", "stopped", sig=int(sig), grace=grace) for h in self.hosts_up]
        for w in waits:
            w.wait(grace + REPLY_TIMEOUT)

    def close(self):
        for h in self.hosts_up:
            h.close()
        if self.step is not None:
            if len(self.hosts_up) < self.want:
                self.step.terminate()  # a step that did not come up whole: its other tasks are not waited for
            try:
                self.step.wait(REPLY_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.step.terminate()
                try:
                    self.step.wait(10)
                except subprocess.TimeoutExpired:
                    self.step.kill()
                    self.step.wait()
            self.step_log.write("# %.3f job step ended with status %s\n" % (time.time(), self.step.returncode))
            self.step = None
        if self.step_log:
            self.step_log.close()
            self.step_log = None

    def hosts(self):
        """Each host's share of the nodes: [{"host", "addr", "nodes", "room", "relay", "client"}]."""
        out = []
        for h in self.hosts_up:
            share = {"host": h.name, "addr": h.addr, "nodes": len(h.nodes), "room": 0, "relay": 0, "client": 0}
            for n in h.nodes.values():
                share[n.node["role"]] += 1
            out.append(share)
        return out
