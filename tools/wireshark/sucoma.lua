-- Wireshark dissector for SUCOM-A telegrams on the serial line between a host
-- and a Klöckner MOELLER PLC (PS32, PS306, PS316), in the captures that
-- `tavro --pcap` and `tavro-sim --pcap` write.
--
-- Load it with `wireshark -X lua_script:sucoma.lua` (or tshark), or copy it
-- into the personal Lua plugins folder (Help > About > Folders); nothing else
-- needs setting. Display filter: sucoma.
--
-- The captures are pcap files of link type LINKTYPE_USER5. Each record holds
-- one telegram, or a run of bytes that forms none, behind a 4-byte header:
--   byte 0  header version, 1
--   byte 1  direction: 0 host to PLC, 1 PLC to host
--   byte 2  flags: bit 0 set when the bytes form no telegram
--   byte 3  0
--
-- Requests and replies are paired on the first pass over the capture, so
-- tshark shows the links with -2 (two passes); Wireshark always does.

local sucoma = Proto("sucoma", "SUCOM-A serial line")

local HEADER = 4
local LEAD = 0x0C
local READ_REQUEST, WRITE_REQUEST, DATA_TELEGRAM = 0x82, 0x83, 0x14
local ACK = 0x06
local ATTEMPTS = 6  -- the driver's attempts per transaction

local T_READ, T_WRITE, T_DATA, T_RESPONSE, T_ACK, T_CONFIRM, T_REFUSAL, T_NOISE = 1, 2, 3, 4, 5, 6, 7, 8
local type_names = {
  [T_READ] = "read request", [T_WRITE] = "write request", [T_DATA] = "data", [T_RESPONSE] = "response",
  [T_ACK] = "acknowledgement", [T_CONFIRM] = "confirmation", [T_REFUSAL] = "refusal", [T_NOISE] = "noise",
}
local TO_PLC, FROM_PLC = 0, 1
local direction_names = { [TO_PLC] = "host to PLC", [FROM_PLC] = "PLC to host" }
local plc_names = { [0x02] = "PS32", [0x03] = "PS306/PS316" }
local code_names = {
  [READ_REQUEST] = "read request", [WRITE_REQUEST] = "write request", [DATA_TELEGRAM] = "data",
}

local f = {
  version = ProtoField.uint8("sucoma.version", "Header version", base.DEC),
  dir = ProtoField.uint8("sucoma.dir", "Direction", base.DEC, direction_names),
  flags = ProtoField.uint8("sucoma.flags", "Flags", base.HEX),
  no_telegram = ProtoField.bool("sucoma.flags.no_telegram", "No telegram", 8, nil, 0x01),
  type = ProtoField.uint8("sucoma.type", "Type", base.DEC, type_names),
  lead = ProtoField.uint8("sucoma.lead", "Lead byte", base.HEX),
  plc = ProtoField.uint8("sucoma.plc", "PLC", base.HEX, plc_names),
  code = ProtoField.uint8("sucoma.code", "Telegram code", base.HEX, code_names),
  start = ProtoField.uint16("sucoma.start", "Start address", base.HEX_DEC),
  stop = ProtoField.uint16("sucoma.end", "End address", base.HEX_DEC),
  len = ProtoField.uint8("sucoma.len", "Data length", base.DEC),
  operand = ProtoField.string("sucoma.operand", "Operand"),
  data = ProtoField.bytes("sucoma.data", "Data", base.SPACE),
  value = ProtoField.uint16("sucoma.value", "Value", base.DEC_HEX),
  lrc = ProtoField.uint8("sucoma.lrc", "Block check", base.HEX),
  lrc_status = ProtoField.uint8("sucoma.lrc.status", "Block check status", base.DEC, { [0] = "Bad", [1] = "Good" }),
  lrc_computed = ProtoField.uint8("sucoma.lrc.computed", "Computed block check", base.HEX),
  ack = ProtoField.uint8("sucoma.ack", "Acknowledgement byte", base.HEX),
  noise = ProtoField.bytes("sucoma.noise", "Bytes that form no telegram", base.SPACE),
  attempt = ProtoField.uint8("sucoma.attempt", "Attempt", base.DEC),
  previous_attempt = ProtoField.framenum("sucoma.previous_attempt", "Previous attempt in", base.NONE, frametype.NONE),
  request_in = ProtoField.framenum("sucoma.request_in", "Request in", base.NONE, frametype.REQUEST),
  response_in = ProtoField.framenum("sucoma.response_in", "Reply in", base.NONE, frametype.RESPONSE),
  time = ProtoField.relative_time("sucoma.time", "Time since request"),
  write_in = ProtoField.framenum("sucoma.write_in", "Write request in", base.NONE, frametype.REQUEST),
  data_in = ProtoField.framenum("sucoma.data_in", "Data telegram in", base.NONE, frametype.NONE),
}
sucoma.fields = {
  f.version, f.dir, f.flags, f.no_telegram, f.type, f.lead, f.plc, f.code, f.start, f.stop, f.len, f.operand,
  f.data, f.value, f.lrc, f.lrc_status, f.lrc_computed, f.ack, f.noise, f.attempt, f.previous_attempt,
  f.request_in, f.response_in, f.time, f.write_in, f.data_in,
}

