-- Wireshark dissector for the frames of the Varnholt LoRa mesh, as captured with LoRaTap (link type
-- 270). It takes the LoRaTap payload of frames with sync word 0x12 and shows the header (route kind,
-- payload type, version), the transport codes, the path (hash size and hops), and per payload type
-- every field that is not sealed: advert key, timestamp, signature and app data; ack codes; trace tag,
-- code, flags, hops and per-hop SNR; the destination and source hashes and the MAC of sealed payloads.
--
-- Install: copy this file into Wireshark's personal plugin folder (Help > About Wireshark > Folders >
-- Personal Lua Plugins, usually ~/.local/lib/wireshark/plugins/), or give it to one run:
--   tshark -X lua_script:varnholt.lua -r capture.pcapng
-- Other sync words: Decode As..., field "LoRa Syncword", protocol VARNHOLT.
--
-- Node names: the preference "Node names file" (varnholt.nodes) takes a CSV with the columns name, id
-- and hash (the nodes.csv a scenario run writes beside its capture); each station and each hash is
-- then shown as "alice (node 2, hash C4)":
--   tshark -X lua_script:varnholt.lua -o varnholt.nodes:nodes.csv -r capture.pcapng

local proto = Proto("varnholt", "Varnholt mesh")
proto.prefs.nodes = Pref.string("Node names file", "",
  "CSV file with the columns name, id and hash (a scenario run's nodes.csv): stations and hashes are shown by name")

local ROUTES = {
  [0] = "SCOPED_FLOOD",
  [1] = "FLOOD",
  [2] = "DIRECT",
  [3] = "SCOPED_DIRECT",
}
local TYPES = {
  [0] = "REQUEST",
  [1] = "RESPONSE",
  [2] = "TEXT",
  [3] = "ACK",
  [4] = "ADVERT",
  [5] = "GROUP_TEXT",
  [6] = "GROUP_DATA",
  [7] = "ANON_REQUEST",
  [8] = "PATH",
  [9] = "TRACE",
  [10] = "MULTIPART",
  [11] = "CONTROL",
  [15] = "RAW",
}
local NODE_TYPES = { [0] = "none", [1] = "chat", [2] = "repeater", [3] = "room" }

-- The payload types by name, from the one table above (PKT.TEXT is 2).
local PKT = {}
for value, name in pairs(TYPES) do PKT[name] = value end
local SYNC_WORD = 0x12
local KEY_SIZE, SIGNATURE_SIZE, MAC_SIZE, CIPHER_BLOCK = 32, 64, 2, 16

