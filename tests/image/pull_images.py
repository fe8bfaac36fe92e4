#!/usr/bin/env python3
"""Pushes the images of the pull tests to a plain HTTP registry and prints
KEY=VALUE lines about them. Idempotent (blobs and manifests are content
addressed, tags are rewritten with the same content).

usage: pull_images.py REGISTRY_HOST

Keys, for each image X: PULL_X (repository:tag). Images:
  OPAQUE        layer 1: /d/{a,b}, /keep, /gone; layer 2: /d opaque (only
                /d/c stays), /keep changed, /gone whited out; layer 3: /late
  SHARED_A/B    three layers each, the first two the same blobs
  ONE           one layer
  UNKNOWNTYPE   a layer with an unknown media type
  TRUNCTAR      a gzip layer whose tar ends inside its last entry's data
  NOMARKER      two layers whose tars end right after their last entry,
                without the end-of-archive marker: a gzip one of a ustar
                file, an uncompressed one of a PAX-headed file
  CUTHEADER     a gzip layer whose tar ends inside its second header
  CORRUPTGZIP   a gzip layer with flipped bytes in the middle of the stream
  BIG           one gzip layer of 48 MiB of incompressible data
  PARALLEL      four layers, the second BIG's (fetched in ranged parts)
  PARALLEL_BADDIFF  four small layers, the second with a wrong diff ID
  WIDE          four layers, the second BIG's, the third another 20 MiB of
                incompressible data (two blobs in ranged parts at once)
  HOSTILE_*     layers that try to write outside their root
"""

import gzip
import io
import json
import os
import random
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testbed"))
from mkimages import (OCI_CONFIG, OCI_GZIP, OCI_TAR, Registry, dumps, gz, oci_manifest, sha, tar_of)  # noqa: E402


def config(diff_ids):
    return dumps({
        "architecture": "amd64",
        "os": "linux",
        "config": {"Env": ["PATH=/bin"]},
        "rootfs": {"type": "layers", "diff_ids": diff_ids},
    })


def push(reg, env, key, repo, tag, layers, diff_ids=None, media_types=None):
    """layers: list of (uncompressed tar, blob); pushes an OCI image."""
    blobs = []
    for i, (raw, blob) in enumerate(layers):
        reg.push_blob(repo, blob)
        mt = media_types[i] if media_types else OCI_GZIP
        blobs.append((mt, blob))
    diffs = diff_ids or [sha(raw) for raw, _ in layers]
    cfg = config(diffs)
    reg.push_blob(repo, cfg)
    reg.put_manifest(repo, tag, "application/vnd.oci.image.manifest.v1+json", oci_manifest(cfg, blobs))
    env.append("PULL_%s=%s:%s" % (key, repo, tag))


def gzlayer(entries):
    raw = tar_of(entries)
    return raw, gz(raw)


