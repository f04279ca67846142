"""The console's request frames, as the node reads and writes them: F5 53 47 01, an identifier byte,
the body's length (2 bytes, most significant first) and the body. Everything outside frames is text.

The node's codec is console_frame in variants/orrery_sx1262/console/ConsoleFrame.h; both must take
the golden streams of tests/data/console-frames.json apart the same way."""

import struct

MAGIC = b"\xF5\x53\x47\x01"
HEADER_SIZE = len(MAGIC) + 3
MAX_BODY = 0xFFFF
MARKER_LINE = "serial: framed rpc v1"  # the line the node prints when it takes frames


def encode(ident, body):
    """The frame of a body (text or bytes, cut to MAX_BODY bytes) under an identifier 0 to 255."""
    body = body.encode() if isinstance(body, str) else bytes(body)
    body = body[:MAX_BODY]
    return MAGIC + bytes([ident]) + struct.pack(">H", len(body)) + body


class Decoder:
    """Takes a stream apart, as it comes, into ("text", bytes) and ("frame", id, body) events; the
    bytes of a partial magic come out as text once they turn out not to start a frame."""

    def __init__(self):
        self.reset()

    def reset(self):
        """Back to the start, dropping whatever was under way."""
        self._held = b""  # the magic matched so far, or the whole header once it is complete
        self._want = None  # the body's length once the header is complete
        self._body = b""

    def feed(self, data):
        events = []
        text = bytearray()

        def flush():
            if text:
                events.append(("text", bytes(text)))
                text.clear()

        for c in bytes(data):
            if self._want is not None:
                self._body += bytes([c])
            elif len(self._held) >= len(MAGIC):
                self._held += bytes([c])
                if len(self._held) == HEADER_SIZE:
                    self._want = struct.unpack(">H", self._held[5:7])[0]
                    self._body = b""
            elif c == MAGIC[len(self._held)]:
                self._held += bytes([c])
            else:
                text += self._held
                self._held = b""
                if c == MAGIC[0]:
                    self._held = bytes([c])
                else:
                    text.append(c)
            if self._want is not None and len(self._body) == self._want:
                flush()
                events.append(("frame", self._held[4], self._body))
                self.reset()
        flush()
        return events

    def abandon(self):
        """The frame under way is given up: a partial magic turns back into text (returned as the
        events it makes), a header or body begun is dropped."""
        held = self._held if len(self._held) < len(MAGIC) else b""
        self.reset()
        return [("text", held)] if held else []
