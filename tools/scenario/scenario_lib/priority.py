"""The medium's share of the processors. Every node is a program in a session of its own, and with
the kernel's autogroup on (kernel.sched_autogroup_enabled) each session is one scheduling group: a
medium in a session of its own would have its threads share one node's weight. So the medium
starts in a session of its own only where it may be given more (CAP_SYS_NICE: its group's nice
value lowered, its threads niced), and in the runner's session otherwise; its model thread (the
program's main thread, which runs the medium one step at a time) is pinned to a processor that is
idle, where one is, and runs SCHED_FIFO when asked. By hand, for a medium of process id PID:

    echo -10 > /proc/PID/autogroup                  # the group's nice value (root)
    for t in /proc/PID/task/*; do renice -n -10 -p ${t##*/}; done
    taskset -pc 3 PID                               # the model thread on processor 3
    chrt -f -p 10 PID                               # the model thread SCHED_FIFO (root)
"""

import os
import time

MEDIUM_NICE = -10
FIFO_PRIORITY = 10
CAP_SYS_NICE = 23
IDLE_SAMPLE_S = 0.25
IDLE_ENOUGH = 0.8  # a processor at least this idle over the sample counts as free
MIN_PROCESSORS_TO_PIN = 4


def may_raise_priority(status_path="/proc/self/status"):
    """Whether this process may lower nice values (CAP_SYS_NICE in its effective set)."""
    try:
        with open(status_path) as f:
            for line in f:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> CAP_SYS_NICE & 1)
    except (OSError, ValueError):
        pass
    return False


def _cpu_idle():
    """{processor: (idle jiffies, all jiffies)} from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            name = line.split(" ", 1)[0]
            if name.startswith("cpu") and name != "cpu":
                values = [int(v) for v in line.split()[1:]]
                out[int(name[3:])] = (values[3] + values[4], sum(values))
    return out


def idle_processor(allowed, sample_s=IDLE_SAMPLE_S, enough=IDLE_ENOUGH, read=_cpu_idle, sleep=time.sleep):
    """The processor of `allowed` that was idlest over a short sample, if it was idle enough to be
    called free and at least MIN_PROCESSORS_TO_PIN are allowed; else None."""
    if len(allowed) < MIN_PROCESSORS_TO_PIN:
        return None
    try:
        before = read()
        sleep(sample_s)
        after = read()
    except OSError:
        return None
    best, best_share = None, 0.0
    for cpu in sorted(allowed):
        if cpu not in before or cpu not in after:
            continue
        total = after[cpu][1] - before[cpu][1]
        if total <= 0:
            continue
        share = (after[cpu][0] - before[cpu][0]) / total
        if share > best_share:
            best, best_share = cpu, share
    return best if best_share >= enough else None


def give_medium_its_share(pid, own_session, fifo=False):
    """Applies what is permitted to the medium with process id `pid` (its main thread the model
    thread); returns a list of lines saying what was done and what was refused."""
    said = []
    if own_session:
        try:
            with open("/proc/%d/autogroup" % pid, "w") as f:
                f.write(str(MEDIUM_NICE))
            said.append("its scheduling group at nice %d" % MEDIUM_NICE)
        except OSError as e:
            said.append("its scheduling group kept (%s)" % (e.strerror or e))
    niced, refused = 0, None
    try:
        threads = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        threads = []
    for tid in threads:
        try:
            os.setpriority(os.PRIO_PROCESS, tid, MEDIUM_NICE)
            niced += 1
        except OSError as e:
            refused = e.strerror or str(e)
    if niced:
        said.append("%d threads at nice %d" % (niced, MEDIUM_NICE))
    elif refused:
        said.append("threads at nice 0 (%s)" % refused)
    try:
        cpu = idle_processor(os.sched_getaffinity(pid))
        if cpu is not None:
            os.sched_setaffinity(pid, {cpu})
            said.append("model thread on processor %d" % cpu)
        else:
            said.append("model thread not pinned (no idle processor)")
    except OSError as e:
        said.append("model thread not pinned (%s)" % (e.strerror or e))
    if fifo:
        try:
            os.sched_setscheduler(pid, os.SCHED_FIFO, os.sched_param(FIFO_PRIORITY))
            said.append("model thread SCHED_FIFO %d" % FIFO_PRIORITY)
        except OSError as e:
            said.append("model thread not SCHED_FIFO (%s)" % (e.strerror or e))
    return said