def without_marker(raw):
    """raw cut right after its last entry's data and padding: no
    end-of-archive marker, no record padding."""
    with tarfile.open(fileobj=io.BytesIO(raw)) as tf:
        last = tf.getmembers()[-1]
    return raw[:last.offset_data + (last.size + 511) // 512 * 512]


def main():
    reg = Registry(sys.argv[1])
    env = []

    push(reg, env, "OPAQUE", "pull/opaque", "v1", [
        gzlayer([("d", "dir"), ("d/a", "file", b"a\n"), ("d/b", "file", b"b\n"), ("keep", "file", b"v1\n"),
                 ("gone", "file", b"gone\n"), ("sub", "dir"), ("sub/x", "file", b"x\n")]),
        gzlayer([("d", "dir"), ("d/.wh..wh..opq", "file"), ("d/c", "file", b"c\n"), ("keep", "file", b"v2\n"),
                 (".wh.gone", "file"), ("sub/y", "file", b"y\n")]),
        gzlayer([("late", "file", b"late\n", 0o4755), ("sub/.wh.x", "file")]),
    ])

    base1 = gzlayer([("base", "dir"), ("base/one", "file", b"one\n")])
    base2 = gzlayer([("base/two", "file", b"two\n")])
    push(reg, env, "SHARED_A", "pull/shared-a", "v1", [base1, base2, gzlayer([("a", "file", b"a\n")])])
    push(reg, env, "SHARED_B", "pull/shared-b", "v1", [base1, base2, gzlayer([("b", "file", b"b\n")])])
    push(reg, env, "ONE", "pull/one", "v1", [gzlayer([("only", "file", b"only\n")])])

    push(reg, env, "UNKNOWNTYPE", "pull/unknowntype", "v1", [base1],
         media_types=["application/vnd.example.layer.v1.tar+lzma"])

    raw = tar_of([("t", "dir"), ("t/big", "file", bytes(range(256)) * 64)])
    data_end = len(raw.rstrip(b"\0"))
    cut = raw[:data_end - 1000]  # ends inside the last entry's data
    push(reg, env, "TRUNCTAR", "pull/trunctar", "v1", [(cut, gz(cut))])

    plain = without_marker(tar_of([("ustar", "file", b"ustar\n")]))
    assert len(plain) == 1024 and plain[156:157] == b"0"  # a ustar header, no PAX header before it
    paxed = without_marker(tar_of([("pax/" + "n" * 120, "file", b"pax\n")]))
    assert len(paxed) == 2048 and paxed[156:157] == b"x"  # the name in a PAX header
    push(reg, env, "NOMARKER", "pull/nomarker", "v1", [(plain, gz(plain)), (paxed, paxed)],
         media_types=[OCI_GZIP, OCI_TAR])
    two = without_marker(tar_of([("a", "file", b"a\n"), ("b", "file", b"b\n")]))
    assert len(two) == 2048
    cut = two[:1024 + 100]  # ends inside the second header
    push(reg, env, "CUTHEADER", "pull/cutheader", "v1", [(cut, gz(cut))])

    raw = tar_of([("c", "dir"), ("c/data", "file", random.Random(7).randbytes(1 << 20))])
    blob = bytearray(gz(raw))
    mid = len(blob) // 2
    for i in range(mid, mid + 64):
        blob[i] ^= 0x5A
    push(reg, env, "CORRUPTGZIP", "pull/corruptgzip", "v1", [(raw, bytes(blob))])

    raw = tar_of([("big", "dir"), ("big/random.bin", "file", random.Random(11).randbytes(48 << 20))])
    big = (raw, gzip.compress(raw, compresslevel=1, mtime=0))
    push(reg, env, "BIG", "pull/big", "v1", [big])

    # Four layers, the second large enough to come in ranged parts; one more
    # with a wrong diff ID in the second layer.
    par1 = gzlayer([("etc", "dir"), ("etc/one", "file", b"one\n"), ("gone", "file", b"gone\n")])
    par3 = gzlayer([("etc/three", "file", b"three\n"), (".wh.gone", "file")])
    par4 = gzlayer([("etc/four", "file", b"four\n", 0o600), ("big", "dir", b"", 0o750)])
    push(reg, env, "PARALLEL", "pull/parallel", "v1", [par1, big, par3, par4])
    par2 = gzlayer([("two", "file", b"two\n")])
    push(reg, env, "PARALLEL_BADDIFF", "pull/parallel", "baddiff", [par1, par2, par3, par4],
         diff_ids=[sha(par1[0]), sha(b"not the layer"), sha(par3[0]), sha(par4[0])])
    raw = tar_of([("wide", "dir"), ("wide/random.bin", "file", random.Random(13).randbytes(20 << 20))])
    wide = (raw, gzip.compress(raw, compresslevel=1, mtime=0))
    push(reg, env, "WIDE", "pull/wide", "v1", [par1, big, wide, par4])

    # Hostile layers: names and links that lead outside the root.
    push(reg, env, "HOSTILE_NAMES", "pull/hostile", "names", [
        gzlayer([("../escaped-dotdot", "file", b"x"), ("/escaped-absolute", "file", b"x"),
                 ("a/../../escaped-nested", "file", b"x"), ("ok", "file", b"ok\n")]),
    ])
    push(reg, env, "HOSTILE_SYMLINK", "pull/hostile", "symlink", [
        gzlayer([("link", "symlink", b"", None, "../../../../../../.."), ("link/escaped-via-link", "file", b"x"),
                 ("abs", "symlink", b"", None, "/"), ("abs/escaped-via-abs", "file", b"x"),
                 ("ok", "file", b"ok\n")]),
    ])
    push(reg, env, "HOSTILE_LOWER", "pull/hostile", "lower", [
        gzlayer([("lower-link", "symlink", b"", None, "../../../../../.."), ("lower-abs", "symlink", b"", None, "/")]),
        gzlayer([("lower-link/escaped-through-lower", "file", b"x"),
                 ("lower-abs/escaped-through-lower-abs", "file", b"x"),
                 ("lower-link/.wh.sentinel", "file"), ("ok", "file", b"ok\n")]),
    ])
    push(reg, env, "HOSTILE_HARDLINK", "pull/hostile", "hardlink", [
        gzlayer([("hl-abs", "hardlink", b"", None, "/etc/passwd"),
                 ("hl-dotdot", "hardlink", b"", None, "../../../../sentinel"),
                 (".wh..wh..opq", "file"), ("../.wh.sentinel", "file"), ("ok", "file", b"ok\n")]),
    ])

    print("\n".join(env))


if __name__ == "__main__":
    main()
