#!/usr/bin/env bash
# Builds both packages from this build with scripts/package, extracts them with dpkg-deb -x
# into a throw-away folder and runs the extracted receptrad with this machine's libraries:
# it must start from the installed default ini and accept an upload, the extracted dispatrad
# must deliver a course to it, and the packaged player page must play a video it packaged.
#   package-install.sh SOURCE_DIR BUILD_DIR TEST_SEND_RECEPTRAD CMS_SIM
set -euo pipefail
src=$1 build=$2 sendTest=$3 cmsSim=$4
for tool in dpkg-deb dpkg-shlibdeps cpack python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kastrel-pkgtest.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$src/scripts/package" --from-build "$build" --out "$tmp/debs"
for name in kastrel-receptra kastrel-dispatra; do
  deb=$(ls "$tmp"/debs/${name}_*.deb) || fail "no $name package"
  dpkg-deb -x "$deb" "$tmp/root"
  depends=$(dpkg-deb -f "$deb" Depends)
  case "$depends" in *libc6*) ;; *) fail "$name declares no shared-library dependencies: $depends" ;; esac
done
# Outputs are read whole before grep looks at them: grep -q ending early would make the left
# side of a pipe die of SIGPIPE, and pipefail fail the check at random.
depends=$(dpkg-deb -f "$tmp"/debs/kastrel-receptra_*.deb Depends)
grep -q adduser <<<"$depends" || fail "receptra does not depend on adduser"
control=$(dpkg-deb --ctrl-tarfile "$tmp"/debs/kastrel-receptra_*.deb | tar -t)
grep -q postinst <<<"$control" || fail "no postinst"
# Nothing the programs rewrite is shipped as a file of the package, so no conffile either.
grep -q conffiles <<<"$control" && fail "conffiles shipped"

receptrad=$(find "$tmp/root" -path '*/bin/receptrad' -type f)
[ -x "$receptrad" ] || fail "no receptrad in the package"
prefix=$(dirname "$(dirname "$receptrad")")
for f in bin/dispatrad bin/dispatra bin/receptra bin/kastrel-media lib/kastrel/libframelift.so lib/kastrel/libtranscode.so \
         share/kastrel/Receptra.ini share/kastrel/Dispatra.ini share/kastrel/Concent/play.htm \
         lib/systemd/system/receptrad.service lib/systemd/user/dispatrad.service; do
  [ -e "$prefix/$f" ] || fail "package lacks $f"
done
# The private libraries stay out of the linker's folders.
for lib in libframelift.so libtranscode.so; do
  [ -e "$prefix/lib/$lib" ] && fail "$lib installed into lib/ instead of lib/kastrel/"
done
# Every menu entry, autostart entry and unit names a program the packages hold.
entries=$(find "$tmp/root" \( -name '*.desktop' -o -name '*.service' \) -type f)
[ -n "$entries" ] || fail "no desktop entries or units in the packages"
for entry in $entries; do
  grep -E '^(Exec|ExecStart)=' "$entry" | while IFS= read -r line; do
    program=${line#*=}
    program=${program%% *}
    [ -x "$tmp/root$program" ] || { echo "FAIL: $entry names $program, which no package holds"; exit 1; }
  done || exit 1
done
version=$("$receptrad" --version)
grep -q '^receptrad ' <<<"$version" || fail "extracted receptrad does not run"
# The extracted tool finds the extracted library through its RPATH, not the build's.
libs=$(ldd "$prefix/bin/framelift-grab")
grep -qF "$prefix/bin/../lib/kastrel/libframelift.so" <<<"$libs" ||
  fail "framelift-grab does not load the packaged libframelift: $(grep framelift <<<"$libs")"

# First start without --home: the account's folder, seeded from the installed default ini
# (given free ports here, so that the test does not take the real ones).
# Drawn below the kernel's ephemeral range, as the tests' own helper does, so that no outgoing
# connection of another test can take them meanwhile.
read -r up http < <(python3 -c 'import random, socket
ports = []
while len(ports) < 2:
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        if p not in ports: ports.append(p)
    except OSError:
        pass
    s.close()
print(*ports)')
sed -i "s/^Port=1010/Port=$up/; s/^Port=9700/Port=$http/" "$prefix/share/kastrel/Receptra.ini"
mkdir -p "$tmp/home" "$tmp/machine"
HOME="$tmp/home" XDG_DATA_HOME="" KASTREL_MACHINE_DIR="$tmp/machine" "$receptrad" --bind 127.0.0.1 \
  >"$tmp/out" 2>&1 &
pid=$!
ini="$tmp/home/.local/share/kastrel/Receptra.ini"
for _ in $(seq 400); do # 20 s: a loaded machine starts it slowly
  (exec 3<>"/dev/tcp/127.0.0.1/$up") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "receptrad ended: $(cat "$tmp/out")"
  sleep 0.05
done
(exec 3<>"/dev/tcp/127.0.0.1/$up") 2>/dev/null || fail "receptrad does not listen on $up: $(cat "$tmp/out")"
grep -q "^; Receptra, the upload server" "$ini" || fail "first start did not copy the installed ini"
kill -TERM "$pid"
wait "$pid" || fail "receptrad did not end cleanly on SIGTERM"
pid=""
# Both loaders find the private libraries where the package put them.
logs=$(cat "$tmp"/home/.local/share/kastrel/Log/*.log)
for line in "Framelift: run by $prefix/bin/kastrel-media" "TransCode library: $prefix/lib/kastrel/libtranscode.so"; do
  grep -qF "$line" <<<"$logs" || fail "receptrad did not log '$line': $logs"
done

# An upload to the extracted receptrad, by the sending engine's own test.
KASTREL_RECEPTRAD="$receptrad" KASTREL_MACHINE_DIR="$tmp/machine" "$sendTest" \
  --gtest_filter='SendToReceptrad.FolderJobArrivesByteIdenticalAndARerunSendsNothing' >"$tmp/send" 2>&1 ||
  { cat "$tmp/send"; fail "upload to the extracted receptrad"; }
grep -q '\[  PASSED  \] 1 test' "$tmp/send" || { cat "$tmp/send"; fail "the upload test did not run"; }
# The extracted programs against each other, with cms-sim as the CMS.
"$(dirname "$0")/extracted-pair.sh" "$prefix" "$tmp" "$cmsSim" || fail "the extracted dispatrad and receptrad"
# The packaged player page plays a video the extracted receptrad packaged.
"$(dirname "$0")/player-page.sh" "$prefix" "$tmp" || fail "the packaged player page"
echo "ok: packages build and extract; the extracted programs deliver a course and play a packaged video"
