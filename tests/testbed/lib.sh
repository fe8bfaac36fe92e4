# Shared helpers of the test bed scripts. Sourced, not run.

TB_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

tb_log() { printf '[testbed %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
tb_die() { tb_log "ERROR: $*"; exit 1; }

# tb_statedir DIR: absolute path of the state directory (created).
tb_statedir() {
    [ -n "${1:-}" ] || tb_die "usage: $(basename "$0") <statedir>"
    mkdir -p "$1"
    (cd "$1" && pwd -P)
}

# tb_free_ports N: prints N distinct free TCP ports on 127.0.0.1, one a line.
# The sockets are held open until all are chosen so the ports differ; a port
# may still be taken by someone else before we bind it, callers retry then.
tb_free_ports() {
    python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print("\n".join(str(s.getsockname()[1]) for s in socks))
PY
}

# tb_pid_alive STATE NAME: the process of run/NAME.pid exists and is ours
# (its command line mentions the state directory).
tb_pid_alive() {
    local pidfile="$1/run/$2.pid" pid
    [ -s "$pidfile" ] || return 1
    pid=$(cat "$pidfile")
    [ -d "/proc/$pid" ] || return 1
    tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$1" || return 1
}

# tb_pid_running STATE NAME: the process of run/NAME.pid exists and is not a
# zombie (no command line check: right after the spawn it may still be exec'ing).
tb_pid_running() {
    local pidfile="$1/run/$2.pid" pid
    [ -s "$pidfile" ] || return 1
    pid=$(cat "$pidfile")
    [ -d "/proc/$pid" ] || return 1
    ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null
}

# tb_all_alive STATE: every recorded process is alive.
tb_all_alive() {
    local f n=0
    for f in "$1"/run/*.pid; do
        [ -e "$f" ] || return 1
        tb_pid_alive "$1" "$(basename "$f" .pid)" || return 1
        n=$((n + 1))
    done
    [ "$n" -gt 0 ]
}

# tb_spawn STATE NAME CMD...: starts CMD detached in its own session, output
# to logs/NAME.log, pid to run/NAME.pid.
tb_spawn() {
    local state="$1" name="$2"; shift 2
    mkdir -p "$state/run" "$state/logs"
    setsid "$@" >>"$state/logs/$name.log" 2>&1 </dev/null 3>&- 9>&- &
    echo $! > "$state/run/$name.pid"
}

# tb_kill STATE NAME: stops the process of run/NAME.pid (TERM, then KILL).
tb_kill() {
    local state="$1" name="$2" pid i
    local pidfile="$state/run/$name.pid"
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if tb_pid_alive "$state" "$name"; then
        kill -TERM "$pid" 2>/dev/null || true
        for i in $(seq 1 50); do
            [ -d "/proc/$pid" ] || break
            # a zombie child of ours counts as gone
            grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && break
            sleep 0.1
        done
        if [ -d "/proc/$pid" ] && tb_pid_alive "$state" "$name"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$pidfile"
}

# tb_wait_up STATE NAME URL [CURLARGS...]: waits up to 60 s (a loaded machine
# starts slowly) until URL answers with any HTTP status. Returns 1 if it never
# does or the process of NAME died.
tb_wait_up() {
    local state="$1" name="$2" url="$3"; shift 3
    local i code
    for i in $(seq 1 600); do
        tb_pid_running "$state" "$name" || return 1
        code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" "$url" 2>/dev/null || true)
        if [ -n "$code" ] && [ "$code" != 000 ]; then return 0; fi
        sleep 0.1
    done
    return 1
}
