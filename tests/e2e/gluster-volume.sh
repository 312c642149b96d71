#!/usr/bin/env bash
# A GlusterFS volume on this one host for Receptra's scale-out: a private glusterd bound to a
# loopback address drawn for each run (the gluster CLI refuses bricks named localhost or
# 127.0.0.1; two suites on one machine must not meet), a replica-2 volume of two bricks,
# mounted twice through FUSE; each mount stands for one Receptra host.
#   gluster-volume.sh up STATE_DIR     prints the two mount points on one line
#   gluster-volume.sh down STATE_DIR   stops what "up" started, unmounts, removes STATE_DIR
# Needs root, /dev/fuse and the Debian packages glusterfs-server and glusterfs-client; exits
# 77 saying which is missing. Every wait is bounded (KASTREL_GLUSTER_WAIT seconds, default 30),
# processes are stopped by their recorded pids and mounts removed lazily, so a failed run
# leaves no dead mount behind; "up" first clears what a failed run left in STATE_DIR. The logs of
# a failed "up" are kept in KASTREL_GLUSTER_LOG_DIR (when set) and their last lines printed.
set -euo pipefail
# The daemons started here outlive this script when a run fails; they must not keep open what
# the caller holds (a lock file, a test log), so every descriptor above 2 is closed first.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null || true
done
[ $# -eq 2 ] || { echo "usage: $0 up|down STATE_DIR" >&2; exit 2; }
cmd=$1
state=$(realpath -m "$2")
VOLUME=kastrel
WAIT=${KASTREL_GLUSTER_WAIT:-30}
# Drawn away from 127.0.0.x, where the tests' own servers listen. glusterd keeps its port,
# 24007, since the bricks it starts always ask that port for their volume file; an address of
# its own is what keeps two runs apart. The bricks' ports are drawn as a range too.
ADDR=127.$((100 + RANDOM % 100)).$((RANDOM % 256)).$((2 + RANDOM % 250))
PORT=24007
BASE_PORT=$((49152 + (RANDOM % 60) * 256))

gl() { timeout "$WAIT" gluster --mode=script --glusterd-sock="$state/run/glusterd.socket" "$@"; }

# Polls a command every 0.1 s until it succeeds or WAIT seconds pass.
wait_for() {
  local what=$1 i
  shift
  for ((i = 0; i < WAIT * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "gluster-volume: $what did not happen within ${WAIT}s" >&2
  return 1
}

# A process that has ended but not been reaped yet (its parent may be gone) counts as ended.
running() { [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ] && [ -e "/proc/$1" ]; }

# Stops the process of a pid file if it is still a gluster process (a pid can be reused).
stop_pid() {
  local file=$1 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && grep -qa gluster "/proc/$pid/cmdline" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < WAIT * 10; i++)); do
      running "$pid" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

down() {
  [ -d "$state" ] || return 0
  local m f
  for m in mnt1 mnt2; do
    # /proc/mounts, not a stat of the folder: a dead FUSE mount fails every stat.
    if grep -qs " $state/$m " /proc/mounts; then umount -l "$state/$m" || true; fi
  done
  # Clients first, then the self-heal daemon and the bricks, glusterd last.
  for f in "$state/run/mnt1.pid" "$state/run/mnt2.pid" "$state"/run/shd/*/*.pid \
           "$state"/run/vols/*/*.pid "$state/run/glusterd.pid"; do
    stop_pid "$f"
  done
  rm -rf "$state"
}

up() {
  [ "$(id -u)" -eq 0 ] || { echo "skipped: GlusterFS needs root"; exit 77; }
  if ! [ -c /dev/fuse ] || ! [ -r /dev/fuse ] || ! [ -w /dev/fuse ]; then
    echo "skipped: /dev/fuse is missing"
    exit 77
  fi
  if ! command -v glusterd >/dev/null || ! command -v glusterfs >/dev/null; then
    echo "skipped: glusterfs-server and glusterfs-client are not installed"
    exit 77
  fi
  down
  mkdir -p "$state"/{glusterd,bricks/b1,bricks/b2,mnt1,mnt2,run,log}
  cat >"$state/glusterd.vol" <<VOL
volume management
    type mgmt/glusterd
    option working-directory $state/glusterd
    option run-directory $state/run
    option glusterd-sockfile $state/run/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address $ADDR
    option base-port $BASE_PORT
    option max-port $((BASE_PORT + 255))
    option ping-timeout 0
    option event-threads 1
end-volume
VOL
  glusterd -N -f "$state/glusterd.vol" -l "$state/log/glusterd.log" </dev/null >/dev/null 2>&1 &
  echo $! >"$state/run/glusterd.pid"
  wait_for "glusterd answering" gl volume list
  gl volume create "$VOLUME" replica 2 "$ADDR:$state/bricks/b1" "$ADDR:$state/bricks/b2" force >/dev/null
  # Without this the two mounts disagree about fresh entries for about a second.
  gl volume set "$VOLUME" performance.stat-prefetch off >/dev/null
  gl volume start "$VOLUME" >/dev/null
  local m
  for m in mnt1 mnt2; do
    if ! timeout "$WAIT" glusterfs --volfile-server="$ADDR" --volfile-id="$VOLUME" \
      --entry-timeout=0 --attribute-timeout=0 --negative-timeout=0 \
      -p "$state/run/$m.pid" -l "$state/log/$m.log" "$state/$m" ||
      ! wait_for "the mount $m" mountpoint -q "$state/$m"; then
      # A container may offer /dev/fuse but forbid mounting: not a fault of the volume.
      if grep -qiE "operation not permitted|permission denied" "$state/log/$m.log" 2>/dev/null; then
        echo "skipped: FUSE mounts are not permitted here"
        down
        exit 77
      fi
      return 1
    fi
  done
  echo probe >"$state/mnt1/.probe"
  wait_for "a file written through one mount to show through the other" test -f "$state/mnt2/.probe"
  rm -f "$state/mnt1/.probe"
  echo "$state/mnt1 $state/mnt2"
}

# A failed "up" keeps its logs where the build keeps its results, and shows how they end.
keep_logs() {
  [ -d "$state/log" ] || return 0
  echo "gluster-volume: glusterd on $ADDR:$PORT (bricks from $BASE_PORT) failed; its logs:" >&2
  local f
  for f in "$state"/log/*.log; do
    [ -s "$f" ] || continue
    echo "--- $f (last lines)" >&2
    tail -n 20 "$f" >&2
  done
  if [ -n "${KASTREL_GLUSTER_LOG_DIR:-}" ]; then
    local keep
    keep="$KASTREL_GLUSTER_LOG_DIR/$(date +%Y%m%d-%H%M%S)-$$"
    mkdir -p "$keep" && cp -a "$state/log/." "$keep/" && echo "gluster-volume: logs kept in $keep" >&2
  fi
}

case "$cmd" in
  up) if ! up; then keep_logs; down; exit 1; fi ;;
  down) down ;;
  *) echo "usage: $0 up|down STATE_DIR" >&2; exit 2 ;;
esac
