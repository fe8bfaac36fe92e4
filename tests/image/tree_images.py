#!/usr/bin/env python3
"""Builds the images of the tree comparison test, pushes them to a plain HTTP
registry and prints KEY=VALUE lines about them.

usage: tree_images.py --registry HOST --work DIR --policy POLICY.json
                      --set small | --set debian --debian LAYOUT

Each image is an OCI layout tag (the form the reference unpack reads) pushed
as OCI and as signed Docker schema 1 (the Debian image also as Docker schema
2). For each image X it prints:

  TREE_X_LAYOUT  layout:tag of the image (for `umoci unpack`)
  TREE_X_OCI, TREE_X_SCHEMA1 [, TREE_X_SCHEMA2]   repository:tag pushed
  TREE_X_DIRS    file of the image's directories, from its layer entries:
                 "L <sec> <nsec> <path>" for a directory whose last entry in
                 the layers has that mtime, "I <path>" for one that no layer
                 lists (made only because a deeper entry needs it); the root
                 is "." (see tree_exact_e2e_test.cpp for how they are used)

--set debian publishes the OCI layout made by tests/image/debian_rootfs
(tag "debian") as image DEBIAN; --set small makes and publishes the small
images below.

The small images, one per way a layer can change a tree that an unpacker
must get exactly right (tar streams by Python's tarfile, GNU tar and bsdtar):

  ROOT_UNLISTED     base "./" 0750 1000:1000 mtime 1960; the top layer (GNU
                    tar from a file list) has no "./" and writes into the root
  ROOT_RELISTED     the same base; the top layer's own "./" (0711 0:0) wins
  WHITEOUT_NOLOWER  newdir/.wh.ghost in a directory only that layer has
  DIR_FILE_DIR      lower d/old, d/sub/x; upper d as a file, then d/, d/new
  WHITEOUT_THEN_DIR lower w/old, w/sub/x; upper .wh.w, then w/ and w/new
  RELISTED_XATTRS   lower d/ with user.dir=lower; upper lists d/ again with
                    user.upper=2 only (and a file f likewise)
  OPAQUE            lower o/ (user.dir=lower) o/x o/sub/y; upper o/
                    (user.upper=1, 0700) + .wh..wh..opq + o/y; third layer
                    o/late without listing o/
  UNLISTED_PARENTS  lower a/ (0700 1000:1000 user.p=1) a/b/ (nanosecond
                    mtime) a/b/f; upper a/b/g, a/b/.wh.f and a/new/deep/file
                    only (a/new/ and a/new/deep/ are listed by no layer)
  KINDS_GNU         every entry kind (files with setuid/setgid, sticky
                    directories, symlinks incl. long and dangling ones, a
                    three-way hard link, char/block devices incl. a minor above
                    255, a fifo, large owner IDs, xattrs incl.
                    security.capability, long names, nanosecond, negative and
                    far-future mtimes, a sparse file) by GNU tar --format=posix;
                    a second layer (from a file list) turns a file into a
                    symlink, symlinks (to a file, to a directory) and a fifo
                    into other kinds, directories into a file and a symlink,
                    whites out a device, rewrites one name of the hard link
                    group and links it to a new name
  KINDS_GNUFMT      the same by GNU tar --format=gnu (LongLink names,
                    base-256 numbers, no xattrs; the sparse file as a plain
                    one: umoci 0.4.7 cannot read old GNU sparse entries)
  KINDS_BSD         the same by bsdtar (pax with LIBARCHIVE.xattr headers)
"""

import argparse
import base64
import gzip
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testbed"))
from mkimages import OCI_CONFIG, OCI_GZIP, OCI_MANIFEST, sha, tar_of  # noqa: E402

CREATED = "2024-01-02T03:04:05Z"

T1960 = -315619200          # 1960-01-01T00:00:00Z
CAP_NET_RAW = bytes.fromhex("0100000200200000000000000000000000000000")  # v2, cap_net_raw+ep


# ---- tar streams written entry by entry ----

def D(name, **kw):
    return dict(name=name, kind="dir", **kw)


def F(name, data=b"", **kw):
    return dict(name=name, data=data, **kw)


# ---- tar streams by GNU tar and bsdtar from staged trees ----

def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, **kw).stdout


def set_mtime(path, sec, nsec=0):
    os.utime(path, ns=(sec * 10**9 + nsec, sec * 10**9 + nsec), follow_symlinks=False)


