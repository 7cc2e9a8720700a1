#!/usr/bin/env python3
"""Writes the crafted seeds of the value and container fuzz targets.

Two kinds, each far larger than the fuzzer's default inputs:
- inputs that cost memory far beyond their bytes (lists of empty maps, of
  one-entry maps, composites of the smallest packs, gzip batches that inflate
  a thousandfold), which the decode budget must bound;
- maps whose keys share one bucket under the wire hashes (texts of one CRC-32,
  integers that are multiples of the bucket count), which the keyed bucket
  hashes must spread.

Run from the repository root; the files are deterministic.
"""
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

VALUE_NULL, VALUE_TEXT, VALUE_LIST, VALUE_MAP, INT_VALUE_MAP = 0, 50, 70, 80, 81
PACK_PARAMETER, PACK_COMPOSITE, PACK_LOGSINK = 0x0100, 0x1700, 0x170A
PACK_ZIP, PACK_LOGSINK_ZIP = 0x170B, 0x170D


def decimal(v):
    """The Decimal form: a width byte, then that many big-endian bytes."""
    for width in (0, 1, 2, 3, 4, 5):
        lo, hi = -(1 << (8 * width - 1)) if width else 0, (1 << (8 * width - 1)) - 1 if width else 0
        if lo <= v <= hi:
            return bytes([width]) + (v & ((1 << (8 * width)) - 1)).to_bytes(width, "big")
    return b"\x08" + struct.pack(">q", v)


def text(s):
    b = s if isinstance(s, bytes) else s.encode()
    if len(b) < 254:
        return bytes([len(b)]) + b
    if len(b) <= 0xFFFF:
        return b"\xff" + struct.pack(">H", len(b)) + b
    return b"\xfe" + struct.pack(">i", len(b)) + b


def blob(b):
    return text(b)


HEADER = decimal(0) + struct.pack(">i", 0) + struct.pack(">q", 0)  # the short form


def pack(code, body):
    return struct.pack(">h", code) + HEADER + body


def smallest_log_sink():
    # version, category, tag hash, tags {}, line, content, no fields
    return pack(PACK_LOGSINK, b"\x00" + text("") + decimal(0) + bytes([VALUE_MAP, 0]) +
                decimal(0) + text("") + b"\x00")


def forge_crc(prefix, target):
    """prefix and four bytes that give the whole the CRC-32 target."""
    zero = b"\x00" * 4
    base = zlib.crc32(zero)
    basis, combo = [0] * 32, [0] * 32
    for j in range(32):
        e = bytearray(zero)
        e[j // 8] = 1 << (j % 8)
        v, c = zlib.crc32(bytes(e)) ^ base, 1 << j
        for bit in range(31, -1, -1):
            if not (v >> bit) & 1:
                continue
            if basis[bit] == 0:
                basis[bit], combo[bit] = v, c
                break
            v ^= basis[bit]
            c ^= combo[bit]
    want, bits = target ^ zlib.crc32(prefix + zero), 0
    for bit in range(31, -1, -1):
        if (want >> bit) & 1:
            want ^= basis[bit]
            bits ^= combo[bit]
    out = prefix + struct.pack("<I", bits)
    assert zlib.crc32(out) == target
    return out


def write(target, name, data):
    assert len(data) <= 1 << 20, (name, len(data))
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def gzip(data):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def main():
    # --- values
    empty_maps = bytes([VALUE_LIST]) + decimal(60000) + bytes([VALUE_MAP, 0]) * 60000
    write("read_value", "crafted_empty_maps", empty_maps)
    one_entry = bytes([VALUE_MAP]) + decimal(1) + text("") + bytes([VALUE_NULL])
    write("read_value", "crafted_one_entry_maps",
          bytes([VALUE_LIST]) + decimal(30000) + one_entry * 30000)
    keys = [forge_crc(b"k%d" % i, 0x5EED1234) for i in range(8000)]
    write("read_value", "crafted_colliding_text_keys",
          bytes([VALUE_MAP]) + decimal(len(keys)) +
          b"".join(text(k) + bytes([VALUE_NULL]) for k in keys))
    # 30000 keys end in a table of 52223 buckets.
    write("read_value", "crafted_int_keys_on_one_bucket",
          bytes([INT_VALUE_MAP]) + decimal(30000) +
          b"".join(struct.pack(">i", i * 52223) + bytes([VALUE_NULL]) for i in range(1, 30001)))

    # --- containers
    sink = smallest_log_sink()
    composite = pack(PACK_COMPOSITE, struct.pack(">h", 12000) + sink * 12000)
    write("read_pack", "crafted_composite_of_smallest", composite)
    params = b"".join(text(str(i)) + bytes([VALUE_MAP, 0]) for i in range(60000))
    write("read_pack", "crafted_param_of_empty_maps",
          pack(PACK_PARAMETER, struct.pack(">i", 0) + decimal(0) + decimal(0) + decimal(60000) +
               params))
    n = (8 << 20) // len(sink)
    batch = gzip(sink * n)
    # lang_packs: the first byte picks the type (5 a composite, 6 a batch),
    # the rest follows the type code.
    zip_body = HEADER + b"\x01" + decimal(n) + blob(batch)
    write("lang_packs", "crafted_zip_bomb", b"\x06" + zip_body)
    write("lang_packs", "crafted_composite_of_smallest", b"\x05" + composite[2:])
    write("log_sink_zip_pack", "crafted_bomb", HEADER + b"\x01" + decimal(n) + blob(batch))


if __name__ == "__main__":
    main()
