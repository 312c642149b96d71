#!/usr/bin/env bash
# The packaged player page as a browser meets it: the extracted receptrad packages a video
# (the installed "Concent" template, the packaged Framelift), its publisher serves the course
# folder, and headless Chromium opens play.htm there: the video must reach readyState >= 2,
# seek to 20 s and show the title from Index.xml.
#   player-page.sh PREFIX WORK     PREFIX: the extracted install (its bin/receptrad); WORK: a
#                                  fresh folder of the caller's, removed by the caller
set -euo pipefail
prefix=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
if ! command -v chromium >/dev/null; then
  "$here/../../scripts/bootstrap" --browser >"$work/bootstrap.log" 2>&1 || { cat "$work/bootstrap.log"; fail "Chromium cannot be installed"; }
fi
pids=()
browser=""
stop_all() {
  # Chromium runs in a process group of its own: all of it ends, and has ended, before the
  # caller removes its profile folder.
  if [ -n "$browser" ]; then
    kill -TERM -- "-$browser" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 -- "-$browser" 2>/dev/null || break; sleep 0.05; done
    kill -KILL -- "-$browser" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
free_port() {
  python3 -c 'import random, socket
while True:
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); s.close(); print(p); break
    except OSError:
        s.close()'
}
up=$(free_port) http=$(free_port) pub=$(free_port) web=$(free_port) seen=$(free_port)
home=$work/player-home
course=$home/Storage/D/Courses/R1/CW1
mkdir -p "$course" "$work/web" "$work/machine"
cat >"$home/Receptra.ini" <<INI
[Upload]
Port=$up
[HttpServer]
Port=$http
[Publish]
Port=$pub
Folders=Courseware=D:\\Courses
INI
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=25:size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:duration=25 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest \
  -movflags +faststart "$course/lecture.mp4"
printf '<MSG><FilePath>D:\\Courses\\R1\\CW1\\lecture.mp4</FilePath><Title>Waves, part 1</Title><Author>Dr. Lin</Author></MSG>' \
  >"$work/web/desc.xml"
(cd "$work/web" && exec python3 -m http.server "$web" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
KASTREL_MACHINE_DIR="$work/machine" "$prefix/bin/receptrad" --home "$home" --bind 127.0.0.1 >"$work/player-receptrad.out" 2>&1 &
pids+=($!)
for _ in $(seq 400); do
  (exec 3<>"/dev/tcp/127.0.0.1/$pub") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$web") 2>/dev/null && break
  sleep 0.05
done
duration=$(curl -sS --max-time 60 "http://127.0.0.1:$http/DisposeMp4?FilePath=http://127.0.0.1:$web/desc.xml")
[ "$duration" -gt 20000 ] 2>/dev/null || fail "/DisposeMp4 answered '$duration': $(cat "$work/player-receptrad.out")"
for f in play.htm Video1.mp4 000.jpg Index.xml; do [ -s "$course/$f" ] || fail "the packaged folder lacks $f"; done
# A page of the test beside it opens the player in a frame of the same origin and reports what
# the video did to a listener of its own.
cat >"$course/check.htm" <<'HTM'
<!DOCTYPE html><html><body><iframe id="f" src="play.htm"></iframe><script>
var seen = location.hash.slice(1);
function report(t) { new Image().src = "http://127.0.0.1:" + seen + "/r?" + encodeURIComponent(t); }
var f = document.getElementById("f");
f.onload = function () {
  var doc = f.contentDocument, v = doc.getElementById("Video1"), t0 = Date.now();
  (function poll() {
    if (v.readyState >= 2 && doc.title !== "Lecture") {
      var ready = v.readyState;
      v.addEventListener("seeked", function () {
        report("ready " + ready + " seeked " + Math.round(v.currentTime) + " title " + doc.title);
      }, { once: true });
      v.currentTime = 20;
      return;
    }
    if (Date.now() - t0 > 20000) return report("stuck: readyState " + v.readyState + ", title " + doc.title);
    setTimeout(poll, 50);
  })();
};
</script></body></html>
HTM
cat >"$work/seen.py" <<'PY'
import http.server, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(urllib.parse.unquote(self.path.partition("?")[2]), flush=True)
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
python3 "$work/seen.py" "$seen" >"$work/seen.txt" &
pids+=($!)
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/chromium")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox) # Chromium will not start as root without it
setsid chromium "${flags[@]}" "http://127.0.0.1:$pub/Courseware/R1/CW1/check.htm#$seen" >"$work/chromium.log" 2>&1 &
browser=$!
for _ in $(seq 600); do [ -s "$work/seen.txt" ] && break; sleep 0.1; done
result=$(cat "$work/seen.txt")
[ "$result" = "ready 4 seeked 20 title Waves, part 1" ] || [ "$result" = "ready 2 seeked 20 title Waves, part 1" ] ||
  [ "$result" = "ready 3 seeked 20 title Waves, part 1" ] ||
  fail "play.htm in Chromium: '${result:-no report within 60 s}' $(tail -5 "$work/chromium.log")"
echo "ok: play.htm plays the packaged video in Chromium: $result"
