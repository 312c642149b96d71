#!/usr/bin/env bash
# Both tray programs on a real X server with a real XEmbed tray (trayer), as at a login where
# they start before the panel: their icons dock once the tray appears, and again after the
# panel is killed and started anew. Then SIGTERM (logout) ends them as "Exit" does; receptra's
# with a transcode running: the partial output removed, the ini written, "Exit" logged.
#   tray-programs-under-x.sh RECEPTRA DISPATRA
set -euo pipefail
receptra=$1 dispatra=$2
for tool in Xvfb trayer xwininfo ffmpeg curl python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kastrel-receptra-x.XXXXXX")
pids=()
rpid="" dpid="" tray=""
cleanup() {
  [ -n "$rpid" ] && kill -KILL "$rpid" 2>/dev/null
  [ -n "$dpid" ] && kill -KILL "$dpid" 2>/dev/null
  [ -n "$tray" ] && kill -TERM "$tray" 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/home/Log/*.log "$work"/dhome/Log/*.log "$work"/*.out; do [ -s "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }; done
  exit 1
}
# Waits at most $1 tenths of a second for a command to succeed.
wait_for() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
pids+=($!)
wait_for 100 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")

read -r up http page dhttp dudp < <(python3 -c 'import random, socket
ports = []
while len(ports) < 5:
    p = random.randint(20000, 32000)
    s, u = socket.socket(), socket.socket(type=socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", p)); u.bind(("0.0.0.0", p))
        if p not in ports: ports.append(p)
    except OSError:
        pass
    s.close(); u.close()
print(*ports)')
home=$work/home
in=$home/Storage/D/In
mkdir -p "$in" "$work/page" "$work/machine"
printf '[Upload]\nPort=%s\n[HttpServer]\nPort=%s\n[TransCode]\nPreset=veryslow\n' "$up" "$http" >"$home/Receptra.ini"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=20:size=640x360:rate=25 \
  -f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$in/lecture.mp4"
printf '<Items><Item FilePath="D:\\In\\lecture.mp4" ToFilePath="D:\\In\\out.mp4"/></Items>' >"$work/page/job"
(cd "$work/page" && exec python3 -m http.server "$page" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)

log() { cat "$home"/Log/*.log 2>/dev/null; }
logged() { grep -qF "$1" <<<"$(log)"; }
dlog() { cat "$work"/dhome/Log/*.log 2>/dev/null; }
dlogged() { grep -qF "$1" <<<"$(dlog)"; }
# The tray's panel window, and whether a window of both programs sits inside it.
panel() { xwininfo -root -tree | awk '/\("panel" "trayer"\)/ { print $1; exit }'; }
docked() {
  local p inside
  p=$(panel)
  [ -n "$p" ] || return 1
  inside=$(xwininfo -tree -id "$p")
  grep -q '("receptra" ' <<<"$inside" && grep -q '("dispatra" ' <<<"$inside"
}

KASTREL_MACHINE_DIR=$work/machine QT_QPA_PLATFORM=xcb "$receptra" --home "$home" >"$work/receptra.out" 2>&1 &
rpid=$!
wait_for 200 logged "No system tray yet: the icon appears when one does" || fail "receptra did not start without a tray"
wait_for 200 logged "HTTP command service on port $http" || fail "receptra's HTTP port did not open"
# Dispatra with nothing to upload (timing on, equal times) and its link handler kept here.
mkdir -p "$work/dhome" "$work/dmachine"
printf '[HttpServer]\nPort=%s\n[Upload]\nUDPPort=%s\n[Timing]\nTimingActive=1\nTimingStartTime=10:00:00\nTimingStopTime=10:00:00\n' \
  "$dhttp" "$dudp" >"$work/dhome/Dispatra.ini"
XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config KASTREL_MACHINE_DIR=$work/dmachine QT_QPA_PLATFORM=xcb \
  "$dispatra" --home "$work/dhome" -OSBOOT >"$work/dispatra.out" 2>&1 &
dpid=$!
wait_for 200 dlogged "Create Ico Fail!" || fail "dispatra did not start without a tray"

trayer --edge bottom --widthtype pixel --width 200 >"$work/trayer.out" 2>&1 &
tray=$!
wait_for 100 logged "System tray found: icon shown" || fail "receptra's icon was not made when the tray appeared"
wait_for 100 dlogged "System tray found: icon shown" || fail "dispatra's icon was not made when the tray appeared"
wait_for 100 docked || fail "the icons did not dock in the tray"
# The panel goes away and comes back: the icon docks in the new one.
kill -TERM "$tray"
wait "$tray" 2>/dev/null || true
tray=""
wait_for 100 test -z "$(panel)" || fail "the panel did not go away"
trayer --edge bottom --widthtype pixel --width 200 >"$work/trayer2.out" 2>&1 &
tray=$!
wait_for 100 docked || fail "the icons did not come back after the panel restarted"

kill -TERM "$dpid"
code=0
for _ in $(seq 200); do kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$dpid" 2>/dev/null && fail "dispatra still runs 20 s after SIGTERM"
wait "$dpid" || code=$?
dpid=""
[ "$code" = 0 ] || fail "dispatra ended with $code"
dlogged "Application Exit" || fail "dispatra logged no exit"

answer=$(curl -sS --max-time 10 "http://127.0.0.1:$http/ConvetMp4?URLPath=$page/job&OnlyID=Long")
[ "$answer" = 0 ] || fail "/ConvetMp4 answered '$answer'"
wait_for 200 test -e "$in/out.mp4.part" || fail "the transcode did not start writing"
kill -TERM "$rpid"
code=0
for _ in $(seq 200); do kill -0 "$rpid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$rpid" 2>/dev/null && fail "receptra still runs 20 s after SIGTERM"
wait "$rpid" || code=$?
rpid=""
[ "$code" = 0 ] || fail "receptra ended with $code"
[ ! -e "$in/out.mp4.part" ] || fail "the partial output out.mp4.part was left"
[ ! -e "$in/out.mp4" ] || fail "a cut transcode left out.mp4"
logged "Stop signal: exiting as Exit does" || fail "no stop-signal line"
grep -q $' Exit\r$' <<<"$(log)" || fail "no Exit line"
# Written back at exit: every key, the ones the file lacked too.
grep -q '^StallTimeout=120' "$home/Receptra.ini" || fail "the ini was not written at exit: $(cat "$home/Receptra.ini")"
echo "ok: both icons dock and come back after a panel restart; SIGTERM ends both, a running transcode cleanly"
