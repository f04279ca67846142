"""What a run of N programs needs from the system, checked before anything starts: descriptors for
the runner (raised to what the scenario needs, never lowered) and room for the programs' threads;
and the medium's own limits, sized from the scenario."""

import os
import resource

# Descriptors the runner holds per program: rooms and relays write their output into their log by
# themselves (the runner keeps their input pipe), clients' output is read line by line (input,
# output, log), and nodes being started have their log open for reading.
FDS_PER_NODE = 1
FDS_PER_CLIENT = 3
FDS_BESIDES = 64  # the medium's and the view's pipes and logs, the monitor, Python's own
THREADS_PER_NODE = 3  # a node's main loop, its console reader and the chip's station thread

# The medium's defaults (airlume-ether --help); a scenario larger than them gets limits of its size.
MEDIUM_MAX_STATIONS = 4096
MEDIUM_MAX_IDS_PER_HOST = 1024
MEDIUM_SPARE_IDS = 32  # the runner's monitor, the live view, nodes started again on a new port


class LimitError(Exception):
    pass


def descriptors_needed(nodes, clients, starting):
    """Descriptors the runner holds at once for `nodes` rooms and relays and `clients` clients, with
    `starting` nodes being started at a time."""
    return FDS_PER_NODE * nodes + FDS_PER_CLIENT * clients + min(starting, nodes + clients) + FDS_BESIDES


def raise_descriptor_limit(needed, getrlimit=resource.getrlimit, setrlimit=resource.setrlimit):
    """Makes the soft limit on open files at least `needed` (never lowering it), raising the hard
    limit too where that is permitted. Returns the soft limit now in force; raises LimitError naming
    both figures when the system does not allow as many."""
    soft, hard = getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return soft
    if hard == resource.RLIM_INFINITY or hard >= needed:
        setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        return needed
    try:
        setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
        return needed
    except (ValueError, OSError):
        raise LimitError(
            "this scenario needs %d open files at once, and the system allows this process %d (its hard "
            "limit, ulimit -Hn); raise it (as root: ulimit -Hn %d, or nofile in "
            "/etc/security/limits.conf), or run fewer nodes" % (needed, hard, needed))


def _tasks_in_use():
    try:
        with open("/proc/loadavg") as f:
            return int(f.read().split()[3].split("/")[1])
    except (OSError, ValueError, IndexError):
        return 0


def _read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def check_threads(programs, pid_max=None, in_use=None):
    """Raises LimitError when `programs` nodes' threads do not fit beside the tasks that run already
    (every thread takes a process id, and kernel.pid_max bounds them)."""
    pid_max = _read_int("/proc/sys/kernel/pid_max") if pid_max is None else pid_max
    in_use = _tasks_in_use() if in_use is None else in_use
    if pid_max is None:
        return
    needed = THREADS_PER_NODE * programs
    if needed + in_use >= pid_max:
        raise LimitError(
            "this scenario's %d programs need about %d threads, and with %d running already the system "
            "has room for %d (kernel.pid_max %d); raise it (as root: sysctl kernel.pid_max=%d) or run "
            "fewer nodes" % (programs, needed, in_use, max(0, pid_max - in_use), pid_max,
                             max(4 * 32768, 2 * (needed + in_use))))


def medium_limits(programs):
    """The medium's options for a scenario of `programs` stations: its defaults, or more when the
    scenario has more."""
    need = programs + MEDIUM_SPARE_IDS
    return ["--max-stations", str(max(MEDIUM_MAX_STATIONS, need)),
            "--max-ids-per-host", str(max(MEDIUM_MAX_IDS_PER_HOST, need))]
