#!/usr/bin/env python3
"""Pushes the test images that have hand-written manifests and prints the env
lines (KEY=VALUE) describing every test image in the registry.

Inputs: the plain HTTP registry and the umoci layout whose tag holds the
three-layer base image (busybox base layer, generated files, whiteouts). The
images it makes are listed in README.md.
"""

import argparse
import gzip
import hashlib
import http.client
import io
import json
import os
import subprocess
import sys
import tarfile
import urllib.parse

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_TAR = "application/vnd.oci.image.layer.v1.tar"
OCI_GZIP = "application/vnd.oci.image.layer.v1.tar+gzip"
OCI_ZSTD = "application/vnd.oci.image.layer.v1.tar+zstd"
D_MANIFEST = "application/vnd.docker.distribution.manifest.v2+json"
D_LIST = "application/vnd.docker.distribution.manifest.list.v2+json"
D_CONFIG = "application/vnd.docker.container.image.v1+json"
D_GZIP = "application/vnd.docker.image.rootfs.diff.tar.gzip"
D_S1_SIGNED = "application/vnd.docker.distribution.manifest.v1+prettyjws"
D_S1 = "application/vnd.docker.distribution.manifest.v1+json"
ALL_MANIFESTS = [D_MANIFEST, D_LIST, OCI_MANIFEST, OCI_INDEX, D_S1_SIGNED, D_S1]

CREATED = "2024-01-02T03:04:05Z"


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def dumps(obj):
    return json.dumps(obj, indent=3).encode()


class Registry:
    def __init__(self, host):
        self.host = host

    def req(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, timeout=120)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.headers, data
        finally:
            conn.close()

    def push_blob(self, repo, data):
        dgst = sha(data)
        status, _, _ = self.req("HEAD", "/v2/%s/blobs/%s" % (repo, dgst))
        if status == 200:
            return dgst
        status, hdrs, body = self.req("POST", "/v2/%s/blobs/uploads/" % repo)
        if status != 202:
            raise SystemExit("upload start for %s: %d %s" % (repo, status, body[:200]))
        loc = urllib.parse.urlsplit(hdrs["Location"])
        path = loc.path + "?" + (loc.query + "&" if loc.query else "") + "digest=" + dgst
        status, _, body = self.req("PUT", path, body=data,
                                   headers={"Content-Type": "application/octet-stream"})
        if status != 201:
            raise SystemExit("blob put %s %s: %d %s" % (repo, dgst, status, body[:200]))
        return dgst

    def put_manifest(self, repo, ref, media_type, data):
        status, hdrs, body = self.req("PUT", "/v2/%s/manifests/%s" % (repo, ref), body=data,
                                      headers={"Content-Type": media_type})
        if status != 201:
            raise SystemExit("manifest put %s:%s: %d %s" % (repo, ref, status, body[:300]))
        got = hdrs.get("Docker-Content-Digest")
        if got != sha(data):
            raise SystemExit("manifest %s:%s stored as %s, expected %s" % (repo, ref, got, sha(data)))
        return got

    def get_manifest(self, repo, ref):
        conn = http.client.HTTPConnection(self.host, timeout=120)
        try:
            conn.putrequest("GET", "/v2/%s/manifests/%s" % (repo, ref))
            for mt in ALL_MANIFESTS:
                conn.putheader("Accept", mt)
            conn.endheaders()
            resp = conn.getresponse()
            data = resp.read()
            if resp.status != 200:
                raise SystemExit("manifest get %s:%s: %d" % (repo, ref, resp.status))
            return resp.getheader("Content-Type"), data, resp.getheader("Docker-Content-Digest")
        finally:
            conn.close()

    def get_blob(self, repo, dgst):
        status, _, data = self.req("GET", "/v2/%s/blobs/%s" % (repo, dgst))
        if status != 200:
            raise SystemExit("blob get %s %s: %d" % (repo, dgst, status))
        return data


def decompress(media_type, data):
    if media_type.endswith("gzip"):
        return gzip.decompress(data)
    if media_type.endswith("zstd"):
        return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, check=True,
                              capture_output=True).stdout
    return data


def zstd(data):
    return subprocess.run(["zstd", "-q", "-3", "-c"], input=data, check=True,
                          capture_output=True).stdout


def gz(data):
    return gzip.compress(data, compresslevel=6, mtime=0)


MTIME = 1700000000


