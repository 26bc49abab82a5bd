#!/usr/bin/env python3
"""Builds the zip archives the reader and extraction tests read.

    make_fixtures.py OUT_DIR

Real tools make the everyday archives: Python's zipfile (stored, Deflate,
bzip2, LZMA, zip64 local headers), Info-ZIP `zip` (Unix modes, a symlink kept
with -y, directory entries, zip64 with -fz) and `7zz` (Deflate64, bzip2, LZMA
with and without an end marker). No common tool writes zstd or xz entries
into a zip, so those are compressed by the `zstd` CLI and Python's lzma module
and wrapped into zip records by the small writer below, which also makes the
hostile and odd archives that tools refuse to produce.

Layout of OUT_DIR:
  payload/      the files every archive under methods/ holds, byte for byte
  methods/      one archive per tool and method, each with the payload files
  unix.zip      Info-ZIP archive of a small tree (modes, symlink, directories)
  hostile/      hand-made archives, see hostile() for what each one is
  *.txt         expected values the tests cannot derive on their own
"""
import io
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

PAYLOAD_NAMES = ["small.txt", "text.txt", "random.bin", "repeat.bin", "empty.txt"]


def payloads():
    rng = random.Random(20240607)
    words = [b"launcher", b"archive", b"deflate", b"halvet", b"tovrel", b"entry", b"stream", b"window"]
    text = b" ".join(rng.choice(words) for _ in range(40000)) + b"\n"
    block = rng.randbytes(40 * 1024)
    # Repeats 40 KiB back: reachable only with the 64 KiB Deflate64 window,
    # and long enough for its 16-bit match lengths.
    repeat = block * 6 + rng.randbytes(1000) + block[:5000]
    return {
        "small.txt": b"hello, zip\n",
        "text.txt": text,
        "random.bin": rng.randbytes(300 * 1024),
        "repeat.bin": repeat,
        "empty.txt": b"",
    }


# --- a minimal zip writer --------------------------------------------------

STORED, DEFLATED, DEFLATE64, BZIP2, LZMA, ZSTD, XZ = 0, 8, 9, 12, 14, 93, 95
UNIX, MSDOS = 3, 0


class Member:
    def __init__(self, name, data=b"", *, method=STORED, payload=None, crc=None, size=None, csize=None, flags=0,
                 host=UNIX, ext_attr=0o100644 << 16, central_extra=b"", local_extra=b"", shares=None):
        self.name = name.encode() if isinstance(name, str) else name
        self.payload = data if payload is None else payload  # the uncompressed bytes
        self.data = data  # the bytes stored in the archive
        self.method = method
        self.crc = zlib.crc32(self.payload) if crc is None else crc
        self.size = len(self.payload) if size is None else size
        self.csize = len(data) if csize is None else csize  # as recorded; the data is written whole
        self.flags = flags
        self.host = host
        self.ext_attr = ext_attr
        self.central_extra = central_extra
        self.local_extra = local_extra
        self.shares = shares  # index of an earlier member whose local entry this one's record points at


def deflated(name, data, **kw):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return Member(name, c.compress(data) + c.flush(), method=DEFLATED, payload=data, **kw)


