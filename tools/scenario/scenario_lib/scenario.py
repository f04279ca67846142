"""The scenario file: a JSON object naming the nodes, how they hear each other and what they do.

    {
      "name": "two-clients",
      "duration": 40,
      "seed": 1,
      "topology": {"default_link": null,
                   "links": [{"a": "alice", "b": "room", "snr": 8}, {"a": "bob", "b": "room"}]},
      "nodes": [
        {"name": "room", "role": "room", "console": ["set name Lounge"]},
        {"name": "alice", "role": "client", "room": "room", "password": "corvo", "commands": ["login"]},
        {"name": "bob", "role": "client", "room": "room", "password": "corvo", "commands": ["login"]}
      ],
      "actions": [
        {"at": 5, "node": "alice", "do": "post hello"},
        {"at": 9, "node": "room", "console": "room.post hello from the room"},
        {"at": 15, "node": "bob", "stop": true},
        {"at": 30, "node": "bob", "start": true}
      ],
      "expect": {"all_delivered": true}
    }

"medium" turns on the medium's reception models (all off when left out):
{"capture_timing": true, "clean_preamble_symbols": 6, "interference": "croce", "duty_cycle": "etsi-eu868"}.
A node's "radio" ({"freq": MHz, "bw": kHz, "sf": N, "cr": N, "power": dBm}, each optional) sets a
client's radio; a room or relay is given the settings with "set radio" (and "set tx") and restarted
once before the script begins.

Roles: "room" (a room server), "relay" (a room server with forwarding on) and "client" (a
room-client). Node ids are given with "id" or numbered from 1 in file order. Links in the topology
name nodes by name or id; the rest is the medium's topology format. "topology" may also name a
topology file (such as tools/topology/make-topology writes), relative to the scenario file; its links
name nodes by id.
"""

import json
import math
import os
import stat

ROLES = ("room", "relay", "client")
NODE_KEYS = {"name", "role", "id", "console", "room", "password", "region", "commands", "timeout", "radio"}
ACTION_KEYS = {"at", "node", "do", "console", "stop", "start"}
TOP_KEYS = {"name", "duration", "seed", "topology", "nodes", "actions", "expect", "medium"}
MEDIUM_KEYS = {"capture_timing", "clean_preamble_symbols", "interference", "duty_cycle"}
INTERFERENCE = ("orthogonal", "croce", "goursaud")
DUTY_CYCLE_RULES = ("etsi-eu868",)
RADIO_KEYS = {"freq", "bw", "sf", "cr", "power"}
ROOM_RADIO_DEFAULTS = {"freq": 869.618, "bw": 62.5, "sf": 8, "cr": 5}  # the room's own channel


class ScenarioError(Exception):
    pass


def _require(cond, message):
    if not cond:
        raise ScenarioError(message)


def _number(value, what, low=0.0, high=None):
    _require(isinstance(value, (int, float)) and not isinstance(value, bool), what + " must be a number")
    # An integer too large for a float is out of every range here (and math.isfinite would raise).
    _require(not isinstance(value, int) or abs(value) <= 2**64, "%s out of range" % what)
    _require(math.isfinite(value), what + " must be a number")
    _require(value >= low and (high is None or value <= high), "%s out of range: %s" % (what, value))
    return value


# What a scenario or topology file may be: a regular file of at most this many bytes, holding JSON nested
# at most this deep (the medium reads no deeper topology either).
MAX_FILE_BYTES = 64 << 20
MAX_DEPTH = 64


def load(path):
    data = _read_json(path, "")
    if isinstance(data, dict) and isinstance(data.get("topology"), str):
        data = dict(data)
        data["topology"] = _read_json(os.path.join(os.path.dirname(os.path.abspath(path)), data["topology"]),
                                      "the topology ")
    return parse(data)


def _read_json(path, what):
    """The JSON value of a file, or ScenarioError naming what is wrong with it."""
    if "\0" in path:
        raise ScenarioError("cannot read %s%r: a file name holds no NUL character" % (what, path))
    try:
        # Without blocking on a FIFO: what the file is, is known before anything is read.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise ScenarioError("cannot read %s%s: %s" % (what, path, e.strerror))
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise ScenarioError("cannot read %s%s: not a regular file" % (what, path))
    with os.fdopen(fd, "rb") as f:
        raw = f.read(MAX_FILE_BYTES + 1)
    if len(raw) > MAX_FILE_BYTES:
        raise ScenarioError("cannot read %s%s: larger than %d MiB" % (what, path, MAX_FILE_BYTES >> 20))
    try:
        data = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as e:
        raise ScenarioError("%s: not UTF-8 text (byte %d)" % (path, e.start))
    except json.JSONDecodeError as e:
        raise ScenarioError("%s: line %d column %d: %s" % (path, e.lineno, e.colno, e.msg))
    except RecursionError:
        raise ScenarioError("%s: nested deeper than %d levels" % (path, MAX_DEPTH))
    except ValueError:  # an integer of more digits than Python reads
        raise ScenarioError("%s: a number with too many digits" % path)
    _require(_depth(data) <= MAX_DEPTH, "%s: nested deeper than %d levels" % (path, MAX_DEPTH))
    return data


