"""The mesh frames as the Wireshark dissector (tools/wireshark/varnholt.lua) shows them: the same fields
under the same names, each value written as tshark prints it, plus a line for people.

decode(payload) never raises: a frame that ends early is shown as far as it goes."""

import datetime
import struct

ROUTES = {0: "SCOPED_FLOOD", 1: "FLOOD", 2: "DIRECT", 3: "SCOPED_DIRECT"}
TYPES = {0: "REQUEST", 1: "RESPONSE", 2: "TEXT", 3: "ACK", 4: "ADVERT", 5: "GROUP_TEXT", 6: "GROUP_DATA",
         7: "ANON_REQUEST", 8: "PATH", 9: "TRACE", 10: "MULTIPART", 11: "CONTROL", 15: "RAW"}
NODE_TYPES = {0: "none", 1: "chat", 2: "repeater", 3: "room"}
_TYPE_OF = {name: value for value, name in TYPES.items()}  # the numbers come from TYPES alone
REQUEST, RESPONSE, TEXT, ACK, ADVERT, GROUP_TEXT, GROUP_DATA, ANON_REQUEST, PATH, TRACE, MULTIPART, CONTROL = (
    _TYPE_OF[name] for name in ("REQUEST", "RESPONSE", "TEXT", "ACK", "ADVERT", "GROUP_TEXT", "GROUP_DATA",
                                "ANON_REQUEST", "PATH", "TRACE", "MULTIPART", "CONTROL"))
KEY_SIZE, SIGNATURE_SIZE, MAC_SIZE = 32, 64, 2

LABELS = {
    "varnholt.header": "Header", "varnholt.route": "Route", "varnholt.type": "Payload type",
    "varnholt.version": "Payload version", "varnholt.transport_code1": "Transport code 1",
    "varnholt.transport_code2": "Transport code 2", "varnholt.path_len": "Path length",
    "varnholt.path.hash_size": "Hash size", "varnholt.path.hash_count": "Hops", "varnholt.path.hop": "Hop",
    "varnholt.path.snr": "SNR at hop (quarter dB)", "varnholt.dest_hash": "Destination hash",
    "varnholt.src_hash": "Source hash", "varnholt.sender_key": "Sender public key",
    "varnholt.channel_hash": "Channel hash", "varnholt.mac": "MAC", "varnholt.ciphertext": "Sealed data",
    "varnholt.ack.code": "Ack code", "varnholt.ack.extra": "Ack extra bytes",
    "varnholt.multipart.remaining": "Parts to come", "varnholt.multipart.type": "Inner type",
    "varnholt.advert.key": "Public key", "varnholt.advert.timestamp": "Timestamp",
    "varnholt.advert.signature": "Signature", "varnholt.advert.flags": "App data flags",
    "varnholt.advert.node_type": "Node type", "varnholt.advert.latitude": "Latitude",
    "varnholt.advert.longitude": "Longitude", "varnholt.advert.extra1": "First extra",
    "varnholt.advert.extra2": "Second extra", "varnholt.advert.name": "Name", "varnholt.trace.tag": "Tag",
    "varnholt.trace.auth": "Authentication code", "varnholt.trace.flags": "Flags",
    "varnholt.trace.hash_size": "Hop hash size", "varnholt.trace.hop": "Hop to visit",
    "varnholt.control.flags": "Control byte", "varnholt.data": "Data",
}


class _Frame:
    def __init__(self):
        self.fields = []  # {"field", "label", "value", "show"}
        self.problem = None

    def add(self, name, value, show=None):
        self.fields.append({"field": name, "label": LABELS[name], "value": value,
                            "show": value if show is None else show})

    def short(self):
        self.problem = self.problem or "short"


def _h8(v):
    return "0x%02x" % v


def _number(v):
    return ("%.6f" % v).rstrip("0").rstrip(".")


def _sealed(f, buf):
    if len(buf) < MAC_SIZE:
        return f.short()
    f.add("varnholt.mac", buf[:MAC_SIZE].hex())
    if len(buf) > MAC_SIZE:
        f.add("varnholt.ciphertext", buf[MAC_SIZE:].hex(), "%d bytes" % (len(buf) - MAC_SIZE))