def tar_entry(tf, name, kind="file", data=b"", mode=None, target="", uid=0, gid=0, mtime=MTIME, xattrs=None):
    """Adds one entry to tf. kind: file, dir, symlink or hardlink (target is
    what a link names); mtime: seconds, or (seconds, nanoseconds) written
    exactly in a pax header; xattrs: SCHILY.xattr pax records."""
    ti = tarfile.TarInfo(name)
    ti.uid, ti.gid = uid, gid
    if isinstance(mtime, tuple):
        ti.mtime = mtime[0]
        ti.pax_headers["mtime"] = "%d.%09d" % mtime
    else:
        ti.mtime = mtime
    for k, v in (xattrs or {}).items():
        ti.pax_headers["SCHILY.xattr." + k] = v
    if kind == "dir":
        ti.type = tarfile.DIRTYPE
        ti.mode = 0o755 if mode is None else mode
        tf.addfile(ti)
    elif kind in ("symlink", "hardlink"):
        ti.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
        ti.linkname = target
        ti.mode = 0o777 if kind == "symlink" else 0o644
        tf.addfile(ti)
    else:
        ti.size = len(data)
        ti.mode = 0o644 if mode is None else mode
        tf.addfile(ti, io.BytesIO(data))


def tar_of(entries):
    """A pax tar stream of entries, each the arguments of tar_entry after tf:
    a tuple (in order) or a dict (by name)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        for e in entries:
            if isinstance(e, dict):
                tar_entry(tf, **e)
            else:
                tar_entry(tf, *e)
    return buf.getvalue()


def make_tar(files):
    """files: list of (path, bytes); directories are made as needed."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        dirs = set()
        for path, content in files:
            parts = path.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                d = "/".join(parts[:i])
                if d not in dirs:
                    dirs.add(d)
                    ti = tarfile.TarInfo(d + "/")
                    ti.type = tarfile.DIRTYPE
                    ti.mode = 0o755
                    ti.mtime = 1700000000
                    tf.addfile(ti)
            ti = tarfile.TarInfo(path)
            ti.size = len(content)
            ti.mode = 0o644
            ti.mtime = 1700000000
            tf.addfile(ti, io.BytesIO(content))
    return buf.getvalue()


def descriptor(media_type, data, **extra):
    d = {"mediaType": media_type, "digest": sha(data), "size": len(data)}
    d.update(extra)
    return d


def oci_manifest(config, layers, config_type=OCI_CONFIG):
    """config: bytes; layers: list of (media_type, blob)."""
    return dumps({
        "schemaVersion": 2,
        "mediaType": OCI_MANIFEST,
        "config": descriptor(config_type, config),
        "layers": [descriptor(mt, blob) for mt, blob in layers],
    })


def docker_manifest(config, layers):
    return dumps({
        "schemaVersion": 2,
        "mediaType": D_MANIFEST,
        "config": descriptor(D_CONFIG, config),
        "layers": [descriptor(mt, blob) for mt, blob in layers],
    })


class Env:
    def __init__(self):
        self.lines = []

    def set(self, key, value):
        self.lines.append("%s=%s" % (key, value))