def stage_kinds(root, xattrs):
    """The first layer's tree: every kind of entry."""
    os.makedirs(root)
    w = lambda p, data, mode=0o644: (open(os.path.join(root, p), "wb").write(data),
                                     os.chmod(os.path.join(root, p), mode))
    os.makedirs(os.path.join(root, "dirs/sticky"))
    os.makedirs(os.path.join(root, "dirs/setgid"))
    os.makedirs(os.path.join(root, "dirs/locked"))
    w("file", b"plain file\n")
    w("empty", b"", 0o600)
    w("exec", b"#!/bin/sh\necho hi\n", 0o755)
    w("setuid", b"setuid\n", 0o4755)
    w("setgid", b"setgid\n", 0o2711)
    w("suidsgid", b"both\n", 0o6755)
    w("nomode", b"no permission bits\n", 0o000)
    w("dirs/locked/inside", b"in a read-only directory\n", 0o444)
    os.symlink("file", os.path.join(root, "link-rel"))
    os.symlink("/etc/passwd", os.path.join(root, "link-abs"))
    os.symlink("nowhere/none", os.path.join(root, "link-dangling"))
    os.symlink("t/" + "x" * 150, os.path.join(root, "link-long"))
    os.symlink("dirs", os.path.join(root, "link-dir"))
    w("hard1", b"one inode, three names\n")
    os.link(os.path.join(root, "hard1"), os.path.join(root, "hard2"))
    os.link(os.path.join(root, "hard1"), os.path.join(root, "dirs/hard3"))
    os.mknod(os.path.join(root, "chr"), 0o620 | 0o020000, os.makedev(4, 64))
    os.mknod(os.path.join(root, "chr-bigminor"), 0o600 | 0o020000, os.makedev(240, 65600))
    os.mknod(os.path.join(root, "blk"), 0o660 | 0o060000, os.makedev(7, 200))
    os.mkfifo(os.path.join(root, "fifo"), 0o640)
    w("owned", b"1000:1000\n")
    os.chown(os.path.join(root, "owned"), 1000, 1000)
    w("nobody", b"65534:65534\n")
    os.chown(os.path.join(root, "nobody"), 65534, 65534)
    w("bigid", b"3000000:3000001\n")
    os.chown(os.path.join(root, "bigid"), 3000000, 3000001)
    os.chown(os.path.join(root, "dirs/setgid"), 1000, 50)
    os.lchown(os.path.join(root, "link-rel"), 1000, 1000)
    long_dir = os.path.join(root, "long", "d" * 120)
    os.makedirs(long_dir)
    w(os.path.join("long", "d" * 120, "f" * 200), b"long name\n")
    w("caf\u00e9 space.txt", b"utf-8 name\n")
    with open(os.path.join(root, "sparse"), "wb") as f:
        f.write(b"start")
        f.seek(3 << 20)
        f.write(b"middle")
        f.truncate(4 << 20)
    if xattrs:
        w("cap", b"pretend binary\n", 0o755)
        os.setxattr(os.path.join(root, "cap"), "security.capability", CAP_NET_RAW)
        os.setxattr(os.path.join(root, "file"), "user.one", b"1")
        os.setxattr(os.path.join(root, "file"), "user.bin", bytes(range(0, 256, 7)))
        os.setxattr(os.path.join(root, "dirs/setgid"), "user.dir", b"yes")
    # Modes of directories last (chmod after their content is in place).
    os.chmod(os.path.join(root, "dirs/sticky"), 0o1777)
    os.chmod(os.path.join(root, "dirs/setgid"), 0o2775)
    os.chmod(os.path.join(root, "dirs/locked"), 0o555)
    # Times: nanoseconds, before 1970, far future; directories after files.
    set_mtime(os.path.join(root, "file"), 1700000000, 123456789)
    set_mtime(os.path.join(root, "exec"), T1960)
    set_mtime(os.path.join(root, "empty"), 4102444800, 1)          # 2100
    set_mtime(os.path.join(root, "link-rel"), 1600000000, 999999999)
    set_mtime(os.path.join(root, "fifo"), 1500000000, 5)
    for d in ("dirs/sticky", "dirs/setgid", "dirs/locked", "long/" + "d" * 120, "long", "dirs"):
        set_mtime(os.path.join(root, d), 1650000000, 250000000)
    set_mtime(root, 1640000000, 1)


