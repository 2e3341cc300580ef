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