def describe(env, reg, key, repo, tag):
    """Env lines for an image already in the registry."""
    media_type, data, dgst = reg.get_manifest(repo, tag)
    env.set("IMG_%s" % key, "%s:%s" % (repo, tag))
    env.set("IMG_%s_DIGEST" % key, dgst)
    env.set("IMG_%s_MEDIATYPE" % key, media_type)
    m = json.loads(data)
    if media_type in (D_S1_SIGNED, D_S1):
        env.set("IMG_%s_BLOBSUMS" % key, ",".join(l["blobSum"] for l in m["fsLayers"]))
        return m
    if media_type in (OCI_INDEX, D_LIST):
        return m
    env.set("IMG_%s_CONFIG" % key, m["config"]["digest"])
    env.set("IMG_%s_LAYERS" % key, ",".join(l["digest"] for l in m["layers"]))
    env.set("IMG_%s_LAYER_SIZES" % key, ",".join(str(l["size"]) for l in m["layers"]))
    env.set("IMG_%s_LAYER_TYPES" % key, ",".join(l["mediaType"] for l in m["layers"]))
    diffs, sizes = [], []
    for l in m["layers"]:
        try:
            raw = decompress(l["mediaType"], reg.get_blob(repo, l["digest"]))
            diffs.append(sha(raw))
            sizes.append(str(len(raw)))
        except Exception:  # broken on purpose
            diffs.append("")
            sizes.append("-1")
    env.set("IMG_%s_DIFF_IDS" % key, ",".join(diffs))
    env.set("IMG_%s_DIFF_SIZES" % key, ",".join(sizes))
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", required=True)
    ap.add_argument("--layout", required=True)
    ap.add_argument("--tag", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    reg = Registry(a.registry)
    env = Env()

    def blob(d):
        algo, hexd = d.split(":", 1)
        with open(os.path.join(a.layout, "blobs", algo, hexd), "rb") as f:
            return f.read()

    with open(os.path.join(a.layout, "index.json")) as f:
        index = json.load(f)
    mdesc = [m for m in index["manifests"]
             if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == a.tag][0]
    base_manifest = json.loads(blob(mdesc["digest"]))
    base_config_bytes = blob(base_manifest["config"]["digest"])
    base_config = json.loads(base_config_bytes)
    gz_layers = [blob(l["digest"]) for l in base_manifest["layers"]]
    tars = [gzip.decompress(b) for b in gz_layers]
    assert len(gz_layers) == 3, "base image must have three layers"

    def push(repo, tag, manifest_type, manifest, config, layers):
        reg.push_blob(repo, config)
        for _, b in layers:
            reg.push_blob(repo, b)
        return reg.put_manifest(repo, tag, manifest_type, manifest)

    # Images pushed by skopeo.
    describe(env, reg, "OCI", "test/oci", "v1")
    describe(env, reg, "DOCKER", "test/docker", "v1")
    describe(env, reg, "PUBLIC_OCI", "public/oci", "v1")
    describe(env, reg, "SCHEMA1", "test/schema1", "v1")

    # Same image, other layer encodings; the configuration is unchanged.
    variants = {
        "uncompressed": [(OCI_TAR, t) for t in tars],
        "zstd": [(OCI_ZSTD, zstd(t)) for t in tars],
        "mixed": [(OCI_GZIP, gz_layers[0]), (OCI_TAR, tars[1]), (OCI_ZSTD, zstd(tars[2]))],
    }
    for tag, layers in variants.items():
        push("test/layers", tag, OCI_MANIFEST, oci_manifest(base_config_bytes, layers),
             base_config_bytes, layers)
        describe(env, reg, "LAYERS_" + tag.upper(), "test/layers", tag)

    # Ten gzip layers: the busybox base and nine small generated ones.
    ten_layers = [(OCI_GZIP, gz_layers[0])]
    ten_diffs = [base_config["rootfs"]["diff_ids"][0]]
    ten_history = [{"created": CREATED, "created_by": "busybox base"}]
    for i in range(2, 11):
        t = make_tar([("ten/layer%02d.txt" % i, ("layer %d of ten\n" % i).encode() * i)])
        ten_layers.append((OCI_GZIP, gz(t)))
        ten_diffs.append(sha(t))
        ten_history.append({"created": CREATED, "created_by": "ten layer %d" % i})
    ten_config = dict(base_config)
    ten_config["rootfs"] = {"type": "layers", "diff_ids": ten_diffs}
    ten_config["history"] = ten_history
    ten_config_bytes = dumps(ten_config)
    push("test/ten", "v1", OCI_MANIFEST, oci_manifest(ten_config_bytes, ten_layers),
         ten_config_bytes, ten_layers)
    describe(env, reg, "TEN", "test/ten", "v1")

    # Multi-platform: one manifest per platform, each with the busybox base
    # layer and a layer holding /etc/korvane/platform, so configs (and pulled
    # trees) differ per platform.
    platforms = ["amd64", "386", "arm64", "s390x"]
    oci_desc, docker_desc = {}, {}
    for arch in platforms:
        t = make_tar([("etc/korvane/platform", ("linux/%s\n" % arch).encode())])
        layers = [(OCI_GZIP, gz_layers[0]), (OCI_GZIP, gz(t))]
        cfg = json.loads(base_config_bytes)
        cfg["architecture"] = arch
        cfg["os"] = "linux"
        if arch == "arm64":
            cfg["variant"] = "v8"
        cfg["config"].setdefault("Labels", {})["org.korvane.test.platform"] = "linux/" + arch
        cfg["rootfs"] = {"type": "layers", "diff_ids": [cfg["rootfs"]["diff_ids"][0], sha(t)]}
        cfg["history"] = [{"created": CREATED, "created_by": "busybox base"},
                          {"created": CREATED, "created_by": "platform " + arch}]
        cfg_bytes = dumps(cfg)
        m = oci_manifest(cfg_bytes, layers)
        dgst = push("test/multi", sha(m), OCI_MANIFEST, m, cfg_bytes, layers)
        oci_desc[arch] = {"mediaType": OCI_MANIFEST, "digest": dgst, "size": len(m)}
        dlayers = [(D_GZIP, b) for _, b in layers]
        dm = docker_manifest(cfg_bytes, dlayers)
        ddgst = push("test/multidocker", sha(dm), D_MANIFEST, dm, cfg_bytes, dlayers)
        docker_desc[arch] = {"mediaType": D_MANIFEST, "digest": ddgst, "size": len(dm)}
        key = arch.upper()
        env.set("MULTI_CONFIG_LINUX_%s" % key, sha(cfg_bytes))
        env.set("MULTI_MANIFEST_LINUX_%s" % key, dgst)
        env.set("MULTIDOCKER_MANIFEST_LINUX_%s" % key, ddgst)

    def plat(arch):
        p = {"architecture": arch, "os": "linux"}
        if arch == "arm64":
            p["variant"] = "v8"
        return p

    indexes = {
        "amd64-386": ["amd64", "386"],
        "386-arm64": ["386", "arm64"],
        "nomatch": ["arm64", "s390x"],
        "arm64-amd64": ["arm64", "amd64"],
    }
    for tag, archs in indexes.items():
        idx = dumps({"schemaVersion": 2, "mediaType": OCI_INDEX,
                     "manifests": [dict(oci_desc[x], platform=plat(x)) for x in archs]})
        reg.put_manifest("test/multi", tag, OCI_INDEX, idx)
        describe(env, reg, "MULTI_" + tag.upper().replace("-", "_"), "test/multi", tag)
    # Entries without platform: the configuration tells (arm64 first, then amd64).
    idx = dumps({"schemaVersion": 2, "mediaType": OCI_INDEX,
                 "manifests": [oci_desc["arm64"], oci_desc["amd64"]]})
    reg.put_manifest("test/multi", "noplatform", OCI_INDEX, idx)
    describe(env, reg, "MULTI_NOPLATFORM", "test/multi", "noplatform")
    for tag, archs in (("amd64-386", ["amd64", "386"]), ("386-arm64", ["386", "arm64"]),
                       ("nomatch", ["arm64", "s390x"])):
        lst = dumps({"schemaVersion": 2, "mediaType": D_LIST,
                     "manifests": [dict(docker_desc[x], platform=plat(x)) for x in archs]})
        reg.put_manifest("test/multidocker", tag, D_LIST, lst)
        describe(env, reg, "MULTIDOCKER_" + tag.upper().replace("-", "_"), "test/multidocker", tag)

    # Broken images.
    bad_config = b"this is not JSON {\n"
    layers = [(OCI_GZIP, gz_layers[0])]
    push("test/broken", "badconfig", OCI_MANIFEST, oci_manifest(bad_config, layers), bad_config, layers)
    describe(env, reg, "BROKEN_BADCONFIG", "test/broken", "badconfig")

    cfg = json.loads(base_config_bytes)
    cfg["rootfs"]["diff_ids"] = base_config["rootfs"]["diff_ids"][:3]
    cfg["history"] = [h for h in cfg.get("history", []) if not h.get("empty_layer")][:3]
    cfg_bytes = dumps(cfg)
    layers = [(OCI_GZIP, gz_layers[0]), (OCI_GZIP, gz_layers[1])]
    push("test/broken", "diffcount", OCI_MANIFEST, oci_manifest(cfg_bytes, layers), cfg_bytes, layers)
    describe(env, reg, "BROKEN_DIFFCOUNT", "test/broken", "diffcount")

    # Layer blob cut in half (still declared gzip, with the right diff ID).
    cut = gz_layers[1][: len(gz_layers[1]) // 2]
    layers = [(OCI_GZIP, gz_layers[0]), (OCI_GZIP, cut)]
    cfg = json.loads(base_config_bytes)
    cfg["rootfs"]["diff_ids"] = base_config["rootfs"]["diff_ids"][:2]
    cfg["history"] = []
    cfg_bytes = dumps(cfg)
    push("test/broken", "truncgzip", OCI_MANIFEST, oci_manifest(cfg_bytes, layers), cfg_bytes, layers)
    describe(env, reg, "BROKEN_TRUNCGZIP", "test/broken", "truncgzip")

    # Second diff ID names other content than the layer holds.
    layers = [(OCI_GZIP, gz_layers[0]), (OCI_GZIP, gz_layers[1])]
    cfg = json.loads(base_config_bytes)
    cfg["rootfs"]["diff_ids"] = [base_config["rootfs"]["diff_ids"][0], sha(b"not the layer")]
    cfg["history"] = []
    cfg_bytes = dumps(cfg)
    push("test/broken", "diffmismatch", OCI_MANIFEST, oci_manifest(cfg_bytes, layers), cfg_bytes, layers)
    describe(env, reg, "BROKEN_DIFFMISMATCH", "test/broken", "diffmismatch")

    # Tag that does not exist, for not-found tests (no push).
    env.set("IMG_MISSING", "test/oci:does-not-exist")

    sys.stdout.write("\n".join(env.lines) + "\n")


if __name__ == "__main__":
    main()
