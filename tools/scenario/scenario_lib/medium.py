"""The medium server (airlume-ether) as a child process. Once its socket is bound it prints one line,
"airlume-ether: listening on HOST:PORT", which tells the address it was given (port 0 asks for a free
one); it comes on standard output, or on standard error when standard output carries a capture."""

import re
import select
import subprocess

LISTENING = re.compile(r"listening on ([0-9.]+):(\d+)")
START_TIMEOUT = 15.0  # seconds for the listening line to come


def listening_address(line):
    """(host, port) from the medium's listening line; None for any other line."""
    m = LISTENING.search(line)
    return (m.group(1), int(m.group(2))) if m else None


def start(argv, listening_on_stderr=False, timeout=START_TIMEOUT, **popen):
    """Starts the medium (argv: its program and options, "--listen 127.0.0.1:0" for a free loopback
    port) and waits up to timeout seconds for its listening line, read from the pipe this opens for
    standard output, or for standard error with listening_on_stderr. Returns (process, (host, port)).
    A medium that ends, prints something else first or says nothing in time is stopped, and
    RuntimeError says what came. popen's other arguments go to subprocess.Popen as they are."""
    stream = "stderr" if listening_on_stderr else "stdout"
    popen[stream] = subprocess.PIPE
    proc = subprocess.Popen(argv, **popen)
    pipe = getattr(proc, stream)
    ready, _, _ = select.select([pipe], [], [], timeout)
    line = pipe.readline() if ready else ""
    text = line.decode(errors="replace") if isinstance(line, bytes) else line
    address = listening_address(text)
    if address is None:
        proc.kill()
        proc.wait()
        pipe.close()
        raise RuntimeError("the medium server did not start: %s" %
                           (repr(text) if ready else "no line within %g s" % timeout))
    return proc, address
