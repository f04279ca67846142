"""Datagrams of the simulated ether (protocol version 1) that a monitor station needs."""

import struct

MAGIC = b"AETH"
VERSION = 1
HELLO, WELCOME, BYE, TX, RX_START, RX_END, TAP_TX, TAP_RX, LINK = range(1, 10)
ROLE_MONITOR = 1
OUTCOMES = {0: "intact", 1: "corrupted", 2: "missed", 3: "refused"}

# Payload types of the mesh, by the 4 bits at 2..5 of a frame's first byte.
PAYLOAD_TYPES = {
    0: "request", 1: "response", 2: "text", 3: "ack", 4: "advert", 5: "group_text", 6: "group_data",
    7: "anon_request", 8: "path", 9: "trace", 10: "multipart", 11: "control", 15: "raw",
}
ROUTES = {0: "scoped_flood", 1: "flood", 2: "direct", 3: "scoped_direct"}


def header(msg_type, node_id):
    return MAGIC + struct.pack("<BBI", VERSION, msg_type, node_id)


def hello(node_id, role=ROLE_MONITOR):
    return header(HELLO, node_id) + bytes([role])


def bye(node_id):
    return header(BYE, node_id)


def decode_header(data):
    """(type, node id), or None for anything that is not a message of this protocol."""
    if len(data) < 10 or data[:4] != MAGIC or data[4] != VERSION or not HELLO <= data[5] <= LINK:
        return None
    return data[5], struct.unpack_from("<I", data, 6)[0]


def decode_welcome(data):
    if len(data) != 18:
        return None
    return struct.unpack_from("<Q", data, 10)[0]


def decode_tap_tx(data):
    """A transmission as the medium copies it to monitors, or None when malformed."""
    fixed = 10 + 8 + 4 + 20
    if len(data) < fixed:
        return None
    sender = struct.unpack_from("<I", data, 6)[0]
    time_us, frame_id = struct.unpack_from("<QI", data, 10)
    freq, bw, sf, cr, sync, power, preamble, flags, airtime_us, n = struct.unpack_from(
        "<IIBBBbHBIB", data, 22)
    if len(data) != fixed + n:
        return None
    payload = data[fixed:]
    first = payload[0] if payload else 0
    return {
        "sender": sender, "time_us": time_us, "frame": frame_id, "freq": freq, "bw": bw, "sf": sf,
        "cr": cr, "sync": sync, "power": power, "preamble": preamble, "flags": flags,
        "airtime_us": airtime_us, "len": n, "payload": payload.hex(),
        "type": PAYLOAD_TYPES.get((first >> 2) & 0x0F, "type%d" % ((first >> 2) & 0x0F)),
        "route": ROUTES[first & 3],
    }


def decode_tap_rx(data):
    if len(data) != 10 + 8 + 4 + 4 + 1 + 2 + 2:
        return None
    time_us, frame_id, receiver, outcome, rssi, snr = struct.unpack_from("<QIIBhh", data, 10)
    if outcome not in OUTCOMES:
        return None
    return {"time_us": time_us, "frame": frame_id, "receiver": receiver, "outcome": OUTCOMES[outcome],
            "rssi": rssi / 10.0, "snr": snr / 10.0}
