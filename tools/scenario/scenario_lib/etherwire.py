"""Datagrams of the simulated ether (protocol version 1) that a monitor station needs, and those a
script speaks to a medium that keeps the clock (simulated time).

The medium's own codec is the C++ library airlume_wire; this is only the part a monitor uses. Both
must match the golden datagrams of tests/data/ether-datagrams.json."""

import struct

MAGIC = b"AETH"
VERSION = 1
DEFAULT_ADDRESS = "127.0.0.1:47100"  # where the medium server listens unless told otherwise
HELLO, WELCOME, BYE, TX, RX_START, RX_END, TAP_TX, TAP_RX, LINK, LATE = range(1, 11)
# Simulated time (a medium started with --clock sim).
SIM_WELCOME, TIME, IDLE, CUE, REFUSED, CLOCK = range(11, 17)
CUE_EXPECT, CUE_GONE, CUE_CONSOLE = 1, 2, 3
NO_DEADLINE = (1 << 64) - 1
TAP_CAUSE, DUTY = 17, 18  # with the medium's reception models on
KNOWN_TYPES = set(range(HELLO, CLOCK + 1)) | {TAP_CAUSE, DUTY}
ROLE_MONITOR = 1
OUTCOMES = {0: "intact", 1: "corrupted", 2: "missed", 3: "refused", 4: "lost"}
# What decided a failed reception (TAP_CAUSE), with the medium's reception models on.
CAUSES = {1: "collision", 2: "locked", 3: "taken", 4: "croce", 5: "goursaud"}

# Payload types of the mesh, by the 4 bits at 2..5 of a frame's first byte.
PAYLOAD_TYPES = {
    0: "request", 1: "response", 2: "text", 3: "ack", 4: "advert", 5: "group_text", 6: "group_data",
    7: "anon_request", 8: "path", 9: "trace", 10: "multipart", 11: "control", 15: "raw",
}
ROUTES = {0: "scoped_flood", 1: "flood", 2: "direct", 3: "scoped_direct"}


