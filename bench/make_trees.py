#!/usr/bin/env python3
"""Makes the benchmark trees, deterministically from a seed.

Usage: make_trees.py ROOT [TREE ...]   (trees: many, big, samesize, million, collide; default: all)

Each tree goes to ROOT/NAME. A tree that is already complete for the same seed and layout
(ROOT/NAME.done holds its parameters) is left as it is, so running it again costs nothing.
"""
import math
import os
import random
import shutil
import sys

SEED = 20261222
MIB = 1 << 20

POOL_SIZE = 8 * MIB


def pool(rng):
    return rng.randbytes(POOL_SIZE)


def content(data, ident, size):
    """size bytes, unique to ident: a slice of the pool with the ident stamped at the start."""
    if size == 0:
        return b""
    start = (ident * 7919) % (POOL_SIZE - min(size, POOL_SIZE - 1))
    body = bytearray()
    while len(body) < size:
        take = min(size - len(body), POOL_SIZE - start)
        body += data[start:start + take]
        start = 0
    stamp = ident.to_bytes(8, "little")
    body[:min(8, size)] = stamp[:min(8, size)]
    return bytes(body)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def changed_byte(data, where):
    data = bytearray(data)
    at = {"first": 0, "middle": len(data) // 2, "last": len(data) - 1}[where]
    data[at] ^= 0x5A
    return bytes(data)


def log_uniform_size(rng, top):
    return int(math.exp(rng.uniform(0, math.log(top + 1)))) - 1


def make_many(path, rng):
    data = pool(rng)
    dirs = []
    for i in range(3000):
        depth = rng.randint(1, 4)
        parts = [f"d{rng.randint(0, 30)}" for _ in range(depth - 1)] + [f"dir{i}"]
        dirs.append(os.path.join(path, *parts))
    files = []
    for i in range(120000):
        where = os.path.join(rng.choice(dirs), f"f{i}.bin")
        kind = rng.random()
        if kind < 0.12 and files:
            source_path, size, ident = rng.choice(files)
            write(where, content(data, ident, size))
        elif kind < 0.17 and files:
            source_path, size, ident = rng.choice(files)
            if size == 0:
                size, ident = 1, ident
            write(where, changed_byte(content(data, ident, size), rng.choice(["first", "middle", "last"])))
        else:
            size = log_uniform_size(rng, 2 * MIB)
            write(where, content(data, i, size))
            files.append((where, size, i))
    for i in range(200):
        write(os.path.join(rng.choice(dirs), f".hidden{i}"), content(data, rng.choice(files)[2], 100))
    for i in range(20):
        write(os.path.join(rng.choice(dirs), f".hiddendir{i}", "inside.bin"), content(data, 999999 + i, 5000))
    for i in range(300):
        source = rng.choice(files)[0]
        os.link(source, os.path.join(rng.choice(dirs), f"hardlink{i}.bin"))
    for i in range(300):
        os.symlink(rng.choice(files)[0], os.path.join(rng.choice(dirs), f"symlink{i}.bin"))


def make_big(path, rng):
    data = pool(rng)
    sizes = [rng.randint(128, 512) * MIB + rng.randint(0, 4095) for _ in range(14)]
    n = 0
    for i, size in enumerate(sizes):
        body = content(data, 10**6 + i, size)
        write(os.path.join(path, f"unique{i}.bin"), body)
        n += 1
        if i < 6:
            write(os.path.join(path, "copies", f"copy{i}.bin"), body)
            n += 1
        elif i < 10:
            write(os.path.join(path, "first", f"first{i}.bin"), changed_byte(body, "first"))
            n += 1
        elif i < 13:
            write(os.path.join(path, "last", f"last{i}.bin"), changed_byte(body, "last"))
            n += 1
    assert 25 <= n <= 35


def make_samesize(path, rng):
    data = pool(rng)
    for i in range(60000):
        ident = i - 30000 if 30000 <= i < 30600 else i  # 600 copies of the first 600 files
        write(os.path.join(path, f"d{i % 200}", f"f{i}.bin"), content(data, ident, 4096))


def make_million(path, rng):
    data = pool(rng)
    sizes = []
    for i in range(1000000):
        if i % 10 == 1:  # about 10% copies of an earlier file
            ident = rng.randrange(i)
            size = sizes[ident]
        else:
            ident = i
            size = log_uniform_size(rng, 16384)
        sizes.append(size)
        write(os.path.join(path, f"a{i % 100}", f"b{i // 100 % 100}", f"f{i}"), content(data, ident, size))


def make_collide(path, rng):
    """600 files of 1 MiB whose weak content hash (h * 255 + byte) is the same: they differ only
    in byte pairs 00 FF against 01 00 near their end, which that hash cannot tell apart. Two of
    them have a real copy each."""
    base = bytearray(rng.randbytes(MIB))
    for i in range(600):
        body = bytearray(base)
        for bit in range(10):
            at = MIB - 2 * (bit + 1)
            body[at:at + 2] = b"\x01\x00" if (i >> bit) & 1 else b"\x00\xff"
        write(os.path.join(path, f"d{i % 10}", f"f{i}.bin"), bytes(body))
        if i in (100, 500):
            write(os.path.join(path, "copies", f"copy{i}.bin"), bytes(body))


# Raised when a maker changes, so that its tree is made again.
VERSIONS = {"million": 2}

MAKERS = {"many": make_many, "big": make_big, "samesize": make_samesize, "million": make_million,
          "collide": make_collide}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    names = sys.argv[2:] or list(MAKERS)
    for name in names:
        path = os.path.join(root, name)
        marker = path + ".done"
        stamp = f"{name} seed={SEED} v={VERSIONS.get(name, 1)}\n"
        if os.path.exists(marker) and open(marker).read() == stamp:
            continue
        print(f"making {path}", file=sys.stderr)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        MAKERS[name](path, random.Random(f"{SEED}-{name}"))
        with open(marker, "w") as out:
            out.write(stamp)


if __name__ == "__main__":
    main()