local f = {
  header = ProtoField.uint8("varnholt.header", "Header", base.HEX),
  route = ProtoField.uint8("varnholt.route", "Route", base.DEC, ROUTES, 0x03),
  type = ProtoField.uint8("varnholt.type", "Payload type", base.DEC, TYPES, 0x3C),
  version = ProtoField.uint8("varnholt.version", "Payload version", base.DEC, nil, 0xC0),
  transport1 = ProtoField.uint16("varnholt.transport_code1", "Transport code 1", base.HEX),
  transport2 = ProtoField.uint16("varnholt.transport_code2", "Transport code 2", base.HEX),
  path_len = ProtoField.uint8("varnholt.path_len", "Path length", base.HEX),
  hash_size = ProtoField.uint8("varnholt.path.hash_size", "Hash size", base.DEC),
  hash_count = ProtoField.uint8("varnholt.path.hash_count", "Hops", base.DEC),
  hop = ProtoField.bytes("varnholt.path.hop", "Hop"),
  hop_snr = ProtoField.int8("varnholt.path.snr", "SNR at hop (quarter dB)"),
  payload = ProtoField.bytes("varnholt.payload", "Payload"),
  dest = ProtoField.uint8("varnholt.dest_hash", "Destination hash", base.HEX),
  src = ProtoField.uint8("varnholt.src_hash", "Source hash", base.HEX),
  sender_key = ProtoField.bytes("varnholt.sender_key", "Sender public key"),
  channel = ProtoField.uint8("varnholt.channel_hash", "Channel hash", base.HEX),
  mac = ProtoField.bytes("varnholt.mac", "MAC"),
  ciphertext = ProtoField.bytes("varnholt.ciphertext", "Sealed data"),
  ack_code = ProtoField.uint32("varnholt.ack.code", "Ack code", base.HEX),
  ack_extra = ProtoField.bytes("varnholt.ack.extra", "Ack extra bytes"),
  multi_remaining = ProtoField.uint8("varnholt.multipart.remaining", "Parts to come", base.DEC, nil, 0xF0),
  multi_type = ProtoField.uint8("varnholt.multipart.type", "Inner type", base.DEC, TYPES, 0x0F),
  adv_key = ProtoField.bytes("varnholt.advert.key", "Public key"),
  adv_time = ProtoField.absolute_time("varnholt.advert.timestamp", "Timestamp", base.UTC),
  adv_sig = ProtoField.bytes("varnholt.advert.signature", "Signature"),
  adv_flags = ProtoField.uint8("varnholt.advert.flags", "App data flags", base.HEX),
  adv_node_type = ProtoField.uint8("varnholt.advert.node_type", "Node type", base.DEC, NODE_TYPES, 0x0F),
  adv_has_loc = ProtoField.bool("varnholt.advert.has_position", "Position", 8, nil, 0x10),
  adv_has_extra1 = ProtoField.bool("varnholt.advert.has_extra1", "First extra", 8, nil, 0x20),
  adv_has_extra2 = ProtoField.bool("varnholt.advert.has_extra2", "Second extra", 8, nil, 0x40),
  adv_has_name = ProtoField.bool("varnholt.advert.has_name", "Name", 8, nil, 0x80),
  adv_lat = ProtoField.double("varnholt.advert.latitude", "Latitude"),
  adv_lon = ProtoField.double("varnholt.advert.longitude", "Longitude"),
  adv_extra1 = ProtoField.uint16("varnholt.advert.extra1", "First extra", base.DEC),
  adv_extra2 = ProtoField.uint16("varnholt.advert.extra2", "Second extra", base.DEC),
  adv_name = ProtoField.string("varnholt.advert.name", "Name", base.UNICODE),
  trace_tag = ProtoField.uint32("varnholt.trace.tag", "Tag", base.HEX),
  trace_auth = ProtoField.uint32("varnholt.trace.auth", "Authentication code", base.HEX),
  trace_flags = ProtoField.uint8("varnholt.trace.flags", "Flags", base.HEX),
  trace_hash_size = ProtoField.uint8("varnholt.trace.hash_size", "Hop hash size", base.DEC),
  trace_hop = ProtoField.bytes("varnholt.trace.hop", "Hop to visit"),
  control_flags = ProtoField.uint8("varnholt.control.flags", "Control byte", base.HEX),
  data = ProtoField.bytes("varnholt.data", "Data"),
  station = ProtoField.string("varnholt.station", "Station"),
  station_from = ProtoField.string("varnholt.station_from", "Heard from"),
  dest_node = ProtoField.string("varnholt.dest_node", "Destination node"),
  src_node = ProtoField.string("varnholt.src_node", "Source node"),
  hop_node = ProtoField.string("varnholt.path.hop_node", "Hop node"),
}
proto.fields = f

local ef_short = ProtoExpert.new("varnholt.short", "Frame ends before this field", expert.group.MALFORMED,
  expert.severity.ERROR)
local ef_path = ProtoExpert.new("varnholt.bad_path", "Invalid path length byte", expert.group.MALFORMED,
  expert.severity.ERROR)
local ef_version = ProtoExpert.new("varnholt.version_unknown", "Payload version other than 0",
  expert.group.PROTOCOL, expert.severity.WARN)
proto.experts = { ef_short, ef_path, ef_version }

local function hex(range)
  return range:bytes():tohex():lower()
end

-- The names file: each node by its station id and by its one-byte hash (two nodes may share one).
local by_id, by_hash, names_loaded = {}, {}, nil