def stage_kinds_top(root):
    """The second layer's tree: other kinds under names the first one has."""
    os.makedirs(os.path.join(root, "dirs"))
    os.symlink("exec", os.path.join(root, "file"))             # file -> symlink
    os.makedirs(os.path.join(root, "link-rel"))               # symlink -> directory
    with open(os.path.join(root, "link-rel", "in"), "wb") as f:
        f.write(b"in a directory that was a symlink\n")
    with open(os.path.join(root, "fifo"), "wb") as f:         # fifo -> file
        f.write(b"was a fifo\n")
    with open(os.path.join(root, "dirs", "sticky"), "wb") as f:  # directory -> file
        f.write(b"was a sticky directory\n")
    with open(os.path.join(root, ".wh.chr"), "wb"):           # device whited out
        pass
    with open(os.path.join(root, "hard2"), "wb") as f:        # out of the link group
        f.write(b"hard2 on its own\n")
    os.symlink("/dev/null", os.path.join(root, "blk"))        # device -> symlink
    os.link(os.path.join(root, "hard2"), os.path.join(root, "hard4"))  # a new link group
    os.makedirs(os.path.join(root, "link-dir"))               # symlink to a directory -> directory
    with open(os.path.join(root, "link-dir", "x"), "wb") as f:
        f.write(b"in a directory that was a symlink to one\n")
    os.symlink("dirs", os.path.join(root, "long"))            # directory -> symlink
    set_mtime(os.path.join(root, "hard2"), 1710000000, 42)
    set_mtime(os.path.join(root, "link-rel"), 1720000000, 7)
    set_mtime(os.path.join(root, "link-dir"), 1720000000, 8)
    # The layer lists these names only: dirs/ and the root are not listed.
    return ["file", "link-rel", "link-rel/in", "fifo", "dirs/sticky", ".wh.chr", "hard2", "hard4", "blk",
            "link-dir", "link-dir/x", "long"]


def kinds_layers(work, tool):
    stage1 = os.path.join(work, "kinds-" + tool + "-1")
    stage2 = os.path.join(work, "kinds-" + tool + "-2")
    for s in (stage1, stage2):
        shutil.rmtree(s, ignore_errors=True)
    stage_kinds(stage1, xattrs=tool != "gnufmt")
    names = stage_kinds_top(stage2)
    if tool == "gnu":
        cmd = ["tar", "--create", "--file", "-", "--numeric-owner", "--sort=name", "--format=posix",
               "--xattrs", "--xattrs-include=*", "--sparse"]
    elif tool == "gnufmt":
        # No --sparse: umoci cannot read old GNU sparse ('S') entries, so
        # there would be no reference to compare with.
        cmd = ["tar", "--create", "--file", "-", "--numeric-owner", "--sort=name", "--format=gnu"]
    else:
        cmd = ["bsdtar", "-c", "-f", "-", "--numeric-owner", "--xattrs"]
    first = run(cmd + ["-C", stage1, "."])
    second = run(cmd + ["-C", stage2] + (["--no-recursion"] if tool != "bsd" else ["-n"]) + names)
    return [first, second]


def root_unlisted_layers(work):
    stage1 = os.path.join(work, "root-1")
    stage2 = os.path.join(work, "root-2")
    for s in (stage1, stage2):
        shutil.rmtree(s, ignore_errors=True)
    os.makedirs(os.path.join(stage1, "etc"))
    with open(os.path.join(stage1, "etc", "hostname"), "wb") as f:
        f.write(b"base\n")
    with open(os.path.join(stage1, "hello"), "wb") as f:
        f.write(b"hello from the base\n")
    set_mtime(os.path.join(stage1, "etc"), 1500000000, 500)
    os.chown(stage1, 1000, 1000)
    os.chmod(stage1, 0o750)
    set_mtime(stage1, T1960)
    os.makedirs(os.path.join(stage2, "etc"))
    with open(os.path.join(stage2, "top.txt"), "wb") as f:
        f.write(b"written into the root\n")
    with open(os.path.join(stage2, "etc", "motd"), "wb") as f:
        f.write(b"written into etc\n")
    gnu = ["tar", "--create", "--file", "-", "--numeric-owner", "--sort=name", "--format=posix"]
    base = run(gnu + ["-C", stage1, "."])
    top = run(gnu + ["-C", stage2, "--no-recursion", "top.txt", "etc/motd"])
    os.chmod(stage2, 0o711)
    set_mtime(stage2, 1700000500, 5)
    relisted = run(gnu + ["-C", stage2, "--no-recursion", ".", "top.txt"])
    return [base, top], [base, relisted]


