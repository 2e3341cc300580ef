#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the worked examples.

Run from anywhere: python3 fuzz/make_seeds.py. The files are committed; run
it again only after changing the examples below.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- operand parser and address checks ---------------------------------------
PS32, PS306 = 0, 1
SINGLE, BLOCK = 0, 1


def address_seed(command, model, kind, count, text):
    flags = command | (model << 1)
    return bytes([flags, 0]) + struct.pack("<ii", kind, count) + text.encode()


SINGLES = [
    ("M3.4", 6), ("M12.3", 6), ("M12.11", 6), ("MB12.0", 0), ("MB12.8", 1), ("mw12", 0),
    ("I0.0", 6), ("Q5.9", 6), ("QW63", 2), ("MW4095", 0), ("MB124.8", 0), ("MB125.0", 0),
    ("MW124", 0), ("MW125", 0), ("MW2172", 0), ("IB0.8", 0), ("Q63.15", 6), ("MW1", 0),
    ("M1234.150", 6), ("MX12", 0), ("M12.3A", 6), ("M1234.1.", 6), ("MWW1", 0), ("M12", 6),
    ("M1.", 6), ("M12.16", 6), ("M12.05", 6), ("MB12", 0), ("MB12.9", 0), ("MB12.08", 0),
    ("MW12345", 0), ("M12345.1", 6), ("MB123456", 0), ("M12.3.4", 6), ("MW0012", 0),
    ("MW00012", 0), ("I63.15", 6), ("I64.0", 6), ("M2173.0", 6), ("xw12", 0), ("MW12", 3),
]
BLOCKS = [
    ("MB0.0", 64), ("MB0.0", 65), ("MW0", 32), ("MW0", 33), ("M3.4", 1), ("MB124.0", 2),
    ("MW124", 1), ("MW124", 2), ("MB2236.0", 64), ("IB0.0", 64), ("QW0", 32), ("MB100.8", 0),
    ("MW12", -1),
]

for model in (PS32, PS306):
    for text, kind in SINGLES:
        write("address", address_seed(SINGLE, model, kind, 1, text))
    for text, count in BLOCKS:
        write("address", address_seed(BLOCK, model, 0, count, text))
# A model value that no initialisation file produces.
write("address", bytes([SINGLE | (2 << 1), 7]) + struct.pack("<ii", 0, 1) + b"MW12")

# --- initialisation file -----------------------------------------------------
TWO_DIGITS, PLAIN, SHARED = 0, 1, 2


def init_seed(name_choice, number, text):
    return bytes([name_choice]) + struct.pack("<I", number) + text


EXAMPLE_LINES = [b"#05 = 6", b"#5=6", b"#  5 = 6", b"#05 =6", b"#05 = 62", b"#05 = 26", b"#05 = 7",
                 b"#123 = 2", b"#005 = 2", b" #05 = 6", b"#05 = x", b"   ", b""]
for line in EXAMPLE_LINES:
    write("init_file", init_seed(TWO_DIGITS, 5, line + b"\n"))
write("init_file", init_seed(PLAIN, 5, b"\n".join(EXAMPLE_LINES) + b"\n"))
SHARED_FILE = b"#01 = 2\n#02 = 6\n\n; PLC types\n#3=2\n#04 = 5\n"
for number in (1, 2, 3, 4):
    write("init_file", init_seed(SHARED, number, SHARED_FILE))
write("init_file", init_seed(SHARED, 2, SHARED_FILE.replace(b"\n", b"\r\n")))
write("init_file", init_seed(TWO_DIGITS, 12, b"#12 = 6\n#12 = 2\n"))
write("init_file", init_seed(TWO_DIGITS, 0, b"#0=6\x1a#0=2\n"))
write("init_file", init_seed(PLAIN, 7, b"x" * 300 + b"\n#7 = 6\n"))
write("init_file", init_seed(SHARED, 0xFFFFFFFF, b"#-1 = 6\n#+5 = 2\n"))
write("init_file", init_seed(SHARED, 9, b""))

# --- reply stream --------------------------------------------------------------
SINGLE_READ, BLOCK_READ, SINGLE_WRITE, BLOCK_WRITE = 0, 1, 2, 3
BIT, BYTE, WORD = 0, 1, 2
AREA_I, AREA_Q, AREA_M = 0, 1, 2
ACK = bytes([0x06])


def lrc(frame):
    check = 0
    for b in frame[1:]:
        check ^= b
    return check


def response(model, data):
    frame = bytes([0x0C, 0x02 if model == PS32 else 0x03, 0x82, len(data)]) + bytes(data)
    return frame + bytes([lrc(frame)])


def answer(reply):
    return bytes([len(reply)]) + reply


def reply_seed(command, model, form, area, address, bit, count, answers, kind_signed=False, seed=0x40):
    flags = command | (model << 2) | (8 if kind_signed else 0)
    header = bytes([flags, form | (area << 2), address & 0xFF, address >> 8, bit, count, 0, seed])
    return header + b"".join(answers)


for model in (PS32, PS306):
    # The worked examples: a word 12 34, bytes FF, a bit, three words.
    write("reply", reply_seed(SINGLE_READ, model, WORD, AREA_M, 0x180A, 0, 1, [answer(response(model, [0x12, 0x34]))]))
    write("reply", reply_seed(SINGLE_READ, model, BYTE, AREA_M, 0x3019, 0, 1, [answer(response(model, [0xFF]))], True))
    write("reply", reply_seed(SINGLE_READ, model, BIT, AREA_M, 0x3007, 3, 1, [answer(response(model, [0x08]))]))
    write("reply", reply_seed(BLOCK_READ, model, WORD, AREA_M, 0x1800, 0, 2,
                              [answer(response(model, [0, 1, 0, 2, 0, 3]))]))
    write("reply", reply_seed(BLOCK_READ, model, BYTE, AREA_I, 0x6000, 0, 63, [answer(response(model, range(64)))]))
    # Five bad block checks, then an answer.
    bad = bytearray(response(model, [0x12, 0x34]))
    bad[-1] ^= 0xFF
    write("reply", reply_seed(SINGLE_READ, model, WORD, AREA_M, 0x180A, 0, 1,
                              [answer(bytes(bad))] * 5 + [answer(response(model, [0x12, 0x34]))]))
    # Writes: permission and confirmation, a refusal, a bit written by read-modify-write.
    write("reply", reply_seed(SINGLE_WRITE, model, WORD, AREA_M, 0x180A, 0, 1, [answer(ACK), answer(ACK)]))
    write("reply", reply_seed(BLOCK_WRITE, model, WORD, AREA_Q, 0x3040, 0, 1, [answer(ACK), answer(ACK)]))
    write("reply", reply_seed(SINGLE_WRITE, model, WORD, AREA_M, 0x180A, 0, 1,
                              [answer(bytes([0x15])), answer(ACK), answer(ACK)]))
    write("reply", reply_seed(SINGLE_WRITE, model, BIT, AREA_M, 0x3007, 3, 1,
                              [answer(response(model, [0x41])), answer(ACK), answer(ACK)]))
    write("reply", reply_seed(BLOCK_WRITE, model, BYTE, AREA_M, 0x3000, 0, 63,
                              [bytes([0x80]), answer(ACK + ACK), answer(b"")]))