local e = {
  lrc_bad = ProtoExpert.new("sucoma.lrc.bad", "Bad block check", expert.group.CHECKSUM, expert.severity.WARN),
  noise = ProtoExpert.new("sucoma.noise.expert", "Bytes that form no telegram", expert.group.PROTOCOL,
                          expert.severity.WARN),
  refused = ProtoExpert.new("sucoma.refused", "The PLC refused", expert.group.RESPONSE_CODE, expert.severity.WARN),
  no_reply = ProtoExpert.new("sucoma.no_reply", "No reply", expert.group.SEQUENCE, expert.severity.WARN),
  repeated = ProtoExpert.new("sucoma.repeated", "Repeated request", expert.group.SEQUENCE, expert.severity.NOTE),
  length_bad = ProtoExpert.new("sucoma.len.bad", "Data length differs from the request",
                               expert.group.PROTOCOL, expert.severity.WARN),
  unexpected = ProtoExpert.new("sucoma.unexpected", "Reply with no telegram waiting for it",
                               expert.group.SEQUENCE, expert.severity.WARN),
  version = ProtoExpert.new("sucoma.version.unknown", "Unknown capture header version",
                            expert.group.UNDECODED, expert.severity.ERROR),
}
sucoma.experts = { e.lrc_bad, e.noise, e.refused, e.no_reply, e.repeated, e.length_bad, e.unexpected, e.version }

-- Memory map: the operand areas by PLC code, in byte addresses. `n` is the
-- operand number of the area's first word.
local areas = {
  [0x02] = {
    { letter = "M", first = 0x3000, last = 0x4FFF, n = 0 },
    { letter = "I", first = 0x6000, last = 0x607F, n = 0 },
    { letter = "Q", first = 0x6080, last = 0x60FF, n = 0 },
  },
  [0x03] = {
    { letter = "I", first = 0x4000, last = 0x407F, n = 0 },
    { letter = "M", first = 0x4080, last = 0x4179, n = 0 },
    { letter = "Q", first = 0x4180, last = 0x41FF, n = 0 },
    { letter = "M", first = 0x4200, last = 0x51FF, n = 125 },
  },
}

-- The operand that a transfer of `len` bytes from `start` means on the PLC of
-- `code`: a word operand when it starts at a word and covers whole words,
-- else the byte operand at `start`. A PS32 keeps a word's high byte at the
-- even address, a PS306/PS316 its low byte.
local function operand_text(code, start, len)
  for _, area in ipairs(areas[code] or {}) do
    if start >= area.first and start <= area.last then
      local offset = start - area.first
      local n = area.n + math.floor(offset / 2)
      local even = offset % 2 == 0
      if even and len % 2 == 0 and start + len - 1 <= area.last then
        return string.format("%sW%d", area.letter, n)
      end
      local high = (even == (code == 0x02))
      return string.format("%sB%d.%d", area.letter, n, high and 8 or 0)
    end
  end
  return nil
end

-- Exclusive-or of bytes 1 to n-2 of the telegram (byte 0 is never covered).
-- Wireshark loads the bit library for every Lua version it runs.
local function block_check(bytes)
  local check = 0
  for i = 1, #bytes - 2 do check = bit.bxor(check, bytes[i + 1]) end
  return check
end