def airtime_us(payload_len, sf=8, bw_hz=62500, cr=5, preamble=32, crc=True, implicit=False):
    """A frame's time on air by the data sheet's formula, as the medium computes it (low data rate
    optimisation when a symbol lasts 16 ms or more), rounded to the microsecond."""
    ldro = (1 << sf) * 1e6 / bw_hz >= 16000
    if sf <= 6:
        num = max(0, 8 * payload_len + 16 * crc - 4 * sf + 20 * (1 - implicit))
        blocks = -(-num // (4 * sf))
    else:
        num = 8 * payload_len - 4 * sf + 28 + 16 * crc - 20 * implicit
        blocks = -(-num // (4 * (sf - 2 * ldro))) if num > 0 else 0
    quarters = 4 * preamble + (25 if sf <= 6 else 17) + 4 * (8 + blocks * cr)
    num, den = quarters * (1 << sf) * 1000000, 4 * bw_hz
    return (num + den // 2) // den


def header(msg_type, node_id):
    return MAGIC + struct.pack("<BBI", VERSION, msg_type, node_id)


def hello(node_id, role=ROLE_MONITOR):
    return header(HELLO, node_id) + bytes([role])


def bye(node_id):
    return header(BYE, node_id)


def decode_header(data):
    """(type, node id), or None for anything that is not a message of this protocol."""
    if len(data) < 10 or data[:4] != MAGIC or data[4] != VERSION or data[5] not in KNOWN_TYPES:
        return None
    return data[5], struct.unpack_from("<I", data, 6)[0]


def _is(data, msg_type):
    h = decode_header(data)
    return h is not None and h[0] == msg_type


def decode_welcome(data):
    if len(data) != 18 or not _is(data, WELCOME):
        return None
    return struct.unpack_from("<Q", data, 10)[0]


def decode_tap_tx(data, payload=False):
    """A transmission as the medium copies it to monitors, or None when malformed; with payload=True
    the record also holds the frame's bytes under "payload"."""
    fixed = 10 + 8 + 4 + 20
    if len(data) < fixed or not _is(data, TAP_TX):
        return None
    sender = struct.unpack_from("<I", data, 6)[0]
    time_us, frame_id = struct.unpack_from("<QI", data, 10)
    freq, bw, sf, cr, sync, power, preamble, flags, airtime_us, n = struct.unpack_from(
        "<IIBBBbHBIB", data, 22)
    if len(data) != fixed + n or not (5 <= sf <= 12 and 5 <= cr <= 8 and bw > 0):
        return None
    first = data[fixed] if n else 0
    record = {
        "sender": sender, "time_us": time_us, "frame": frame_id, "freq": freq, "bw": bw, "sf": sf,
        "cr": cr, "sync": sync, "power": power, "preamble": preamble, "flags": flags,
        "airtime_us": airtime_us, "len": n,
        "type": PAYLOAD_TYPES.get((first >> 2) & 0x0F, "type%d" % ((first >> 2) & 0x0F)),
        "route": ROUTES[first & 3],
    }
    if payload:
        record["payload"] = bytes(data[fixed:])
    return record


def decode_tap_rx(data):
    if len(data) != 10 + 8 + 4 + 4 + 1 + 2 + 2 or not _is(data, TAP_RX):
        return None
    time_us, frame_id, receiver, outcome, rssi, snr = struct.unpack_from("<QIIBhh", data, 10)
    if outcome not in OUTCOMES:
        return None
    return {"time_us": time_us, "frame": frame_id, "receiver": receiver, "outcome": OUTCOMES[outcome],
            "rssi": rssi / 10.0, "snr": snr / 10.0}


def decode_late(data):
    """The medium's count of receptions it sent late (since it started), or None when malformed."""
    if len(data) != 10 + 8 + 8 + 8 + 4 + 4 + 8 or not _is(data, LATE):
        return None
    time_us, receptions, late, threshold_us, largest_us, dropped = struct.unpack_from("<QQQIIQ", data, 10)
    if late > receptions:
        return None
    return {"time_us": time_us, "receptions": receptions, "late": late, "threshold_us": threshold_us,
            "largest_us": largest_us, "dropped": dropped}


def idle(node_id, seq, until_us=NO_DEADLINE, console_bytes=0):
    """A station has handled `seq` work datagrams and has nothing to do before until_us."""
    return header(IDLE, node_id) + struct.pack("<IQQ", seq, until_us, console_bytes)


def cue(node_id, station, kind, console_bytes=0):
    """What a script tells the conductor about a station (CUE_EXPECT, CUE_GONE, CUE_CONSOLE)."""
    return header(CUE, node_id) + struct.pack("<IBQ", station, kind, console_bytes)


def decode_sim_welcome(data):
    """(simulated time us, start epoch s, seed) of a medium that keeps the clock, or None."""
    if len(data) != 34 or not _is(data, SIM_WELCOME):
        return None
    return struct.unpack_from("<QQQ", data, 10)


def decode_time(data):
    """(simulated time us, seq) of a TIME, or None."""
    if len(data) != 22 or not _is(data, TIME):
        return None
    return struct.unpack_from("<QI", data, 10)


def decode_idle(data):
    """(seq, until us, console bytes) of an IDLE, or None."""
    if len(data) != 30 or not _is(data, IDLE):
        return None
    return struct.unpack_from("<IQQ", data, 10)


def decode_cue(data):
    """(station, kind, console bytes) of a CUE, or None."""
    if len(data) != 23 or not _is(data, CUE):
        return None
    station, kind, n = struct.unpack_from("<IBQ", data, 10)
    return (station, kind, n) if CUE_EXPECT <= kind <= CUE_CONSOLE else None


def decode_refused(data):
    """The reason a medium that keeps the clock refused the station (1: it did not follow it), or None."""
    if len(data) != 11 or not _is(data, REFUSED) or data[10] != 1:
        return None
    return data[10]


def decode_clock(data):
    """The conductor's clock as told to monitors, or None when malformed."""
    if len(data) != 38 or not _is(data, CLOCK):
        return None
    time_us, real_us, limit, stations, waiting = struct.unpack_from("<QQIII", data, 10)
    if waiting > stations:
        return None
    return {"time_us": time_us, "real_us": real_us, "speed_limit": limit / 1000.0, "stations": stations,
            "waiting": waiting}
def decode_tap_cause(data):
    """Why one receiver's reception failed, or None when malformed: the cause (a CAUSES name), the
    frame that decided it, its spreading factor and how many dB it stood above the lost one."""
    if len(data) != 10 + 8 + 4 + 4 + 1 + 4 + 1 + 2 or not _is(data, TAP_CAUSE):
        return None
    time_us, frame_id, receiver, cause, other, other_sf, margin = struct.unpack_from("<QIIBIBh", data, 10)
    if cause not in CAUSES or other_sf > 12:
        return None
    return {"time_us": time_us, "frame": frame_id, "receiver": receiver, "cause": CAUSES[cause],
            "other_frame": other, "other_sf": other_sf, "margin": margin / 10.0}


def _level(margin):
    return "%.1f dB %s" % (abs(margin), "above" if margin >= 0 else "below")


def cause_text(cause):
    """A decoded TAP_CAUSE in words, as the medium's capture comments put it."""
    c, frame = cause["cause"], "frame %d" % cause["other_frame"]
    if c == "collision":
        return "%s on the same channel %s" % (frame, _level(cause["margin"]))
    if c == "locked":
        return "locked on an earlier frame (%s, %s)" % (frame, _level(cause["margin"]))
    if c == "taken":
        return "taken by a later frame %s (%s)" % (_level(cause["margin"]), frame)
    return "SF%d interferer %s (%s)" % (cause["other_sf"], _level(cause["margin"]), c.capitalize())


def decode_duty(data):
    """A station's use of its duty-cycle band after one of its frames, or None when malformed. A band of
    (0, 0) and a limit of 0 mean the frame lay outside every band."""
    if len(data) != 10 + 8 + 7 * 4 + 8 + 1 + 4 or not _is(data, DUTY):
        return None
    (time_us, station, frame_id, freq, bw, low, high, limit_ppm, hour_us, flags,
     breaches) = struct.unpack_from("<QIIIIIIIQBI", data, 10)
    if low > high or limit_ppm > 1000000 or flags & ~1:
        return None
    return {"time_us": time_us, "station": station, "frame": frame_id, "freq": freq, "bw": bw,
            "band": [low, high] if high else None, "limit_ppm": limit_ppm, "hour_airtime_us": hour_us,
            "breach": bool(flags & 1), "breaches": breaches}