def write_zip(path, members, *, zip64=False, prefix=b"", comment=b"", disk=0, cd_offset_shift=0):
    """Writes local records, the central directory and the end records.

    zip64 puts every size and offset into zip64 extra fields and adds the
    zip64 end record and locator. cd_offset_shift falsifies the recorded
    directory offset; disk sets the EOCD disk numbers. A member with
    `shares` gets no local entry of its own.
    """
    out = bytearray()
    offsets = []
    for m in members:
        if m.shares is not None:
            offsets.append(offsets[m.shares])
            continue
        offsets.append(len(out))
        csize, usize = m.csize, m.size
        local_extra = m.local_extra
        if zip64:
            local_extra += struct.pack("<HHQQ", 1, 16, usize, csize)
            csize = usize = 0xFFFFFFFF
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if zip64 else 20, m.flags, m.method, 0, 0x21,
                           m.crc, csize, usize, len(m.name), len(local_extra))
        out += m.name + local_extra + m.data
    cd_start = len(out)
    for m, off in zip(members, offsets):
        csize, usize, extra = m.csize, m.size, m.central_extra
        if zip64:
            extra += struct.pack("<HHQQQ", 1, 24, usize, csize, off)
            csize = usize = off = 0xFFFFFFFF
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, m.host << 8 | 63, 45 if zip64 else 20, m.flags,
                           m.method, 0, 0x21, m.crc, csize, usize, len(m.name), len(extra), 0, 0, 0,
                           m.ext_attr, off)
        out += m.name + extra
    cd_size = len(out) - cd_start
    n = len(members)
    if zip64:
        record_pos = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, UNIX << 8 | 63, 45, 0, 0, n, n, cd_size, cd_start)
        out += struct.pack("<IIQI", 0x07064B50, 0, record_pos, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                           len(comment))
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, n, n, cd_size, cd_start + cd_offset_shift,
                           len(comment))
    out += comment
    with open(path, "wb") as f:
        f.write(prefix + out)


def unicode_path_extra(raw_name, utf8_name, version=1, crc=None):
    crc = zlib.crc32(raw_name) if crc is None else crc
    body = bytes([version]) + struct.pack("<I", crc) + utf8_name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


# --- Deflate64 by hand -------------------------------------------------------

class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def bits(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):  # Huffman codes go most significant bit first
        self.bits(int(format(code, "0%db" % length)[::-1], 2), length)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def fixed_litlen(w, sym):
    if sym < 144:
        w.code(0x30 + sym, 8)
    elif sym < 256:
        w.code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.code(sym - 256, 7)
    else:
        w.code(0xC0 + sym - 280, 8)


def deflate64_handmade():
    """One fixed-code block using what only Deflate64 has: length code 285
    with 16 extra bits and distance codes 30 and 31. Returns (stream, data)."""
    rng = random.Random(64)
    history = rng.randbytes(50000)
    w = BitWriter()
    w.bits(1, 1)  # last block
    w.bits(1, 2)  # fixed codes
    out = bytearray()
    for b in history:
        fixed_litlen(w, b)
        out.append(b)

    def match(length_sym, length_extra_bits, length_extra, length, dist_sym, dist_extra_bits, dist_extra, dist):
        fixed_litlen(w, length_sym)
        w.bits(length_extra, length_extra_bits)
        w.code(dist_sym, 5)
        w.bits(dist_extra, dist_extra_bits)
        for _ in range(length):
            out.append(out[-dist])

    match(285, 16, 65535, 65538, 31, 14, 100, 49153 + 100)  # longest match, far distance
    match(285, 16, 0, 3, 30, 14, 5, 32769 + 5)  # shortest 285 match
    match(284, 5, 31, 258, 29, 13, 0, 24577)  # classic codes still mean what they did
    fixed_litlen(w, 256)
    return w.done(), bytes(out)


def deflate64_too_far():
    w = BitWriter()
    w.bits(1, 1)
    w.bits(1, 2)
    fixed_litlen(w, ord("x"))
    fixed_litlen(w, 257)  # length 3
    w.code(1, 5)  # distance 2, one byte of history exists
    fixed_litlen(w, 256)
    return w.done()


# --- the archives --------------------------------------------------------------