local function byte_list(tvb)
  local bytes = {}
  for i = 0, tvb:len() - 1 do bytes[#bytes + 1] = tvb(i, 1):uint() end
  return bytes
end

local function key_of(bytes)
  local parts = {}
  for i, b in ipairs(bytes) do parts[i] = string.format("%02x", b) end
  return table.concat(parts)
end

-- What the first pass learnt about each frame, by frame number; and its view
-- of the line: the host telegram waiting for a reply, the last request (for
-- attempt numbers), the write request whose permission came, and whether
-- bytes that belong to no exchange are pending in the host's input.
local frames = {}
local line = {}

function sucoma.init()
  frames = {}
  line = {}
end

local function telegram_type(direction, bytes)
  local n = #bytes
  if direction == TO_PLC then
    if n == 8 and bytes[1] == LEAD and bytes[3] == READ_REQUEST then return T_READ end
    if n == 8 and bytes[1] == LEAD and bytes[3] == WRITE_REQUEST then return T_WRITE end
    if n >= 5 and bytes[1] == LEAD and bytes[3] == DATA_TELEGRAM and bytes[4] + 5 == n then return T_DATA end
    return T_NOISE
  end
  if n == 1 then return bytes[1] == ACK and T_ACK or T_REFUSAL end
  if n >= 5 and bytes[1] == LEAD then return T_RESPONSE end
  return T_NOISE
end

-- A host telegram that is followed by another one without a reply got none.
local function close_waiting()
  local waiting = line.waiting
  if waiting and not waiting.response_in then waiting.no_reply = true end
  line.waiting = nil
end

local function begin_request(rec, bytes)
  close_waiting()
  rec.plc = bytes[2]
  rec.start = bytes[4] * 256 + bytes[5]
  rec.stop = bytes[6] * 256 + bytes[7]
  rec.len = (rec.stop - rec.start) % 65536 + 1
  rec.operand = operand_text(rec.plc, rec.start, rec.len)
  rec.key = key_of(bytes)
  -- The driver repeats a request whose exchange failed, up to its attempt
  -- limit, and purges its input first; a first attempt is not purged.
  local previous = line.last_request
  if previous and previous.key == rec.key and not previous.succeeded and previous.attempt < ATTEMPTS then
    rec.attempt = previous.attempt + 1
    rec.previous_attempt = previous.number
  else
    rec.attempt = 1
  end
  rec.clean = rec.attempt > 1 or not line.stale
  rec.exchange = rec
  line.stale = false
  line.last_request = rec
  line.granted = nil
  line.waiting = rec
end

local function begin_data(rec, bytes)
  close_waiting()
  local write = line.granted
  line.granted = nil
  rec.plc = bytes[2]
  rec.clean = true
  if write then
    rec.write_in = write.number
    write.data_in = rec.number
    rec.start, rec.stop, rec.len, rec.operand = write.start, write.stop, write.len, write.operand
    rec.attempt = write.attempt
    rec.exchange = write
  end
  line.waiting = rec
end

-- A whole, checked response of another length than the read request waiting
-- asks for: an earlier reply that came late. The request still waits for its
-- own, which follows, but the host's input held these bytes first.
local function late_reply(asked, rec, bytes)
  return asked.type == T_READ and rec.type == T_RESPONSE and #bytes ~= asked.len + 5 and bytes[4] + 5 == #bytes
    and block_check(bytes) == bytes[#bytes]
end

local function answer(rec, bytes)
  local asked = line.waiting
  if asked and late_reply(asked, rec, bytes) then
    asked.clean = false
    rec.unexpected = true
    return
  end
  line.waiting = nil
  if not asked then
    rec.unexpected = true
    line.stale = true
    return
  end
  rec.request_in = asked.number
  asked.response_in = rec.number
  rec.time = rec.ts - asked.ts
  rec.plc, rec.start, rec.stop, rec.len, rec.operand = asked.plc, asked.start, asked.stop, asked.len, asked.operand
  rec.attempt = asked.attempt
  local exchange = asked.exchange
  if asked.type == T_DATA and rec.type == T_ACK then rec.type = T_CONFIRM end
  if rec.type == T_REFUSAL then rec.refuses = asked.type end
  if not asked.clean or not exchange then return end
  if asked.type == T_READ and rec.type == T_RESPONSE then
    exchange.succeeded = #bytes == asked.len + 5 and bytes[4] == asked.len and block_check(bytes) == bytes[#bytes]
  elseif asked.type == T_WRITE and rec.type == T_ACK then
    line.granted = asked
  elseif asked.type == T_DATA and rec.type == T_CONFIRM then
    exchange.succeeded = true
  end
end

local function analyse(number, ts, direction, no_telegram, bytes)
  local rec = { number = number, ts = ts, dir = direction }
  rec.type = no_telegram and T_NOISE or telegram_type(direction, bytes)
  if rec.type == T_NOISE then
    local waiting = line.waiting
    if waiting then
      waiting.clean = false
      rec.plc = waiting.plc
      -- The start of the response a read request waits for, and no more.
      local expected = waiting.type == T_READ and waiting.len + 5 or 1
      if direction == FROM_PLC and bytes[1] == LEAD and #bytes < expected then rec.cut_of = expected end
    elseif direction == FROM_PLC then
      line.stale = true
    end
  elseif rec.type == T_READ or rec.type == T_WRITE then
    begin_request(rec, bytes)
  elseif rec.type == T_DATA then
    begin_data(rec, bytes)
  else
    answer(rec, bytes)
  end
  frames[number] = rec
  return rec
end

-- Times are taken relative to the first frame, whose double keeps them exact
-- to the nanosecond, and rounded there.
local function nstime(seconds)
  local nanoseconds = math.floor(seconds * 1e9 + 0.5)
  return NSTime.new(math.floor(nanoseconds / 1e9), nanoseconds % 1000000000)
end

-- Tree items the first pass worked out rather than read from the bytes.
local function add_generated(tree, field, value)
  local item = tree:add(field, value)
  item:set_generated()
  return item
end

local function add_block_check(tree, tvb, bytes)
  local n = #bytes
  local computed = block_check(bytes)
  tree:add(f.lrc, tvb(n - 1, 1))
  local good = computed == bytes[n]
  local status = add_generated(tree, f.lrc_status, good and 1 or 0)
  if not good then
    add_generated(tree, f.lrc_computed, computed)
    status:add_proto_expert_info(e.lrc_bad, string.format("Bad block check: 0x%02x, computed 0x%02x",
                                                          bytes[n], computed))
  end
  return good
end

-- The value of a single byte or word, in the byte order of the PLC model.
local function single_value(rec, bytes)
  if not rec.operand or #bytes ~= rec.len + 5 then return nil end
  if rec.len == 1 then return bytes[5] end
  if rec.len == 2 and rec.operand:sub(2, 2) == "W" then
    if rec.plc == 0x02 then return bytes[5] * 256 + bytes[6] end
    return bytes[5] + bytes[6] * 256
  end
  return nil
end

local function add_exchange(tree, rec, generated_range)
  if rec.type ~= T_READ and rec.type ~= T_WRITE then
    if rec.plc and rec.type ~= T_RESPONSE and rec.type ~= T_DATA then add_generated(tree, f.plc, rec.plc) end
    if rec.start then
      add_generated(tree, f.start, rec.start)
      add_generated(tree, f.stop, rec.stop)
    end
  end
  if generated_range and rec.len then add_generated(tree, f.len, rec.len) end
  if rec.operand then add_generated(tree, f.operand, rec.operand) end
  if rec.attempt then add_generated(tree, f.attempt, rec.attempt) end
  if rec.previous_attempt then
    add_generated(tree, f.previous_attempt, rec.previous_attempt)
    tree:add_proto_expert_info(e.repeated, string.format("Repeated request: attempt %d", rec.attempt))
  end
  if rec.write_in then add_generated(tree, f.write_in, rec.write_in) end
  if rec.data_in then add_generated(tree, f.data_in, rec.data_in) end
  if rec.request_in then
    add_generated(tree, f.request_in, rec.request_in)
    add_generated(tree, f.time, nstime(rec.time))
  end
  if rec.response_in then add_generated(tree, f.response_in, rec.response_in) end
  if rec.no_reply then tree:add_proto_expert_info(e.no_reply, "No reply to this telegram") end
  if rec.unexpected then tree:add_proto_expert_info(e.unexpected) end
end

-- The Info column: what the telegram is and does, e.g.
-- "Response MW12 = 4660 (0x1234), attempt 2".
local function describe(rec, bytes, value, check_good)
  local text = type_names[rec.type]
  text = text:sub(1, 1):upper() .. text:sub(2)
  if rec.type == T_REFUSAL and rec.refuses then text = text .. " of " .. type_names[rec.refuses] end
  if rec.operand then
    text = text .. " " .. rec.operand
  elseif rec.start then
    text = text .. string.format(" 0x%04x", rec.start)
  end
  if rec.len and rec.len > 2 then text = text .. string.format(" (%d bytes)", rec.len) end
  if value then text = text .. string.format(" = %d (0x%0" .. (rec.len * 2) .. "x)", value, value) end
  if rec.type == T_REFUSAL then text = text .. string.format(", code 0x%02x", bytes[1]) end
  if rec.type == T_NOISE then text = text .. string.format(", %d bytes", #bytes) end
  if rec.cut_of then text = text .. string.format(": a reply cut short (%d expected)", rec.cut_of) end
  if rec.attempt and rec.attempt > 1 then text = text .. string.format(", attempt %d", rec.attempt) end
  if check_good == false then text = text .. " [bad block check]" end
  if rec.no_reply then text = text .. " [no reply]" end
  return text
end

function sucoma.dissector(tvb, pinfo, tree)
  if tvb:len() < HEADER then return 0 end
  pinfo.cols.protocol = "SUCOM-A"
  local root = tree:add(sucoma, tvb())
  local header = root:add(tvb(0, HEADER), "Capture header")
  local version = header:add(f.version, tvb(0, 1))
  if tvb(0, 1):uint() ~= 1 then
    version:add_proto_expert_info(e.version)
    pinfo.cols.info = "Unknown capture header version"
    return tvb:len()
  end
  local flags = header:add(f.flags, tvb(2, 1))
  flags:add(f.no_telegram, tvb(2, 1))

  local direction = tvb(1, 1):uint() == 0 and TO_PLC or FROM_PLC
  local telegram = tvb(HEADER):tvb()
  local bytes = byte_list(telegram)
  local rec = frames[pinfo.number]
  if not rec then
    rec = analyse(pinfo.number, pinfo.rel_ts, direction, tvb(2, 1):uint() % 2 == 1, bytes)
  end

  local model = rec.plc and plc_names[rec.plc] or "PLC"
  pinfo.cols.src = direction == TO_PLC and "host" or model
  pinfo.cols.dst = direction == TO_PLC and model or "host"
  root:add(f.dir, tvb(1, 1))
  add_generated(root, f.type, rec.type)

  local body = telegram
  local offset = HEADER
  local value, check_good
  if rec.type == T_NOISE then
    local item = root:add(f.noise, tvb(offset))
    if rec.cut_of then
      item:add_proto_expert_info(e.noise, string.format("Reply cut short: %d of %d bytes", #bytes, rec.cut_of))
    else
      item:add_proto_expert_info(e.noise)
    end
  elseif rec.type == T_READ or rec.type == T_WRITE then
    root:add(f.lead, tvb(offset, 1))
    root:add(f.plc, tvb(offset + 1, 1))
    root:add(f.code, tvb(offset + 2, 1))
    root:add(f.start, tvb(offset + 3, 2))
    root:add(f.stop, tvb(offset + 5, 2))
    add_exchange(root, rec, true)
    check_good = add_block_check(root, body, bytes)
  elseif rec.type == T_DATA or rec.type == T_RESPONSE then
    root:add(f.lead, tvb(offset, 1))
    root:add(f.plc, tvb(offset + 1, 1))
    root:add(f.code, tvb(offset + 2, 1))
    local length = root:add(f.len, tvb(offset + 3, 1))
    if rec.len and bytes[4] ~= rec.len then
      length:add_proto_expert_info(e.length_bad, string.format("Data length %d, the request asked for %d",
                                                               bytes[4], rec.len))
    end
    if #bytes > 5 then root:add(f.data, tvb(offset + 4, #bytes - 5)) end
    value = single_value(rec, bytes)
    if value then add_generated(root, f.value, value) end
    add_exchange(root, rec, false)
    check_good = add_block_check(root, body, bytes)
  else
    local item = root:add(f.ack, tvb(offset, 1))
    item:append_text(rec.type == T_REFUSAL and " (refuses)" or " (accepts)")
    if rec.type == T_REFUSAL then
      item:add_proto_expert_info(e.refused, string.format("The PLC refused with code 0x%02x", bytes[1]))
    end
    add_exchange(root, rec, false)
  end

  local summary = describe(rec, bytes, value, check_good)
  pinfo.cols.info = summary
  root:append_text(", " .. summary)
  return tvb:len()
end

local encapsulations = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encapsulations.USER5, sucoma)
