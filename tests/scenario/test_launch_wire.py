"""The JSON lines between run-scenario and its node hosts: messages cut anywhere by the network come
whole, what is not a JSON object is passed over, and a line past the limit ends the connection
rather than the runner's memory."""

import json
import socket
import threading
import unittest

from scenario_lib import launch


def received(chunks):
    a, b = socket.socketpair()

    def feed():
        try:
            for c in chunks:
                a.sendall(c)
        except OSError:
            pass  # the reader gave up on the connection
        a.close()

    t = threading.Thread(target=feed)
    t.start()
    try:
        return list(launch.read_json_lines(b))
    finally:
        t.join()
        b.close()


class JsonLines(unittest.TestCase):
    def test_what_comes_through(self):
        one = json.dumps({"ev": "line", "name": "a", "line": "x" * 100}).encode() + b"\n"
        cases = [
            ("whole", [one, one], 2),
            ("cut byte by byte", [one[i:i + 1] for i in range(len(one))], 1),
            ("not json, a list, a number", [b"{oops\n[1,2]\n7\n", one], 1),
            ("no end of line at the close", [one, one[:-1]], 1),
            ("a line past the limit", [one, b"x" * (launch.MAX_LINE + 70000), b"\n", one], 1),
        ]
        for what, chunks, count in cases:
            with self.subTest(what):
                msgs = received(chunks)
                self.assertEqual(len(msgs), count)
                for m in msgs:
                    self.assertEqual(m["name"], "a")


if __name__ == "__main__":
    unittest.main()