def _depth(value):
    """How deep arrays and objects nest in a JSON value (a scalar: 0), without recursion."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        v, d = stack.pop()
        if isinstance(v, (dict, list)):
            deepest = max(deepest, d)
            stack.extend((x, d + 1) for x in (v.values() if isinstance(v, dict) else v))
    return deepest


def parse(data):
    """Checks a scenario and fills in its defaults; raises ScenarioError naming what is wrong."""
    _require(isinstance(data, dict), "a scenario is a JSON object")
    unknown = set(data) - TOP_KEYS
    _require(not unknown, "unknown keys: " + ", ".join(sorted(unknown)))
    name = data.get("name", "scenario")
    _require(_is_name(name), "the scenario's name is letters, digits, - and _: %r" % (name,))
    s = {
        "name": name,
        "duration": _number(data.get("duration", 60), "duration", 1, 24 * 3600),
        "seed": int(_number(data.get("seed", 1), "seed", 0, 2**64 - 1)),
        "expect": data.get("expect", {}),
    }
    _require(isinstance(s["expect"], dict), "expect must be an object")
    s["medium"] = _medium(data.get("medium"))

    nodes = data.get("nodes")
    _require(isinstance(nodes, list) and nodes, "nodes must be a non-empty list")
    by_name, ids = {}, set()
    next_id = 1
    s["nodes"] = []
    for n in nodes:
        _require(isinstance(n, dict), "every node is an object")
        unknown = set(n) - NODE_KEYS
        _require(not unknown, "node %s: unknown keys: %s" % (n.get("name"), ", ".join(sorted(unknown))))
        name = n.get("name")
        _require(_is_name(name), "node names are letters, digits, - and _: %r" % (name,))
        _require(name not in by_name, "two nodes are called " + name)
        role = n.get("role")
        _require(role in ROLES, "node %s: role must be one of %s" % (name, ", ".join(ROLES)))
        if "id" in n:
            node_id = int(_number(n["id"], "node %s: id" % name, 1, 0xFFFFFFF0))
        else:
            while next_id in ids:
                next_id += 1
            node_id = next_id
        _require(node_id not in ids, "node %s: id %d is taken" % (name, node_id))
        ids.add(node_id)
        node = {
            "name": name, "role": role, "id": node_id,
            "console": _lines(n.get("console", []), name + ": console"),
            "commands": _lines(n.get("commands", []), name + ": commands"),
            "room": n.get("room"), "password": n.get("password"),
            "region": n.get("region", []), "timeout": n.get("timeout"), "radio": n.get("radio", {}),
        }
        _require(isinstance(node["radio"], dict), name + ": radio is an object")
        unknown = set(node["radio"]) - RADIO_KEYS
        _require(not unknown, "%s: radio: unknown keys: %s" % (name, ", ".join(sorted(unknown))))
        for key, value in node["radio"].items():
            _number(value, "%s: radio %s" % (name, key), -1e9)
        if isinstance(node["region"], str):
            node["region"] = [node["region"]]
        _require(isinstance(node["region"], list), name + ": region is a name or a list of names")
        _require(all(isinstance(r, str) and r for r in node["region"]), name + ": regions are names")
        if role == "client":
            _require(not node["console"], name + ": a client has commands, not a console")
        else:
            _require(not node["commands"] and node["room"] is None and node["password"] is None,
                     name + ": rooms and relays take console lines only")
        s["nodes"].append(node)
        by_name[name] = node
    for node in s["nodes"]:
        if node["room"] is not None:
            target = by_name.get(node["room"]) if isinstance(node["room"], str) else None
            _require(target is not None and target["role"] in ("room", "relay"),
                     "%s: room %r is not a room of this scenario" % (node["name"], node["room"]))

    s["topology"] = _topology(data.get("topology"), by_name, ids)

    s["actions"] = []
    _require(isinstance(data.get("actions", []), list), "actions must be a list")
    for a in data.get("actions", []):
        _require(isinstance(a, dict), "every action is an object")
        unknown = set(a) - ACTION_KEYS
        _require(not unknown, "action: unknown keys: " + ", ".join(sorted(unknown)))
        at = _number(a.get("at"), "action time", 0, s["duration"])
        node = by_name.get(a.get("node")) if isinstance(a.get("node"), str) else None
        _require(node is not None, "action at %s: no node %r" % (at, a.get("node")))
        kinds = [k for k in ("do", "console", "stop", "start") if k in a]
        _require(len(kinds) == 1, "action at %s: give exactly one of do, console, stop, start" % at)
        kind = kinds[0]
        if kind == "do":
            _require(node["role"] == "client", "action at %s: 'do' is for clients" % at)
            _require(isinstance(a["do"], str) and "\n" not in a["do"], "action at %s: 'do' is one line" % at)
        if kind == "console":
            _require(node["role"] != "client", "action at %s: 'console' is for rooms and relays" % at)
            _require(isinstance(a["console"], str) and "\n" not in a["console"],
                     "action at %s: 'console' is one line" % at)
        if kind in ("stop", "start"):
            _require(a[kind] is True, "action at %s: %s is true" % (at, kind))
        s["actions"].append({"at": at, "node": node["name"], "kind": kind,
                             "line": a[kind] if kind in ("do", "console") else None})
    s["actions"].sort(key=lambda x: x["at"])
    return s


def _is_name(value):
    """Names of scenarios and nodes are folder names in the output: letters, digits, - and _ only."""
    return isinstance(value, str) and value != "" and value.replace("-", "").replace("_", "").isalnum()


def _medium(m):
    """The medium's reception models, checked: {} when none is asked for."""
    if m is None:
        return {}
    _require(isinstance(m, dict), "medium must be an object")
    unknown = set(m) - MEDIUM_KEYS
    _require(not unknown, "medium: unknown keys: " + ", ".join(sorted(unknown)))
    out = {}
    if "capture_timing" in m:
        _require(isinstance(m["capture_timing"], bool), "medium: capture_timing is true or false")
        if m["capture_timing"]:
            out["capture_timing"] = True
    if "clean_preamble_symbols" in m:
        _require(out.get("capture_timing"), "medium: clean_preamble_symbols needs capture_timing")
        n = _number(m["clean_preamble_symbols"], "medium: clean_preamble_symbols", 0, 65535)
        _require(n == int(n), "medium: clean_preamble_symbols is a whole number")
        out["clean_preamble_symbols"] = int(n)
    if "interference" in m:
        _require(m["interference"] in INTERFERENCE, "medium: interference is one of " + ", ".join(INTERFERENCE))
        if m["interference"] != "orthogonal":
            out["interference"] = m["interference"]
    if "duty_cycle" in m and m["duty_cycle"] is not None:
        _require(m["duty_cycle"] in DUTY_CYCLE_RULES, "medium: duty_cycle is one of " + ", ".join(DUTY_CYCLE_RULES))
        out["duty_cycle"] = m["duty_cycle"]
    return out