def small_images(work):
    """name -> list of uncompressed layer tars."""
    images = {}
    images["ROOT_UNLISTED"], images["ROOT_RELISTED"] = root_unlisted_layers(work)
    images["WHITEOUT_NOLOWER"] = [
        tar_of([D("base/"), F("base/keep", b"keep\n")]),
        tar_of([D("newdir/", mtime=(1700000100, 1)), F("newdir/.wh.ghost"), F("newdir/file", b"file\n"),
             F("base/.wh.never")]),
    ]
    images["DIR_FILE_DIR"] = [
        tar_of([D("d/"), F("d/old", b"old\n"), D("d/sub/"), F("d/sub/x", b"x\n")]),
        tar_of([F("d", b"d as a file\n"), D("d/", mode=0o750, mtime=(1700000200, 2)), F("d/new", b"new\n")]),
    ]
    images["WHITEOUT_THEN_DIR"] = [
        tar_of([D("w/"), F("w/old", b"old\n"), D("w/sub/"), F("w/sub/x", b"x\n")]),
        tar_of([F(".wh.w"), D("w/", mode=0o750, mtime=(1700000250, 25)), F("w/new", b"new\n")]),
    ]
    images["RELISTED_XATTRS"] = [
        tar_of([D("d/", xattrs={"user.dir": "lower"}, mtime=1500000000), F("d/f", b"f\n"),
             F("f", b"lower f\n", xattrs={"user.a": "1"})]),
        tar_of([D("d/", xattrs={"user.upper": "2"}, mtime=(1700000300, 3)), F("d/g", b"g\n"),
             F("f", b"upper f\n", xattrs={"user.b": "2"})]),
    ]
    images["OPAQUE"] = [
        tar_of([D("o/", xattrs={"user.dir": "lower"}), F("o/x", b"x\n"), D("o/sub/"), F("o/sub/y", b"lower y\n")]),
        tar_of([D("o/", mode=0o700, xattrs={"user.upper": "1"}, mtime=(1700000400, 4)), F("o/.wh..wh..opq"),
             F("o/y", b"upper y\n")]),
        tar_of([F("o/late", b"late\n")]),
    ]
    images["UNLISTED_PARENTS"] = [
        tar_of([D("a/", mode=0o700, uid=1000, gid=1000, xattrs={"user.p": "1"}, mtime=1400000000),
             D("a/b/", mode=0o750, mtime=(1400000001, 987654321)), F("a/b/f", b"f\n")]),
        tar_of([F("a/b/g", b"g\n"), F("a/b/.wh.f"), F("a/new/deep/file", b"below two unlisted new directories\n")]),
    ]
    for name, tool in (("KINDS_GNU", "gnu"), ("KINDS_GNUFMT", "gnufmt"), ("KINDS_BSD", "bsd")):
        images[name] = kinds_layers(work, tool)
    return images


# ---- OCI layout ----

class Layout:
    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.join(path, "blobs", "sha256"), exist_ok=True)
        with open(os.path.join(path, "oci-layout"), "w") as f:
            f.write('{"imageLayoutVersion":"1.0.0"}')
        self.index = []

    def blob(self, data):
        d = sha(data)
        p = os.path.join(self.path, "blobs", "sha256", d[7:])
        if not os.path.exists(p):
            with open(p + ".tmp", "wb") as f:
                f.write(data)
            os.rename(p + ".tmp", p)
        return {"digest": d, "size": len(data)}

    def add(self, tag, tars):
        layers = []
        for t in tars:
            layers.append(dict(mediaType=OCI_GZIP, **self.blob(gzip.compress(t, compresslevel=6, mtime=0))))
        config = json.dumps({
            "created": CREATED, "architecture": "amd64", "os": "linux",
            "config": {"Env": ["PATH=/usr/bin:/bin"]},
            "rootfs": {"type": "layers", "diff_ids": [sha(t) for t in tars]},
            "history": [{"created": CREATED, "created_by": "layer %d" % i} for i in range(len(tars))],
        }).encode()
        manifest = json.dumps({
            "schemaVersion": 2, "mediaType": OCI_MANIFEST,
            "config": dict(mediaType=OCI_CONFIG, **self.blob(config)),
            "layers": layers,
        }).encode()
        self.index.append(dict(mediaType=OCI_MANIFEST, **self.blob(manifest),
                               annotations={"org.opencontainers.image.ref.name": tag}))

    def write_index(self):
        with open(os.path.join(self.path, "index.json"), "w") as f:
            json.dump({"schemaVersion": 2, "manifests": self.index}, f)