def _peer(f, buf, info):
    if len(buf) < 2:
        f.short()
        return info
    f.add("varnholt.dest_hash", _h8(buf[0]))
    f.add("varnholt.src_hash", _h8(buf[1]))
    _sealed(f, buf[2:])
    return info + " %02x -> %02x" % (buf[1], buf[0])


def _advert(f, buf, info):
    if len(buf) < KEY_SIZE + 4 + SIGNATURE_SIZE:
        f.short()
        return info
    f.add("varnholt.advert.key", buf[:KEY_SIZE].hex())
    ts = struct.unpack_from("<I", buf, KEY_SIZE)[0]
    when = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    f.add("varnholt.advert.timestamp", when)
    f.add("varnholt.advert.signature", buf[KEY_SIZE + 4:KEY_SIZE + 4 + SIGNATURE_SIZE].hex())
    info += " key " + buf[:4].hex()
    app = buf[KEY_SIZE + 4 + SIGNATURE_SIZE:]
    if not app:
        return info
    flags = app[0]
    f.add("varnholt.advert.flags", _h8(flags))
    f.add("varnholt.advert.node_type", str(flags & 0x0F), NODE_TYPES.get(flags & 0x0F, str(flags & 0x0F)))
    info += " " + NODE_TYPES.get(flags & 0x0F, "type %d" % (flags & 0x0F))
    pos = 1
    if flags & 0x10:
        if len(app) < pos + 8:
            f.short()
            return info
        lat, lon = struct.unpack_from("<ii", app, pos)
        f.add("varnholt.advert.latitude", _number(lat / 1e6))
        f.add("varnholt.advert.longitude", _number(lon / 1e6))
        pos += 8
    for bit, name in ((0x20, "varnholt.advert.extra1"), (0x40, "varnholt.advert.extra2")):
        if flags & bit:
            if len(app) < pos + 2:
                f.short()
                return info
            f.add(name, str(struct.unpack_from("<H", app, pos)[0]))
            pos += 2
    if flags & 0x80 and len(app) > pos:
        name = app[pos:].decode("utf-8", errors="replace")
        f.add("varnholt.advert.name", name)
        info += ' "%s"' % name
    return info


def _ack(f, buf, info):
    if len(buf) < 4:
        f.short()
        return info
    code = struct.unpack_from("<I", buf)[0]
    f.add("varnholt.ack.code", "0x%08x" % code)
    if len(buf) > 4:
        f.add("varnholt.ack.extra", buf[4:].hex())
    return info + " code %08x" % code


def _trace(f, buf, info):
    if len(buf) < 9:
        f.short()
        return info
    tag, auth, flags = struct.unpack_from("<IIB", buf)
    f.add("varnholt.trace.tag", "0x%08x" % tag)
    f.add("varnholt.trace.auth", "0x%08x" % auth)
    f.add("varnholt.trace.flags", _h8(flags))
    size = 1 << (flags & 3)
    f.add("varnholt.trace.hash_size", str(size))
    hops = [buf[p:p + size] for p in range(9, len(buf) - size + 1, size)]
    for hop in hops:
        f.add("varnholt.trace.hop", hop.hex())
    return info + " tag %08x, %d hops to visit" % (tag, len(hops))


def _body(f, buf, ptype, info):
    if not buf:
        return info
    if ptype in (REQUEST, RESPONSE, TEXT, PATH):
        return _peer(f, buf, info)
    if ptype == ANON_REQUEST:
        if len(buf) < 1 + KEY_SIZE:
            f.short()
            return info
        f.add("varnholt.dest_hash", _h8(buf[0]))
        f.add("varnholt.sender_key", buf[1:1 + KEY_SIZE].hex())
        _sealed(f, buf[1 + KEY_SIZE:])
        return info + " %s -> %02x" % (buf[1:5].hex(), buf[0])
    if ptype in (GROUP_TEXT, GROUP_DATA):
        f.add("varnholt.channel_hash", _h8(buf[0]))
        _sealed(f, buf[1:])
        return info + " channel %02x" % buf[0]
    if ptype == ACK:
        return _ack(f, buf, info)
    if ptype == ADVERT:
        return _advert(f, buf, info)
    if ptype == TRACE:
        return _trace(f, buf, info)
    if ptype == MULTIPART:
        f.add("varnholt.multipart.remaining", str(buf[0] >> 4))
        f.add("varnholt.multipart.type", str(buf[0] & 0x0F), TYPES.get(buf[0] & 0x0F, str(buf[0] & 0x0F)))
        if buf[0] & 0x0F == ACK and len(buf) > 1:
            return _ack(f, buf[1:], info + " %d to come" % (buf[0] >> 4))
        if len(buf) > 1:
            f.add("varnholt.data", buf[1:].hex())
        return info
    if ptype == CONTROL:
        f.add("varnholt.control.flags", _h8(buf[0]))
        if len(buf) > 1:
            f.add("varnholt.data", buf[1:].hex())
        return info
    f.add("varnholt.data", buf.hex())
    return info