def run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def methods(out, pay, payload_dir):
    d = os.path.join(out, "methods")
    os.makedirs(d)
    for name, ctype in [("py_stored", zipfile.ZIP_STORED), ("py_deflate", zipfile.ZIP_DEFLATED),
                        ("py_bzip2", zipfile.ZIP_BZIP2), ("py_lzma", zipfile.ZIP_LZMA)]:
        with zipfile.ZipFile(os.path.join(d, name + ".zip"), "w", ctype) as z:
            for n in PAYLOAD_NAMES:
                z.writestr(n, pay[n])
    # zip64 extra fields in the local headers (the central ones stay 32-bit).
    with zipfile.ZipFile(os.path.join(d, "py_zip64_local.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for n in PAYLOAD_NAMES:
            with z.open(n, "w", force_zip64=True) as f:
                f.write(pay[n])

    files = [os.path.join(payload_dir, n) for n in PAYLOAD_NAMES]
    for name, opts in [("7z_deflate64", ["-mm=Deflate64", "-mx=9"]), ("7z_bzip2", ["-mm=BZip2"]),
                       ("7z_lzma_eos", ["-mm=LZMA"]), ("7z_lzma_no_eos", ["-mm=LZMA:eos=off"]),
                       ("7z_deflate", ["-mm=Deflate"])]:
        run(["7zz", "a", "-tzip", "-bso0", "-bsp0", *opts, os.path.join(d, name + ".zip"), *files], payload_dir)
    run(["zip", "-q", "-X", "-fz", os.path.join(d, "infozip_zip64.zip"), *PAYLOAD_NAMES], payload_dir)

    zstd_members, xz_members = [], []
    for n in PAYLOAD_NAMES:
        z = subprocess.run(["zstd", "-q", "-19", "-c"], input=pay[n], check=True, stdout=subprocess.PIPE).stdout
        zstd_members.append(Member(n, z, method=ZSTD, payload=pay[n]))
        xz_members.append(Member(n, lzma.compress(pay[n], format=lzma.FORMAT_XZ), method=XZ, payload=pay[n]))
    write_zip(os.path.join(d, "w_zstd.zip"), zstd_members)
    write_zip(os.path.join(d, "w_xz.zip"), xz_members)
    write_zip(os.path.join(d, "w_zip64.zip"), [deflated(n, pay[n]) for n in PAYLOAD_NAMES], zip64=True)
    # A self-extractor style stub in front; offsets stay relative to the zip.
    write_zip(os.path.join(d, "w_prefixed.zip"), [deflated(n, pay[n]) for n in PAYLOAD_NAMES],
              prefix=b"#!/bin/sh\nexit 0\n" + b"\0" * 1000)
    # The longest comment there is: the end record sits as far from the end
    # of the file as it can.
    write_zip(os.path.join(d, "w_long_comment.zip"), [Member(n, pay[n]) for n in PAYLOAD_NAMES],
              comment=bytes(range(32, 127)) * 689 + b"!" * 80)


def unix_tree(out):
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "bin"))
        with open(os.path.join(tmp, "bin", "run.sh"), "w") as f:
            f.write("#!/bin/sh\necho hi\n")
        with open(os.path.join(tmp, "readonly.txt"), "w") as f:
            f.write("do not touch\n")
        os.symlink("bin/run.sh", os.path.join(tmp, "link"))
        os.chmod(os.path.join(tmp, "bin", "run.sh"), 0o755)
        os.chmod(os.path.join(tmp, "readonly.txt"), 0o444)
        os.chmod(os.path.join(tmp, "bin"), 0o755)
        run(["zip", "-q", "-r", "-y", os.path.join(out, "unix.zip"), "bin", "readonly.txt", "link"], tmp)


