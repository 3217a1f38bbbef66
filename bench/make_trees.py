#!/usr/bin/env python3
"""Makes the benchmark trees, deterministically from a seed.

Usage: make_trees.py ROOT [TREE ...]   (trees: many, big, samesize, million, collide, home; default: all;
and tenmillion, made only when named)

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


def make_home(path, rng):
    """A home directory: documents, pictures, music and a few large videos, with copies of them
    in Downloads and a backup; hidden settings, a cache and Git repositories of many small files
    (.cache, .config, .git); links to files and to folders, one of them dangling; hard links;
    empty files; names with spaces, accents and bytes that are not UTF-8."""
    data = pool(rng)
    ident = iter(range(2 * 10**6, 3 * 10**6))
    made = {"doc": [], "pic": [], "music": [], "video": []}

    def new_file(where, kind, size):
        i = next(ident)
        write(where, content(data, i, size))
        made[kind].append((where, size, i))

    def copy_of(where, kind):
        source, size, i = rng.choice(made[kind])
        write(where, content(data, i, size))
        return source

    topics = ["Work", "Taxes", "School", "Recipes", "Letters", "Travel", "Notes", "Réunions", "Old stuff"]
    for n in range(20000):
        folder = os.path.join(path, "Documents", rng.choice(topics), f"{2015 + n % 10}")
        ext = rng.choice([".txt", ".odt", ".pdf", ".md", ".docx"])
        new_file(os.path.join(folder, f"doc {n}{ext}"), "doc", log_uniform_size(rng, 256 * 1024) + 1)
    for n in range(800):
        album = os.path.join(path, "Pictures", f"{2016 + n % 9}", f"album{n % 40}")
        new_file(os.path.join(album, f"IMG_{n:05}.jpg"), "pic", rng.randint(200 * 1024, 3 * MIB))
    for n in range(120):
        new_file(os.path.join(path, "Music", f"artist{n % 15}", f"track {n:03}.ogg"), "music",
                 rng.randint(2 * MIB, 6 * MIB))
    for n in range(3):
        new_file(os.path.join(path, "Videos", f"holiday{n}.mp4"), "video", rng.randint(48 * MIB, 96 * MIB))
    # Copies, as downloads and backups make them.
    copy_of(os.path.join(path, "Downloads", "holiday (1).mp4"), "video")
    for n in range(300):
        copy_of(os.path.join(path, "Downloads", f"IMG_{n:05} (copy).jpg"), "pic")
    for n in range(2000):
        copy_of(os.path.join(path, "Documents", "backup", f"d{n % 20}", f"copy of {n}.odt"), "doc")
    for n in range(400):
        new_file(os.path.join(path, "Downloads", f"file{n}.zip"), "doc", log_uniform_size(rng, 4 * MIB) + 1)
    # Projects with Git repositories: the work tree is visible, the objects hidden.
    for p in range(12):
        project = os.path.join(path, "Projects", f"project{p}")
        for n in range(300):
            new_file(os.path.join(project, "src", f"module{n % 9}", f"unit{n}.c"), "doc",
                     log_uniform_size(rng, 32 * 1024) + 1)
            write(os.path.join(project, "src", f"module{n % 9}", "__init__.py"), b"")
        for n in range(1500):
            name = f"{rng.getrandbits(160):040x}"
            write(os.path.join(project, ".git", "objects", name[:2], name[2:]),
                  content(data, next(ident), log_uniform_size(rng, 8192) + 1))
        write(os.path.join(project, ".git", "HEAD"), b"ref: refs/heads/main\n")
        write(os.path.join(project, ".gitignore"), b"build/\n")
    # The cache: many small files, some of them copies of documents.
    for n in range(25000):
        where = os.path.join(path, ".cache", f"app{n % 30}", f"{n % 256:02x}", f"entry{n}")
        if n % 10 == 0:
            copy_of(where, "doc")
        else:
            write(where, content(data, next(ident), log_uniform_size(rng, 64 * 1024) + 1))
    for name in [".bashrc", ".profile", ".gitconfig", ".config/app/settings.ini", ".local/share/app/state.db"]:
        write(os.path.join(path, name), content(data, next(ident), rng.randint(100, 5000)))
    # Empty files, and names in other encodings.
    for n in range(200):
        write(os.path.join(path, "Documents", rng.choice(topics), f"empty{n}.txt"), b"")
    odd = os.fsencode(os.path.join(path, "Documents", "Letters")) + b"/lettre \xe9t\xe9 latin-1.txt"
    with open(odd, "wb") as out:
        out.write(content(data, made["doc"][0][2], made["doc"][0][1]))
    # Hard links and symbolic links, to files and to folders, one dangling.
    for n in range(200):
        source = rng.choice(made["doc"])[0]
        os.link(source, os.path.join(path, "Documents", "backup", f"linked{n}.txt"))
    for n in range(100):
        os.symlink(rng.choice(made["pic"])[0], os.path.join(path, "Downloads", f"shortcut{n}.jpg"))
    os.symlink(os.path.join(path, "Pictures"), os.path.join(path, "Desktop-Pictures"))
    os.symlink("Projects/project0", os.path.join(path, "current-project"))
    os.symlink("Videos/missing.mp4", os.path.join(path, "dangling.mp4"))


def make_tenmillion(path, rng):
    """Ten million files of 1 to 48 bytes, 1,000 a directory, about 10% of them copies of an
    earlier file: what a scan holds in memory at scale. Not made unless named, as it needs ten
    million inodes; on ext4 made with -O inline_data such files take no blocks of their own."""
    data = pool(rng)
    for d in range(10000):
        os.makedirs(os.path.join(path, f"a{d // 100}", f"b{d % 100}"))
    sizes = []
    for i in range(10000000):
        if i % 10 == 1:
            ident = rng.randrange(i)
            size = sizes[ident]
        else:
            ident = i
            size = rng.randint(1, 48)
        sizes.append(size)
        d = i % 10000
        fd = os.open(os.path.join(path, f"a{d // 100}", f"b{d % 100}", f"f{i}"), os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, content(data, ident, size))
        os.close(fd)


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
          "collide": make_collide, "home": make_home}
# Made only when named.
LARGE_MAKERS = {"tenmillion": make_tenmillion}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    names = sys.argv[2:] or list(MAKERS)
    makers = {**MAKERS, **LARGE_MAKERS}
    for name in names:
        path = os.path.join(root, name)
        marker = path + ".done"
        stamp = f"{name} seed={SEED} v={VERSIONS.get(name, 1)}\n"
        if os.path.exists(marker) and open(marker).read() == stamp:
            continue
        print(f"making {path}", file=sys.stderr)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        makers[name](path, random.Random(f"{SEED}-{name}"))
        with open(marker, "w") as out:
            out.write(stamp)


if __name__ == "__main__":
    main()