def medium_args(medium):
    """The medium server's options for a scenario's reception models."""
    args = []
    if medium.get("capture_timing"):
        args.append("--capture-timing")
    if "clean_preamble_symbols" in medium:
        args += ["--clean-preamble-symbols", str(medium["clean_preamble_symbols"])]
    if medium.get("interference"):
        args += ["--interference", medium["interference"]]
    if medium.get("duty_cycle"):
        args += ["--duty-cycle", medium["duty_cycle"]]
    return args


def room_radio_lines(radio):
    """The console lines that give a room or relay a scenario's radio settings."""
    r = dict(ROOM_RADIO_DEFAULTS)
    r.update({k: v for k, v in radio.items() if k != "power"})
    lines = ["set radio %g,%g,%d,%d" % (r["freq"], r["bw"], r["sf"], r["cr"])]
    if "power" in radio:
        lines.append("set tx %d" % radio["power"])
    return lines


def _lines(value, what):
    _require(isinstance(value, list) and all(isinstance(v, str) and "\n" not in v for v in value),
             what + " must be a list of one-line texts")
    return list(value)


def _topology(top, by_name, ids):
    """The topology with node names turned into ids, ready for the medium; None for a full mesh."""
    if top is None:
        return None
    _require(isinstance(top, dict), "topology must be an object")
    out = {k: v for k, v in top.items() if k != "links"}
    links = []
    _require(isinstance(top.get("links", []), list), "topology links must be a list")
    for link in top.get("links", []):
        _require(isinstance(link, dict), "every link is an object")
        link = dict(link)
        for end in ("a", "b"):
            v = link.get(end)
            if isinstance(v, str):
                _require(v in by_name, "link names an unknown node %r" % v)
                link[end] = by_name[v]["id"]
            else:
                _require(isinstance(v, int) and v in ids, "link names an unknown node id %r" % (v,))
        links.append(link)
    out["links"] = links
    return out