def layout_layers(layout, tag):
    """Uncompressed layer streams of layout:tag, base layer first."""
    def blob(d):
        return open(os.path.join(layout, "blobs", "sha256", d.split(":", 1)[1]), "rb").read()
    with open(os.path.join(layout, "index.json")) as f:
        index = json.load(f)
    m = [m for m in index["manifests"]
         if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == tag][0]
    manifest = json.loads(blob(m["digest"]))
    for l in manifest["layers"]:
        data = blob(l["digest"])
        yield gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data


# ---- directories of an image, from its layer entries ----

def pax_mtime(ti):
    """(sec, nsec) of an entry, exact when a pax header has it."""
    s = ti.pax_headers.get("mtime")
    if s is None:
        return int(ti.mtime), 0
    neg = s.startswith("-")
    if neg:
        s = s[1:]
    whole, _, frac = s.partition(".")
    sec, nsec = int(whole or "0"), int((frac + "000000000")[:9])
    if neg:
        sec, nsec = (-sec - 1, 10**9 - nsec) if nsec else (-sec, 0)
    return sec, nsec


def norm(name):
    parts = [p for p in name.split("/") if p not in ("", ".")]
    return "/".join(parts)


def image_dirs(layers):
    """path -> ("L", sec, nsec) | ("I",) for directories, ("F",) for others;
    applies the layers as a changeset (whiteouts, opaque markers)."""
    state = {"": ("I",)}

    def drop_below(path):
        pre = path + "/" if path else ""
        for k in [k for k in state if k.startswith(pre) and k != path]:
            del state[k]

    for data in layers:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tf:
            for ti in tf:
                path = norm(ti.name)
                parent, _, base = path.rpartition("/")
                if base == ".wh..wh..opq":
                    drop_below(parent)
                    continue
                if base.startswith(".wh."):
                    victim = (parent + "/" if parent else "") + base[4:]
                    state.pop(victim, None)
                    drop_below(victim)
                    continue
                comps = path.split("/") if path else []
                for i in range(1, len(comps)):
                    a = "/".join(comps[:i])
                    if state.get(a, ("F",))[0] == "F":
                        drop_below(a)
                        state[a] = ("I",)
                if ti.isdir():
                    state[path] = ("L",) + pax_mtime(ti)
                else:
                    drop_below(path)
                    state[path] = ("F",)
    return state


def write_dirs(state, path):
    with open(path, "w") as f:
        for p in sorted(state):
            v = state[p]
            if v[0] == "L":
                f.write("L %d %d %s\n" % (v[1], v[2], p or "."))
            elif v[0] == "I":
                f.write("I %s\n" % (p or "."))


# ---- main ----

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--policy", required=True)
    ap.add_argument("--set", choices=["small", "debian"], required=True)
    ap.add_argument("--debian")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    out = []

    def sk(*args):
        subprocess.run(["skopeo", "--policy", a.policy, "copy", "-q", "--dest-tls-verify=false"] + list(args),
                       check=True, stdout=subprocess.DEVNULL)

    def publish(key, layout, tag, forms):
        ref = "tree/" + key.lower().replace("_", "-")
        out.append("TREE_%s_LAYOUT=%s:%s" % (key, layout, tag))
        for form, flags in forms:
            repo = "%s:%s" % (ref, form.lower())
            sk(*(flags + ["oci:%s:%s" % (layout, tag), "docker://%s/%s" % (a.registry, repo)]))
            out.append("TREE_%s_%s=%s" % (key, form, repo))
        dirs = os.path.join(a.work, "dirs-" + key.lower())
        write_dirs(image_dirs(layout_layers(layout, tag)), dirs)
        out.append("TREE_%s_DIRS=%s" % (key, dirs))

    if a.set == "small":
        small = os.path.join(a.work, "small")
        shutil.rmtree(small, ignore_errors=True)
        layout = Layout(small)
        images = small_images(os.path.join(a.work, "stage"))
        for key, tars in images.items():
            layout.add(key.lower(), tars)
        layout.write_index()
        for key in images:
            publish(key, small, key.lower(), [("OCI", []), ("SCHEMA1", ["--format", "v2s1"])])
    else:
        publish("DEBIAN", a.debian, "debian",
                [("OCI", []), ("SCHEMA2", ["--format", "v2s2"]), ("SCHEMA1", ["--format", "v2s1"])])

    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