def hostile(out):
    d = os.path.join(out, "hostile")
    os.makedirs(d)

    def w(name, members, **kw):
        write_zip(os.path.join(d, name), members, **kw)

    w("absolute.zip", [Member("first.txt", b"1"), Member("/etc/passwd", b"root"), Member("after.txt", b"2")])
    w("dotdot.zip", [Member("ok.txt", b"ok"), Member("a/../../evil.txt", b"evil"), Member("later.txt", b"x")])
    w("downup.zip", [Member("a/../b.txt", b"down and up")])
    w("nul.zip", [Member(b"bad\0name.txt", b"nul")])
    w("backslash.zip", [Member("dir\\file.txt", b"back"), Member("trail\\", b"", ext_attr=0o40755 << 16)])
    w("encrypted.zip", [Member("secret.txt", b"\x12" * 40, flags=1, crc=0, size=28)])
    w("method99.zip", [Member("aes.bin", b"?" * 10, method=99)])
    w("method42.zip", [Member("odd.bin", b"?" * 10, method=42)])
    w("crc.zip", [Member("bad_crc.txt", b"checked at the end\n", crc=0x12345678)])
    # Entries that fail late (a bad checksum) behind one that fails early when
    # its path is taken, and a file larger than the job buffers between them.
    w("order.zip", [Member("ok.txt", b"ok"), Member("blocked.txt", b"blocked"),
                    deflated("after.bin", b"after the blocked one " * 160000),
                    Member("bad_crc.txt", b"bad", crc=0x12345678), Member("last.txt", b"never")])
    w("symlink.zip", [Member("target.txt", b"pointed at"),
                      Member("link", b"target.txt", ext_attr=0o120777 << 16)])
    w("msdos.zip", [Member("rw.txt", b"rw", host=MSDOS, ext_attr=0x20),
                    Member("ro.txt", b"ro", host=MSDOS, ext_attr=0x21),
                    Member("d/", b"", host=MSDOS, ext_attr=0x10)])
    w("extattr0.zip", [Member("plain.txt", b"plain", ext_attr=0)])
    # A directory known by its DOS attribute alone, with a file beneath it.
    w("msdos_dir.zip", [Member("folder", b"", host=MSDOS, ext_attr=0x10),
                        Member("folder/inside.txt", b"inside", host=MSDOS, ext_attr=0x20)])
    # Set-id bits are dropped; the sticky bit and the permissions stay.
    w("setid.zip", [Member("suid", b"u", ext_attr=0o104755 << 16), Member("sgid", b"g", ext_attr=0o102750 << 16),
                    Member("sticky", b"s", ext_attr=0o101644 << 16)])
    # Data that disagrees with the sizes the central directory declares.
    w("size_larger.zip", [deflated("big.txt", b"A" * 262150, size=10)])
    w("size_smaller.zip", [Member("small.txt", b"12345", size=2**32 + 5)], zip64=True)
    cut = zlib.compressobj(9, zlib.DEFLATED, -15)
    cut_stream = cut.compress(b"the rest is beyond the declared size " * 100) + cut.flush()
    w("csize_short.zip", [Member("cut.txt", cut_stream, method=DEFLATED, csize=len(cut_stream) // 2,
                                 payload=b"the rest is beyond the declared size " * 100)])
    w("dupes.zip", [Member("a.txt", b"first a"), Member("b.txt", b"b"), Member("a.txt", deflated("a", b"last a").data,
                                                                                method=DEFLATED, payload=b"last a")])
    w("cp437.zip", [Member(bytes(range(0x80, 0x100)) + b".txt", b"cp437")])
    with open(os.path.join(out, "cp437_name.txt"), "wb") as f:
        f.write((bytes(range(0x80, 0x100)) + b".txt").decode("cp437").encode())
    raw = "caf\u00e9.txt".encode("cp437")
    w("unicode_extra.zip", [
        Member(raw, b"u1", central_extra=unicode_path_extra(raw, "na\u00efve-\u65e5\u672c.txt")),
        Member(b"stale\x82.txt", b"u2", central_extra=unicode_path_extra(b"stale\x82.txt", "x.txt", crc=1)),
        Member(b"v2\x82.txt", b"u3", central_extra=unicode_path_extra(b"v2\x82.txt", "y.txt", version=2)),
    ])
    w("utf8flag.zip", [Member("\u65e5\u672c\u8a9e.txt".encode(), b"utf8", flags=0x800)])
    with open(os.path.join(d, "empty.zip"), "wb") as f:
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0))
    open(os.path.join(d, "emptyfile.zip"), "wb").close()
    with open(os.path.join(d, "notzip.txt"), "wb") as f:
        f.write(b"just some text, no archive here\n" * 10)
    # End records look-alikes inside the comment; none of them reaches the end
    # of the file the way the real one's comment does.
    decoy = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 9, 9, 1, 1, 0)
    w("comment_decoy.zip", [Member("real.txt", b"real")], comment=(decoy * 100)[:2000])
    # Overlapping entries, refused when the archive is opened: central
    # records sharing one local entry (the classic overlapping bomb, here
    # small); a local header whose extra field length moves its data onto
    # the next entry's, so that only the local headers tell; data running
    # into the central directory.
    bomb = [deflated("bomb%d.bin" % i, b"\0" * 100000, shares=0 if i else None) for i in range(8)]
    w("overlap_shared.zip", bomb)
    w("overlap_shifted.zip", [Member("a.txt", b"A" * 100, crc=zlib.crc32(b"B" * 100)), Member("b.txt", b"B" * 100)])
    # a.txt's data starts at 35, b.txt's at 135 + 35: an extra field of 135
    # bytes makes a.txt's data b.txt's.
    _overwrite(os.path.join(d, "overlap_shifted.zip"), 28, struct.pack("<H", 135))
    w("overlap_directory.zip", [Member("first.txt", b"first"), Member("x.txt", b"x", csize=20)])
    w("multidisk.zip", [Member("part.txt", b"part")], disk=1)
    w("bad_cd_offset.zip", [Member("x.txt", b"x")], cd_offset_shift=1000)
    w("bad_local_header.zip", [Member("x.txt", b"x")])
    _overwrite(os.path.join(d, "bad_local_header.zip"), 0, b"XXXX")
    w("bad_zip64_record.zip", [Member("x.txt", b"x")], zip64=True)
    size = os.path.getsize(os.path.join(d, "bad_zip64_record.zip"))
    _overwrite(os.path.join(d, "bad_zip64_record.zip"), size - 22 - 20 - 56, b"XXXX")

    deflate_good = zlib.compressobj(9, zlib.DEFLATED, -15)
    text = b"a deflate stream that ends too soon " * 200
    stream = deflate_good.compress(text) + deflate_good.flush()
    w("deflate_corrupt.zip", [Member("broken.txt", b"\xff" * 64, method=DEFLATED, payload=text)])
    w("deflate_short.zip", [Member("short.txt", stream[:len(stream) // 2], method=DEFLATED, payload=text)])
    # Good data in a stored block, then a block of the reserved type: the
    # fault is reported whoever decodes ahead, and a declared size that the
    # good data already exceeds is reported before it.
    good = b"good bytes before the fault " * 40
    faulty = b"\x00" + struct.pack("<HH", len(good), len(good) ^ 0xFFFF) + good + b"\x07"
    w("deflate_fault_after_data.zip", [Member("fault.txt", faulty, method=DEFLATED, payload=good)])
    w("size_larger_then_fault.zip", [Member("fault.txt", faulty, method=DEFLATED, payload=good, size=10)])
    stream64, data64 = deflate64_handmade()
    w("deflate64_handmade.zip", [Member("d64.bin", stream64, method=DEFLATE64, payload=data64)])
    with open(os.path.join(out, "deflate64_handmade.bin"), "wb") as f:
        f.write(data64)
    w("deflate64_too_far.zip", [Member("far.bin", deflate64_too_far(), method=DEFLATE64, payload=b"xxxx")])

    with open(os.path.join(out, "methods", "py_deflate.zip"), "rb") as f:
        whole = f.read()
    with open(os.path.join(d, "truncated.zip"), "wb") as f:
        f.write(whole[: len(whole) // 2])


def _overwrite(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def main():
    out = sys.argv[1]
    tmp = out + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    pay = payloads()
    payload_dir = os.path.join(tmp, "payload")
    os.makedirs(payload_dir)
    for n, data in pay.items():
        with open(os.path.join(payload_dir, n), "wb") as f:
            f.write(data)
    methods(tmp, pay, payload_dir)
    unix_tree(tmp)
    hostile(tmp)
    # Swap in whole, so a failed run never leaves a half-made set behind.
    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