def decode(payload):
    """{"info": one line, "fields": [{"field", "label", "value", "show"}]} for a frame as sent."""
    payload = bytes(payload)
    f = _Frame()
    if not payload:
        return {"info": "empty frame", "fields": []}
    header = payload[0]
    route, ptype, version = header & 3, (header >> 2) & 0x0F, header >> 6
    type_name = TYPES.get(ptype, "type %d" % ptype)
    f.add("varnholt.header", _h8(header))
    f.add("varnholt.route", str(route), ROUTES[route])
    f.add("varnholt.type", str(ptype), type_name)
    f.add("varnholt.version", str(version))
    info = type_name + " " + ROUTES[route]
    pos = 1
    if route in (0, 3):
        if len(payload) < pos + 5:
            return {"info": info + " (short)", "fields": f.fields}
        c1, c2 = struct.unpack_from("<HH", payload, 1)
        f.add("varnholt.transport_code1", "0x%04x" % c1)
        f.add("varnholt.transport_code2", "0x%04x" % c2)
        pos = 5
    if len(payload) < pos + 1:
        return {"info": info + " (short)", "fields": f.fields}
    path_len = payload[pos]
    size_code, count = path_len >> 6, path_len & 0x3F
    size = size_code + 1
    f.add("varnholt.path_len", _h8(path_len))
    f.add("varnholt.path.hash_size", str(size))
    f.add("varnholt.path.hash_count", str(count))
    pos += 1
    if size_code == 3 or count * size > 64:
        return {"info": info + " (bad path)", "fields": f.fields}
    if len(payload) < pos + count * size:
        return {"info": info + " (short)", "fields": f.fields}
    for i in range(count):
        hop = payload[pos + i * size:pos + (i + 1) * size]
        if ptype == TRACE:
            snr = struct.unpack("b", hop[:1])[0] if size == 1 else int.from_bytes(hop, "big", signed=True)
            f.add("varnholt.path.snr", str(snr), "%d (%.2f dB)" % (snr, snr / 4))
        else:
            f.add("varnholt.path.hop", hop.hex())
    pos += count * size
    if count:
        info += " [%d hops]" % count
    info = _body(f, payload[pos:], ptype, info)
    if f.problem:
        info += " (%s)" % f.problem
    return {"info": info, "fields": f.fields}


# Payload types whose body names their sender: by the first byte of its key (advert, anonymous request,
# after a destination hash for the latter), or by a source hash after the destination's.
_KEY_AT = {ADVERT: 0, ANON_REQUEST: 1}
_SOURCE_AT = {REQUEST: 1, RESPONSE: 1, TEXT: 1, PATH: 1}


def origin_hash(payload):
    """The sending node's one-byte hash, when the frame shows it: a flooded frame no relay has carried
    yet (no hops in its path) names its sender. None otherwise."""
    if len(payload) < 2 or payload[0] & 3 not in (0, 1):
        return None
    pos = 1 + (4 if payload[0] & 3 == 0 else 0)
    if len(payload) <= pos or payload[pos] & 0x3F:
        return None
    ptype = (payload[0] >> 2) & 0x0F
    at = _KEY_AT.get(ptype, _SOURCE_AT.get(ptype))
    b = payload[pos + 1:]
    return b[at] if at is not None and len(b) > at else None


def values(payload):
    """Field name to its first value, as tshark's field output gives it."""
    out = {}
    for field in decode(payload)["fields"]:
        out.setdefault(field["field"], field["value"])
    return out
