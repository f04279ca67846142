"""The room client the web front drives: room-client --json as a child process, the one implementation
of the room's protocol. Its events (one JSON object per line on its standard output, documented in
docs/tools.md) go to a listener; commands go to its standard input one at a time, each waiting for the
event that ends it."""

import asyncio
import json
import logging

log = logging.getLogger("room-web")

READY_TIMEOUT = 20.0


class ClientGone(Exception):
    """The client ended; status is its exit status, message its last error."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def ends(*names, errors=()):
    """What ends a command: one of its own events, or an error event naming one of errors (a usage
    error ends every command)."""
    errors = set(errors) | {"usage"}

    def done(ev):
        return ev.get("event") in names or (ev.get("event") == "error" and ev.get("command") in errors)
    return done


# The commands the front gives, each with what ends it. A post or a request on a room not logged in to
# runs a login first, so its login's error ends it too.
ROOMS = ends("rooms")
ROOM = ends("room", errors=("room",))
LOGIN = ends("login", errors=("login",))
POST = ends("posted", errors=("post", "login"))
ADVERT = ends("advert-sent", errors=("advert",))
RECEIPTS = ends("receipts", errors=("receipts", "login"))


class ClientProcess:
    def __init__(self, argv, on_event):
        self.argv = argv
        self.on_event = on_event
        self.proc = None
        self.ready = None
        self.last_error = ""
        self._lock = asyncio.Lock()
        self._pending = None  # (done, future) of the command running
        self._reader = None
        self._ready = None

    async def start(self):
        """Starts the client and waits for its ready event (it then holds the folder); raises ClientGone
        when it ends first or says nothing in time."""
        self.proc = await asyncio.create_subprocess_exec(
            *self.argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self._ready = asyncio.get_running_loop().create_future()
        self._reader = asyncio.ensure_future(self._read())
        try:
            self.ready = await asyncio.wait_for(asyncio.shield(self._ready), READY_TIMEOUT)
        except asyncio.TimeoutError:
            await self.stop()
            raise ClientGone(1, "room-client did not start within %g s" % READY_TIMEOUT)
        return self.ready

    async def _read(self):
        while True:
            raw = await self.proc.stdout.readline()
            if not raw:
                break
            try:
                ev = json.loads(raw.decode("utf-8", errors="replace"))
            except ValueError:
                log.warning("room-client said: %s", raw.decode("utf-8", errors="replace").rstrip())
                continue
            if not isinstance(ev, dict):
                continue
            if ev.get("event") == "error":
                self.last_error = str(ev.get("message", ""))
            if ev.get("event") == "ready" and not self._ready.done():
                self._ready.set_result(ev)
                continue
            try:
                self.on_event(ev)
            except Exception:  # one event the front cannot use must not end the client
                log.exception("event %r", ev.get("event"))
            if self._pending and self._pending[0](ev) and not self._pending[1].done():
                self._pending[1].set_result(ev)
        status = await self.proc.wait()
        gone = ClientGone(status, self.last_error or "room-client ended with status %d" % status)
        if not self._ready.done():
            self._ready.set_exception(gone)
        if self._pending and not self._pending[1].done():
            self._pending[1].set_exception(gone)

    def running(self):
        return self.proc is not None and self.proc.returncode is None and not self._reader.done()

    async def run(self, line, done):
        """Gives the client one command line and returns the event that ended it (done(event) true)."""
        async with self._lock:
            if not self.running():
                raise ClientGone(self.proc.returncode if self.proc else 1, "room-client is not running")
            future = asyncio.get_running_loop().create_future()
            self._pending = (done, future)
            try:
                self.proc.stdin.write((line + "\n").encode("utf-8"))
                await self.proc.stdin.drain()
                return await future
            except (BrokenPipeError, ConnectionResetError):
                raise ClientGone(1, "room-client is not reading")
            finally:
                self._pending = None

    async def wait(self):
        """Until the client ends by itself; returns its status."""
        await asyncio.shield(self._reader)
        return self.proc.returncode

    async def stop(self, grace=15.0):
        """Ends the client's input, so that it sends what it still owes the room and leaves; it is killed
        after grace seconds. Events up to its end still reach the listener."""
        if self.proc is None:
            return
        if self.proc.returncode is None:
            try:
                self.proc.stdin.close()
            except (OSError, RuntimeError):
                pass
            try:
                await asyncio.wait_for(self.proc.wait(), grace)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        if self._reader:
            try:
                await asyncio.wait_for(asyncio.shield(self._reader), 2.0)
            except asyncio.TimeoutError:
                self._reader.cancel()
