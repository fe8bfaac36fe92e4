#!/usr/bin/env python3
"""Pushes an OCI image made of gzip layer files to a plain HTTP registry.

usage: pull_image.py REGISTRY_HOST REPO:TAG LAYER.tar.gz:DIFFID ...

Each argument after the reference names a gzip blob and the SHA-256 digest
of its uncompressed tar (the diff ID). Prints the manifest digest.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testbed"))
from mkimages import OCI_GZIP, Registry, dumps, oci_manifest  # noqa: E402


def main():
    reg = Registry(sys.argv[1])
    repo, tag = sys.argv[2].rsplit(":", 1)
    layers, diffs = [], []
    for arg in sys.argv[3:]:
        path, diff = arg.rsplit(":", 1)
        with open(path, "rb") as f:
            blob = f.read()
        reg.push_blob(repo, blob)
        layers.append((OCI_GZIP, blob))
        diffs.append("sha256:" + diff)
        del blob
    config = dumps({"architecture": "amd64", "os": "linux", "config": {},
                    "rootfs": {"type": "layers", "diff_ids": diffs}})
    reg.push_blob(repo, config)
    print(reg.put_manifest(repo, tag, "application/vnd.oci.image.manifest.v1+json", oci_manifest(config, layers)))


if __name__ == "__main__":
    main()
