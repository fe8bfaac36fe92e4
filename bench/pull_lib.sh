# Shared parts of the pull benchmarks (sourced by bench/pull_vs_peers and
# shellcheck shell=bash
# bench/pull_link): the ~1 GB image, the ext4 loop disk, the service,
# containerd for `ctr`, and small helpers.
#
# The sourcing script sets ROOT (the source tree), BIN (the korvane binary),
# WORK (its work directory), PLAIN (the registry host) and REF (repo:tag).

# pull_image_push: builds the image once from this machine's /usr (five gzip
# layers: include, lib/gcc, bin, share/perl, libexec), kept in
# $BUILD/bench-pull/layers for every pull benchmark, and pushes it to $PLAIN.
# Sets LAYERS (that directory) and BLOBS (the compressed bytes).
pull_image_push() {
    LAYERS="$BUILD/bench-pull/layers"
    mkdir -p "$LAYERS"
    if [ ! -f "$LAYERS/done" ]; then
        echo "building the image from /usr ..." >&2
        local i=0 d
        for d in include lib/gcc bin share/perl libexec; do
            i=$((i + 1))
            ( tar -C / -cf - "usr/$d" 2>/dev/null | tee >(sha256sum | cut -d' ' -f1 > "$LAYERS/$i.diff") \
                | gzip -6 > "$LAYERS/$i.tar.gz" ) &
        done
        wait
        # The digests come from process substitutions that may end just after.
        for i in 1 2 3 4 5; do
            for _ in $(seq 600); do [ -s "$LAYERS/$i.diff" ] && break; sleep 0.1; done
            [ -s "$LAYERS/$i.diff" ] || { echo "no digest for layer $i" >&2; exit 1; }
        done
        touch "$LAYERS/done"
    fi
    local args=() i
    for i in 1 2 3 4 5; do args+=("$LAYERS/$i.tar.gz:$(cat "$LAYERS/$i.diff")"); done
    python3 "$ROOT/bench/pull_image.py" "$PLAIN" "$REF" "${args[@]}" >/dev/null
    BLOBS=$(du -cb "$LAYERS"/*.tar.gz | tail -1 | cut -f1)
    echo "image $PLAIN/$REF: 5 gzip layers, $((BLOBS / 1048576)) MiB compressed" >&2
}

# pull_disk_setup [size]: inside the private mount namespace: a tmpfs on
# /tmp, an ext4 loop device of that size (default 8G; $WORK/disk.img, sparse)
# mounted on /tmp/disk (D), and a trap that stops what the benchmark started
# (KPID, and CPID and PXPID, lists of pids) and removes the disk.
KPID=""; CPID=""; PXPID=""
pull_disk_setup() {
    mount --make-rprivate /
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    IMG="$WORK/disk.img"
    rm -f "$IMG"
    truncate -s "${1:-8G}" "$IMG"
    LOOP=$(losetup --find --show "$IMG")
    trap pull_cleanup EXIT
    mkfs.ext4 -q "$LOOP"
    mkdir -p /tmp/disk
    mount "$LOOP" /tmp/disk
    D=/tmp/disk
}
pull_cleanup() {
    local p
    # shellcheck disable=SC2086  # PXPID is a list
    for p in $KPID $CPID $PXPID; do
        kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true
    done
    umount -R /tmp/disk 2>/dev/null || true
    losetup -d "$LOOP" 2>/dev/null || true
    rm -f "$IMG"
    # The service's log (at PULL_LOG_LEVEL, info by default) outlives the
    # private /tmp where asked (PULL_KEEP_LOG).
    if [ -n "${PULL_KEEP_LOG:-}" ] && [ -f /tmp/korvane.log ]; then cp /tmp/korvane.log "$PULL_KEEP_LOG"; fi
}

korvane_start() {
    "$BIN" -livedebug -loglevel "${PULL_LOG_LEVEL:-info}" 2>/tmp/korvane.log &
    KPID=$!
    for _ in $(seq 500); do
        [ -S /tmp/korvane.sock ] && curl -s --unix-socket /tmp/korvane.sock -o /dev/null http://x/ && break
        sleep 0.01
    done
}

now() { date +%s%N; }
ms() { echo $(( ($2 - $1) / 1000000 )); }

# Sets KMS: the milliseconds of the two requests (curl's own timing), without
# the step between them that builds the pull request from the resolve answer.
# KORVANE_ACCESS, when set, is the JSON object of the requests' transport
# fields (default {"PlainHTTP":true}); KP names the request and answer files
# (default /tmp/kp; one per pull that runs at the same time as others).
# Fails (status 1, after a message) when a request fails.
korvane_pull() {  # host target [pull host]
    local out pullhost=${3:-$1} kp=${KP:-/tmp/kp}
    python3 -c 'import json,os,sys; a=json.loads(os.environ.get("KORVANE_ACCESS") or "{\"PlainHTTP\":true}"); a["Image"]=sys.argv[1]; json.dump(a, open(sys.argv[2],"w"))' "$1/$REF" "$kp.resolve-req.json"
    out=$(curl -s -o "$kp.resolve.json" -w '%{http_code} %{time_total}' --unix-socket /tmp/korvane.sock \
        -X POST --data-binary "@$kp.resolve-req.json" http://localhost/image/resolve)
    [ "${out%% *}" = 200 ] || { echo "resolve failed: $out $(cat "$kp.resolve.json")" >&2; return 1; }
    KMS=$(awk -v t="${out#* }" 'BEGIN {printf "%d", t * 1000}')
    python3 -c 'import json,os,sys; r=json.load(open(sys.argv[3])); a=json.loads(os.environ.get("KORVANE_ACCESS") or "{\"PlainHTTP\":true}"); a.update({"Image":sys.argv[1],"TargetPath":sys.argv[2],"Layers":r["Layers"]}); json.dump(a, open(sys.argv[4],"w"))' "$pullhost/$REF" "$2" "$kp.resolve.json" "$kp.pull.json"
    out=$(curl -s -o "$kp.pull.out" -w '%{http_code} %{time_total}' --unix-socket /tmp/korvane.sock \
        -X POST --data-binary "@$kp.pull.json" http://localhost/image/pulllayers)
    [ "${out%% *}" = 200 ] || { echo "pull failed: $out $(cat "$kp.pull.out")" >&2; return 1; }
    KMS=$((KMS + $(awk -v t="${out#* }" 'BEGIN {printf "%d", t * 1000}')))
}

hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$KPID/status"; }
# CPU seconds the service has used so far, and the machine's idle and total
# jiffies (to tell how busy the cores were in between).
korvane_cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$KPID/stat"; }
machine_jiffies() { awk '$1 == "cpu" {print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$KPID/status"; }

# Debian's containerd with its own root, state and socket under $1 (several
# may run at once, each under its own root; CPID lists them).
ctr_start() {  # root
    mkdir -p "$1/root" "$1/state"
    cat > "$1/config.toml" <<CFG
version = 2
root = "$1/root"
state = "$1/state"
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.zfs", "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.aufs"]
[grpc]
  address = "$1/containerd.sock"
[ttrpc]
  address = "$1/containerd.sock.ttrpc"
CFG
    containerd --config "$1/config.toml" >"$1/containerd.log" 2>&1 &
    CPID="$CPID $!"
    for _ in $(seq 1000); do
        ctr -a "$1/containerd.sock" version >/dev/null 2>&1 && return 0
        sleep 0.02
    done
    echo "containerd did not start; see $1/containerd.log" >&2
    exit 1
}
ctr_stop() {  # every containerd started
    local p
    for p in $CPID; do kill "$p" 2>/dev/null; done
    for p in $CPID; do wait "$p" 2>/dev/null || true; done
    CPID=""
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
cpu_line() {
    local cpu shani
    cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
    shani=$(grep -qw sha_ni /proc/cpuinfo && echo "SHA-NI" || echo "no SHA-NI")
    echo "$cpu ($shani), $(nproc) cores"
}
