#!/usr/bin/env bash
# The extracted dispatrad sends a course to the extracted receptrad, both started as an
# operator would (first start in an empty account, the installed ini files with their ports
# and the CMS changed), with cms-sim as the CMS: the course must arrive byte for byte and be
# registered.
#   extracted-pair.sh PREFIX WORK CMS_SIM   PREFIX: the extracted install; WORK: a fresh folder
#                                           of the caller's, removed by the caller
set -euo pipefail
prefix=$1 work=$2 cmsSim=$3
fail() {
  echo "FAIL: $*"
  for f in "$work"/pair-*.out "$work"/pair-*/.local/share/kastrel/Log/*.log; do
    [ -s "$f" ] && { echo "--- $f (last lines)"; tail -n 20 "$f"; }
  done
  exit 1
}
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
# Several ports at once, none the same, each bindable for TCP and UDP, below the ephemeral range.
read -r up rhttp dhttp dudp < <(python3 -c 'import random, socket
ports = []
while len(ports) < 4:
    p = random.randint(20000, 32000)
    t, u = socket.socket(), socket.socket(type=socket.SOCK_DGRAM)
    try:
        t.bind(("127.0.0.1", p)); u.bind(("0.0.0.0", p))
        if p not in ports: ports.append(p)
    except OSError:
        pass
    t.close(); u.close()
print(*ports)')
# Waits at most $1 tenths of a second for a command to succeed.
wait_for() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
# Sets KEY=VALUE in SECTION of an ini, changing the line that is there or adding one.
ini_set() {
  python3 - "$@" <<'PY'
import sys
path, section, key, value = sys.argv[1:]
lines, current, done = open(path, encoding="utf-8").read().splitlines(), None, False
out = []
for line in lines:
    if line.startswith("["):
        if current == section and not done:
            out.append(f"{key}={value}"); done = True
        current = line.strip()[1:-1]
    elif current == section and line.split("=", 1)[0].strip() == key:
        if not done: out.append(f"{key}={value}")
        done = True
        continue
    out.append(line)
if not done:
    if current != section: out.append(f"[{section}]")
    out.append(f"{key}={value}")
open(path, "w", encoding="utf-8").write("\n".join(out) + "\n")
PY
}

# The storage server: the account's first start copies this ini, as it would the installed one.
rhome=$work/pair-receptra
mkdir -p "$rhome/.local/share/kastrel" "$work/pair-machine-r" "$work/pair-machine-d"
rini=$rhome/.local/share/kastrel/Receptra.ini
cp "$prefix/share/kastrel/Receptra.ini" "$rini"
ini_set "$rini" Upload Port "$up"
ini_set "$rini" HttpServer Port "$rhttp"
# 127.0.0.2, not 127.0.0.1: Dispatra then sends over the network instead of copying locally.
HOME=$rhome XDG_DATA_HOME="" KASTREL_MACHINE_DIR="$work/pair-machine-r" \
  "$prefix/bin/receptrad" --bind 127.0.0.2 >"$work/pair-receptrad.out" 2>&1 &
pids+=($!)
wait_for 200 listening 127.0.0.2 "$up" || fail "receptrad does not listen on 127.0.0.2:$up"

"$cmsSim" --host 127.0.0.1 --port 0 --virpath 'D:\Courses' --virname Courseware --serverip 127.0.0.2 \
  --record "$work/pair-cms.jsonl" >"$work/pair-cms.out" 2>&1 &
pids+=($!)
wait_for 200 test -s "$work/pair-cms.out" || fail "cms-sim printed no port"
cms=$(head -n 1 "$work/pair-cms.out")

# The recording PC: its ini with the lines the guide has an operator change.
dhome=$work/pair-dispatra
mkdir -p "$dhome/.local/share/kastrel"
dini=$dhome/.local/share/kastrel/Dispatra.ini
cp "$prefix/share/kastrel/Dispatra.ini" "$dini"
ini_set "$dini" Upload WebIP 127.0.0.1
ini_set "$dini" Upload WebPort "$cms"
ini_set "$dini" Upload Port "$up"
ini_set "$dini" Upload UDPPort "$dudp"
ini_set "$dini" HttpServer Port "$dhttp"
# Where a delivery check asks: this test's receptrad, not whatever holds the default port.
ini_set "$dini" Upload ServerHttpPort "$rhttp"
ini_set "$dini" Security TrustedHosts "127.0.0.1, 127.0.0.2"
HOME=$dhome XDG_DATA_HOME="" XDG_CONFIG_HOME="" KASTREL_MACHINE_DIR="$work/pair-machine-d" \
  "$prefix/bin/dispatrad" -OSBOOT >"$work/pair-dispatrad.out" 2>&1 &
pids+=($!)
state() { curl -s --max-time 2 "http://127.0.0.1:$dhttp/CheckProcessing?Processing=$1"; }
wait_for 200 state - >/dev/null || fail "dispatrad does not answer on $dhttp"

course=$work/pair-course/Lecture1
mkdir -p "$course/images"
head -c 3000000 /dev/urandom >"$course/lecture.bin"
printf 'Slide 1\n' >"$course/images/page1.txt"
printf '<Info><Title>Lecture 1</Title></Info>\n' >"$course/Project.ms"
code=$(curl -sS -G --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$dhttp/AddCourse" \
  --data-urlencode RoomName=Room1 --data-urlencode IP=127.0.0.1 --data-urlencode "Port=$cms" \
  --data-urlencode "Path=$course" --data-urlencode "ArrangeDate=$(date +%F)" \
  --data-urlencode StartTime=08:00:00 --data-urlencode StopTime=09:30:00 --data-urlencode RoomID=101 \
  --data-urlencode IsDelete=0 --data-urlencode ScheduleID=7 --data-urlencode ProcessingID=pair-1 \
  --data-urlencode CourseName=Physics)
[ "$code" = 200 ] || fail "/AddCourse answered $code"
result=""
registered() {
  result=$(state pair-1 || true)
  [ "$result" = OK ] || [ "$result" = Fail ]
}
wait_for 900 registered || fail "the course was not done within 90 s (state '$result')"
[ "$result" = OK ] || fail "dispatrad reports the task as '$result'"
records=$(cat "$work/pair-cms.jsonl")
grep -qi '"path":"/UploadResource/WriteDatabase' <<<"$records" || fail "the CMS got no registration: $records"

store=$rhome/.local/share/kastrel/Storage/D/Courses
arrived=$(find "$store" -name lecture.bin -type f)
[ "$(wc -l <<<"$arrived")" = 1 ] && [ -n "$arrived" ] || fail "lecture.bin is not once in $store: '$arrived'"
folder=$(dirname "$arrived")
while IFS= read -r -d '' f; do
  rel=${f#"$course"/}
  cmp -s "$f" "$folder/$rel" || fail "$rel did not arrive byte for byte in $folder"
done < <(find "$course" -type f -print0)
grep -qF "/101/$(basename "$folder")" <<<"$records" ||
  fail "the registration does not name the stored folder $(basename "$folder"): $records"
echo "ok: the extracted dispatrad delivered the course to the extracted receptrad, registered as $(basename "$folder")"
