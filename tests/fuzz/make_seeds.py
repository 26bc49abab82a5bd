#!/usr/bin/env python3
"""Small seed archives for the zip fuzz target.

    make_seeds.py FIXTURE_DIR SEED_DIR

Takes the small archives make_fixtures.py wrote to FIXTURE_DIR and adds a
few-kilobyte archive per compression method, so the fuzzer starts from every
decoder without wading through the large test payloads.
"""
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zip"))
import make_fixtures as fx  # noqa: E402

MAX_SEED = 64 * 1024


def main():
    fixtures, seeds = sys.argv[1], sys.argv[2]
    shutil.rmtree(seeds, ignore_errors=True)
    os.makedirs(seeds)
    for sub in ("hostile", "."):
        d = os.path.join(fixtures, sub)
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if os.path.isfile(path) and os.path.getsize(path) <= MAX_SEED:
                shutil.copy(path, os.path.join(seeds, (sub.strip(".") + "_" + name).lstrip("_")))

    text = b"".join(b"seed line %d of the halvet zip fuzzer\n" % (i % 37) for i in range(120))
    for name, ctype in [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                        ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)]:
        with zipfile.ZipFile(os.path.join(seeds, "py_" + name + ".zip"), "w", ctype) as z:
            z.writestr("a.txt", text)
            z.writestr("dir/", b"")
            z.writestr("b.txt", text[:100])
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "a.txt"), "wb") as f:
            f.write(text * 4)
        for name, opts in [("deflate64", ["-mm=Deflate64"]), ("lzma_no_eos", ["-mm=LZMA:eos=off"])]:
            subprocess.run(["7zz", "a", "-tzip", "-bso0", "-bsp0", *opts,
                            os.path.join(os.path.abspath(seeds), "7z_" + name + ".zip"), "a.txt"],
                           cwd=tmp, check=True, stdout=subprocess.DEVNULL)
    zst = subprocess.run(["zstd", "-q", "-c"], input=text, check=True, stdout=subprocess.PIPE).stdout
    fx.write_zip(os.path.join(seeds, "w_zstd.zip"), [fx.Member("a.txt", zst, method=fx.ZSTD, payload=text)])
    fx.write_zip(os.path.join(seeds, "w_xz.zip"),
                 [fx.Member("a.txt", lzma.compress(text, format=lzma.FORMAT_XZ), method=fx.XZ, payload=text)])
    fx.write_zip(os.path.join(seeds, "w_zip64.zip"), [fx.deflated("a.txt", text)], zip64=True)


if __name__ == "__main__":
    main()