local function split_csv(line)
  local cells = {}
  for cell in (line:gsub("\r$", "") .. ","):gmatch("([^,]*),") do cells[#cells + 1] = cell end
  return cells
end

local function load_names(path)
  by_id, by_hash = {}, {}
  names_loaded = path
  if path == "" then return end
  local file = io.open(path, "r")
  if not file then
    report_failure("varnholt: cannot read the node names file " .. path)
    return
  end
  local column
  for line in file:lines() do
    local cells = split_csv(line)
    if not column then
      column = {}
      for i, name in ipairs(cells) do column[name] = i end
      if not (column.name and column.id and column.hash) then
        report_failure("varnholt: " .. path .. " has no name, id and hash columns")
        break
      end
    else
      local node = { name = cells[column.name], id = tonumber(cells[column.id]), hash = (cells[column.hash] or ""):upper() }
      if node.name and node.name ~= "" and node.id then
        by_id[node.id] = node
        if node.hash:match("^%x%x$") then
          local key = tonumber(node.hash, 16)
          by_hash[key] = by_hash[key] or {}
          table.insert(by_hash[key], node)
        end
      end
    end
  end
  file:close()
end

function proto.init()
  if names_loaded ~= proto.prefs.nodes then load_names(proto.prefs.nodes) end
end

function proto.prefs_changed()
  load_names(proto.prefs.nodes)
end

local function label(node)
  if node.hash ~= "" then return string.format("%s (node %d, hash %s)", node.name, node.id, node.hash) end
  return string.format("%s (node %d)", node.name, node.id)
end

-- The node (or nodes) of a one-byte hash, nil when the file names none.
local function hash_label(value)
  local nodes = by_hash[value]
  if not nodes then return nil end
  if #nodes == 1 then return label(nodes[1]) end
  local names = {}
  for i, node in ipairs(nodes) do names[i] = string.format("%s (node %d)", node.name, node.id) end
  return table.concat(names, " or ") .. string.format(", hash %02X", value)
end

-- Where a hash stands, its node's label when known, else the hash as it always reads.
local function hash_text(value, fallback)
  return hash_label(value) or fallback or string.format("%02x", value)
end

-- A field of the node a hash (the byte at buf(offset)) stands for, when the file names it.
local function add_node(tree, field, range)
  local text = hash_label(range:uint())
  if text then tree:add(field, range, text) end
end

-- Sealed data: a 2-byte MAC and whole cipher blocks.
local function sealed(tree, buf, offset)
  local left = buf:len() - offset
  if left < MAC_SIZE then
    tree:add_proto_expert_info(ef_short)
    return
  end
  tree:add(f.mac, buf(offset, MAC_SIZE))
  if left > MAC_SIZE then
    local item = tree:add(f.ciphertext, buf(offset + MAC_SIZE))
    if (left - MAC_SIZE) % CIPHER_BLOCK ~= 0 then item:append_text(" (not whole blocks)") end
  end
end

-- The mesh's own addresses go into the Source and Destination columns.
local function addresses(pinfo, src, dst)
  if src then pinfo.cols.src = src end
  if dst then pinfo.cols.dst = dst end
end

local function peer(tree, buf, pinfo, info)
  if buf:len() < 2 then
    tree:add_proto_expert_info(ef_short)
    return info
  end
  local src, dst = hash_text(buf(1, 1):uint()), hash_text(buf(0, 1):uint())
  addresses(pinfo, src, dst)
  tree:add(f.dest, buf(0, 1))
  add_node(tree, f.dest_node, buf(0, 1))
  tree:add(f.src, buf(1, 1))
  add_node(tree, f.src_node, buf(1, 1))
  sealed(tree, buf, 2)
  return info .. " " .. src .. " -> " .. dst
end

local function advert(tree, buf, pinfo, info)
  if buf:len() < KEY_SIZE + 4 + SIGNATURE_SIZE then
    tree:add_proto_expert_info(ef_short)
    return info
  end
  addresses(pinfo, hash_text(buf(0, 1):uint(), hex(buf(0, 4))), "all")
  tree:add(f.adv_key, buf(0, KEY_SIZE))
  add_node(tree, f.src_node, buf(0, 1))
  tree:add_le(f.adv_time, buf(KEY_SIZE, 4))
  tree:add(f.adv_sig, buf(KEY_SIZE + 4, SIGNATURE_SIZE))
  info = info .. " key " .. hex(buf(0, 4))
  if hash_label(buf(0, 1):uint()) then info = info .. " of " .. hash_label(buf(0, 1):uint()) end
  local app = KEY_SIZE + 4 + SIGNATURE_SIZE
  if buf:len() <= app then return info end
  local app_tree = tree:add(proto, buf(app), "App data")
  local flags = buf(app, 1):uint()
  local flags_tree = app_tree:add(f.adv_flags, buf(app, 1))
  flags_tree:add(f.adv_node_type, buf(app, 1))
  flags_tree:add(f.adv_has_loc, buf(app, 1))
  flags_tree:add(f.adv_has_extra1, buf(app, 1))
  flags_tree:add(f.adv_has_extra2, buf(app, 1))
  flags_tree:add(f.adv_has_name, buf(app, 1))
  info = info .. " " .. (NODE_TYPES[bit.band(flags, 0x0F)] or ("type " .. bit.band(flags, 0x0F)))
  local pos = app + 1
  local function need(n)
    if buf:len() < pos + n then
      app_tree:add_proto_expert_info(ef_short)
      return false
    end
    return true
  end
  if bit.band(flags, 0x10) ~= 0 then
    if not need(8) then return info end
    app_tree:add(f.adv_lat, buf(pos, 4), buf(pos, 4):le_int() / 1e6)
    app_tree:add(f.adv_lon, buf(pos + 4, 4), buf(pos + 4, 4):le_int() / 1e6)
    pos = pos + 8
  end
  if bit.band(flags, 0x20) ~= 0 then
    if not need(2) then return info end
    app_tree:add_le(f.adv_extra1, buf(pos, 2))
    pos = pos + 2
  end
  if bit.band(flags, 0x40) ~= 0 then
    if not need(2) then return info end
    app_tree:add_le(f.adv_extra2, buf(pos, 2))
    pos = pos + 2
  end
  if bit.band(flags, 0x80) ~= 0 and buf:len() > pos then
    local name = buf(pos)
    app_tree:add(f.adv_name, name, name:string(ENC_UTF_8))
    info = info .. ' "' .. name:string(ENC_UTF_8) .. '"'
  end
  return info
end

local function ack(tree, buf, info)
  if buf:len() < 4 then
    tree:add_proto_expert_info(ef_short)
    return info
  end
  tree:add_le(f.ack_code, buf(0, 4))
  if buf:len() > 4 then tree:add(f.ack_extra, buf(4)) end
  return info .. string.format(" code %08x", buf(0, 4):le_uint())
end

local function multipart(tree, buf, info)
  tree:add(f.multi_remaining, buf(0, 1))
  tree:add(f.multi_type, buf(0, 1))
  local inner = bit.band(buf(0, 1):uint(), 0x0F)
  if inner == PKT.ACK and buf:len() > 1 then
    return ack(tree, buf(1):tvb(), info .. string.format(" %d to come", bit.rshift(buf(0, 1):uint(), 4)))
  end
  if buf:len() > 1 then tree:add(f.data, buf(1)) end
  return info
end

local function trace(tree, buf, info)
  if buf:len() < 9 then
    tree:add_proto_expert_info(ef_short)
    return info
  end
  tree:add_le(f.trace_tag, buf(0, 4))
  tree:add_le(f.trace_auth, buf(4, 4))
  local flags = buf(8, 1):uint()
  tree:add(f.trace_flags, buf(8, 1))
  local size = bit.lshift(1, bit.band(flags, 0x03))
  tree:add(f.trace_hash_size, buf(8, 1), size)
  local pos = 9
  while pos + size <= buf:len() do
    tree:add(f.trace_hop, buf(pos, size))
    add_node(tree, f.hop_node, buf(pos, 1))
    pos = pos + size
  end
  return info .. string.format(" tag %08x, %d hops to visit", buf(0, 4):le_uint(), math.floor((buf:len() - 9) / size))
end

local function body(tree, buf, pinfo, ptype, info)
  if buf:len() == 0 then return info end
  if ptype == PKT.REQUEST or ptype == PKT.RESPONSE or ptype == PKT.TEXT or ptype == PKT.PATH then
    return peer(tree, buf, pinfo, info)
  elseif ptype == PKT.ANON_REQUEST then
    if buf:len() < 1 + KEY_SIZE then
      tree:add_proto_expert_info(ef_short)
      return info
    end
    local src, dst = hash_text(buf(1, 1):uint(), hex(buf(1, 4))), hash_text(buf(0, 1):uint())
    addresses(pinfo, src, dst)
    tree:add(f.dest, buf(0, 1))
    add_node(tree, f.dest_node, buf(0, 1))
    tree:add(f.sender_key, buf(1, KEY_SIZE))
    add_node(tree, f.src_node, buf(1, 1))
    sealed(tree, buf, 1 + KEY_SIZE)
    return info .. " " .. src .. " -> " .. dst
  elseif ptype == PKT.GROUP_TEXT or ptype == PKT.GROUP_DATA then
    addresses(pinfo, nil, "channel " .. hex(buf(0, 1)))
    tree:add(f.channel, buf(0, 1))
    sealed(tree, buf, 1)
    return info .. string.format(" channel %02x", buf(0, 1):uint())
  elseif ptype == PKT.ACK then
    return ack(tree, buf, info)
  elseif ptype == PKT.ADVERT then
    return advert(tree, buf, pinfo, info)
  elseif ptype == PKT.TRACE then
    return trace(tree, buf, info)
  elseif ptype == PKT.MULTIPART then
    return multipart(tree, buf, info)
  elseif ptype == PKT.CONTROL then
    tree:add(f.control_flags, buf(0, 1))
    if buf:len() > 1 then tree:add(f.data, buf(1)) end
    return info
  end
  tree:add(f.data, buf)
  return info
end

-- The station a record belongs to (its interface, "node N") and, for a reception, the sender the
-- record's comment names, by name when the file names them.
local interface_field = Field.new("frame.interface_name")
local comment_field = Field.new("frame.comment")

local function stations(tree)
  if next(by_id) == nil then return end
  local interface = interface_field()
  local id = interface and tonumber(tostring(interface.value):match("^node (%d+)$"))
  if id and by_id[id] then tree:add(f.station, label(by_id[id])) end
  local comment = comment_field()
  local from = comment and tonumber(tostring(comment.value):match("^node %d+ heard frame %d+ from node (%d+)"))
  if from and by_id[from] then tree:add(f.station_from, label(by_id[from])) end
end

function proto.dissector(buf, pinfo, root)
  if buf:len() < 1 then return 0 end
  pinfo.cols.protocol = "Varnholt"
  local tree = root:add(proto, buf())
  stations(tree)
  local header = buf(0, 1):uint()
  local route = bit.band(header, 0x03)
  local ptype = bit.band(bit.rshift(header, 2), 0x0F)
  local version = bit.rshift(header, 6)
  local htree = tree:add(f.header, buf(0, 1))
  htree:add(f.route, buf(0, 1))
  htree:add(f.type, buf(0, 1))
  local vitem = htree:add(f.version, buf(0, 1))
  if version ~= 0 then vitem:add_proto_expert_info(ef_version) end
  local type_name = TYPES[ptype] or ("type " .. ptype)
  local info = type_name .. " " .. ROUTES[route]
  -- A frame that ends early is shown as far as it goes.
  local function cut(item, expert_field, why)
    item:add_proto_expert_info(expert_field)
    pinfo.cols.info = info .. " (" .. why .. ")"
    tree:append_text(", " .. info .. " (" .. why .. ")")
    return buf:len()
  end

  local pos = 1
  if route == 0 or route == 3 then
    if buf:len() < pos + 5 then return cut(tree, ef_short, "short") end
    tree:add_le(f.transport1, buf(1, 2))
    tree:add_le(f.transport2, buf(3, 2))
    pos = 5
  end
  if buf:len() < pos + 1 then return cut(tree, ef_short, "short") end
  local path_len = buf(pos, 1):uint()
  local size_code = bit.rshift(path_len, 6)
  local count = bit.band(path_len, 0x3F)
  local hash_size = size_code + 1
  local ptree = tree:add(f.path_len, buf(pos, 1))
  ptree:add(f.hash_size, buf(pos, 1), hash_size)
  ptree:add(f.hash_count, buf(pos, 1), count)
  pos = pos + 1
  if size_code == 3 or count * hash_size > 64 then return cut(ptree, ef_path, "bad path") end
  if buf:len() < pos + count * hash_size then return cut(ptree, ef_short, "short") end
  -- A trace's path holds the SNR each hop heard it with, a byte per hop made.
  for i = 0, count - 1 do
    local hop = buf(pos + i * hash_size, hash_size)
    if ptype == PKT.TRACE then
      ptree:add(f.hop_snr, hop):append_text(string.format(" (%.2f dB)", hop:int() / 4))
    else
      ptree:add(f.hop, hop)
      add_node(ptree, f.hop_node, hop(0, 1))
    end
  end
  pos = pos + count * hash_size
  if count > 0 then info = info .. string.format(" [%d hops]", count) end

  if buf:len() > pos then
    local payload = buf(pos)
    local btree = tree:add(f.payload, payload)
    btree:set_text(string.format("%s payload (%d bytes)", type_name, payload:len()))
    info = body(btree, payload:tvb(), pinfo, ptype, info)
  end
  tree:append_text(", " .. info)
  pinfo.cols.info = info
  return buf:len()
end

DissectorTable.get("loratap.syncword"):add(SYNC_WORD, proto)
