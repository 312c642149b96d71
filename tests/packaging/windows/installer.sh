#!/usr/bin/env bash
# The Windows installer, silently under Wine: what it installs (files, Start-menu entries, the
# Run key, the htapp keys, the uninstall entry), the program's first start from the install,
# an upgrade that turns the autostart off, and an uninstall that leaves only the account's
# tasks and logs.
#   installer.sh SOURCE_DIR BUILD_DIR     (BUILD_DIR: the Windows build, with bin/dispatrad.exe)
# With the tray program built (bin/dispatra.exe) it is the program the menu, the Run key and
# the htapp keys start (its first start needs the suite's display).
set -euo pipefail
SRC=$(realpath "$1")
BUILD=$(realpath "$2")
# Not the suite's prefix, where other tests start dispatrad.exe and write the same keys of
# the current user meanwhile: the one the cross-system test uses (build-win/e2e/wine, made
# once), which ctest gives to one of the two at a time.
export WINEPREFIX=$BUILD/e2e/wine WINEDEBUG=-all
# Wine's menu builder would copy the Start-menu entries and the htapp handler into this
# machine's own desktop menus and mime settings.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# The prefix's server and system processes up first: a cold first install waits about 10 s.
"$SRC/scripts/wine-prefix" "$BUILD/e2e" >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/kastrel-installer.XXXXXX")
PROGRAM_PID=
cleanup() {
  [ -z "$PROGRAM_PID" ] || kill -KILL "$PROGRAM_PID" 2>/dev/null || true
  # A failed run leaves the prefix as it found it.
  if [ -n "${INSTALL:-}" ] && [ -e "$INSTALL/Uninstall.exe" ]; then
    wine "$INSTALL_WIN\\Uninstall.exe" /S >/dev/null 2>&1 || true
    wait_for test ! -e "$INSTALL" || true
  fi
  rm -rf "$W"
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "installer test: FAILED: $*" >&2
  exit 1
}
# Bounded wait for a condition (the uninstaller runs on from a copy of itself and returns at once).
wait_for() {
  local i
  for i in $(seq 1 300); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

"$SRC/scripts/package" --windows --from-build "$BUILD" --out "$W" >/dev/null
SETUP=$(ls "$W"/Kastrel-Dispatra-Setup-*.exe)
[[ $(basename "$SETUP") =~ ^Kastrel-Dispatra-Setup-[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\.exe$ ]] || fail "setup named $SETUP"

C=$(winepath -u 'C:\' | sed 's:/*$::')
INSTALL_WIN='C:\Program Files\Kastrel Dispatra'
INSTALL=$C/"Program Files/Kastrel Dispatra"
MENU=$C/"ProgramData/Microsoft/Windows/Start Menu/Programs/Kastrel Dispatra"
ACCOUNT=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')")/Kastrel
PROGRAM=dispatrad.exe
[ ! -f "$BUILD/bin/dispatra.exe" ] || PROGRAM=dispatra.exe
EXE_WIN="$INSTALL_WIN\\bin\\$PROGRAM"
RUN_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
[ ! -e "$INSTALL" ] || fail "$INSTALL exists before the install"

# A key as text: reg export writes UTF-16, so the Chinese name of the protocol survives.
key_text() {
  rm -f "$W/key.reg"
  wine reg export "$1" "$W/key.reg" /y >/dev/null 2>&1 || return 1
  iconv -f UTF-16 -t UTF-8 "$W/key.reg" | tr -d '\r' | sed 1d
}
value_of() { # key value: the data of a REG_SZ value, or nothing
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_SZ *//p"
}
has_key() { wine reg query "$1" >/dev/null 2>&1; }

echo "== install"
wine "$SETUP" /S || fail "the installer ended with $?"
for f in bin/dispatrad.exe "bin/$PROGRAM" share/kastrel/Dispatra.ini Uninstall.exe; do
  [ -f "$INSTALL/$f" ] || fail "no $f in $INSTALL"
done
for f in dispatrad.exe "$PROGRAM"; do
  [ "$(head -c 2 "$INSTALL/bin/$f")" = MZ ] || fail "the installed $f is no program"
done
cmp -s "$SRC/packaging/Dispatra.ini" "$INSTALL/share/kastrel/Dispatra.ini" || fail "the default ini differs"
for f in "Kastrel Dispatra.lnk" "Uninstall Kastrel Dispatra.lnk"; do
  [ -f "$MENU/$f" ] || fail "no Start-menu entry $f"
done
[ "$(value_of "$RUN_KEY" "Kastrel Dispatra")" = "\"$EXE_WIN\" -OSBOOT" ] ||
  fail "Run value: '$(value_of "$RUN_KEY" "Kastrel Dispatra")'"
expected_protocol() { # hive: the htapp keys as the program's own start writes them
  cat <<EOF

[$1\\Software\\Classes\\htapp]
@="Kastrel Upload 自定义协议"
"URL protocol"="${EXE_WIN//\\/\\\\}"

[$1\\Software\\Classes\\htapp\\DefaultIcon]
@="${EXE_WIN//\\/\\\\},0"

[$1\\Software\\Classes\\htapp\\shell]

[$1\\Software\\Classes\\htapp\\shell\\open]

[$1\\Software\\Classes\\htapp\\shell\\open\\command]
@="\\"${EXE_WIN//\\/\\\\}\\" \\"%1\\""

EOF
}
diff <(expected_protocol HKEY_LOCAL_MACHINE) <(key_text 'HKLM\Software\Classes\htapp') >&2 ||
  fail "the htapp keys under HKLM"
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kastrel Dispatra'
[ "$(value_of "$UNINSTALL_KEY" UninstallString)" = "\"$INSTALL_WIN\\Uninstall.exe\"" ] || fail "no uninstall entry"

echo "== first start of the installed program"
# Before the first start the account has its tasks and logs of an earlier install, no ini.
rm -f "$ACCOUNT/Dispatra.ini"
mkdir -p "$ACCOUNT/Log"
printf '<CourseInfo/>\n' >"$ACCOUNT/CourseInfo.xml"
# Yesterday's: the program itself removes logs older than its LogKeepDays.
EARLIER_LOG="$ACCOUNT/Log/Dispatra_$(date -d yesterday +%F).log"
printf 'earlier\n' >"$EARLIER_LOG"
# It writes its first ini before it opens any port, and is stopped once it has.
wine "$EXE_WIN" -OSBOOT >"$W/first.out" 2>&1 &
PROGRAM_PID=$!
wait_for test -s "$ACCOUNT/Dispatra.ini" || fail "the first start wrote no $ACCOUNT/Dispatra.ini: $(cat "$W/first.out")"
wait_for has_key 'HKCU\Software\Classes\htapp' || fail "the program registered no htapp key under HKCU"
kill -TERM "$PROGRAM_PID" 2>/dev/null || true
wait_for eval '! kill -0 "$PROGRAM_PID" 2>/dev/null' || kill -KILL "$PROGRAM_PID" 2>/dev/null || true
wait "$PROGRAM_PID" 2>/dev/null || true
PROGRAM_PID=
grep -q '^; Dispatra, the upload client' "$ACCOUNT/Dispatra.ini" || fail "the first ini is not the installed default"
diff <(expected_protocol HKEY_CURRENT_USER) <(key_text 'HKCU\Software\Classes\htapp') >&2 ||
  fail "the program's htapp keys differ from the installer's"
[ "$(value_of 'HKCU\SOFTWARE\Kastrel Dispatra' ExePath)" = "$EXE_WIN" ] || fail "no version hand-over record"
# An unfinished task's resume records.
wine reg add 'HKCU\SOFTWARE\Kastrel Dispatra\CW-UNFINISHED\lecture.mp4' /v FileSize /d 1048576 /f >/dev/null

echo "== upgrade with /SELFSTART=0"
wine "$SETUP" /S /SELFSTART=0 || fail "the second install ended with $?"
[ -z "$(value_of "$RUN_KEY" "Kastrel Dispatra")" ] || fail "the Run value stayed with /SELFSTART=0"
grep -q '^SelfStart=0' "$INSTALL/share/kastrel/Dispatra.ini" || fail "the default ini does not say SelfStart=0"
echo "== install and uninstall refused while the program runs"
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
HTTP_PORT=$(free_port)
sed -i "s/^UDPPort=.*/UDPPort=$(free_port)/" "$ACCOUNT/Dispatra.ini"
sed -i "/^\[HttpServer\]/,/^\[/ s/^Port=.*/Port=$HTTP_PORT/" "$ACCOUNT/Dispatra.ini"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null; }
# Every file of the install and the account's ini, with its status-change time: a file
# written again with the same bytes differs too.
snapshot() {
  (cd "$INSTALL" && find . -printf '%p %s %C@\n' | sort && find . -type f -exec md5sum {} + | sort)
  stat -c '%n %s %Z' "$ACCOUNT/Dispatra.ini"
}
# The installed program's own name for its instance, not the suite's machine dir.
env -u KASTREL_MACHINE_DIR wine "$INSTALL_WIN\\bin\\dispatrad.exe" >"$W/running.out" 2>&1 &
PROGRAM_PID=$!
wait_for listening || fail "the installed dispatrad.exe opened no port $HTTP_PORT: $(cat "$W/running.out")"
snapshot >"$W/before"
rc=0
wine "$SETUP" /S || rc=$?
[ "$rc" -ne 0 ] || fail "the install over the running program ended with 0"
diff "$W/before" <(snapshot) >&2 || fail "the refused install changed files"
rc=0
# In place, so that its exit code is the uninstaller's own: _?= last and unquoted, which only
# a command line written out whole gives (wine quotes an argument with blanks).
printf '@"%s\\Uninstall.exe" /S _?=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$INSTALL_WIN" "$INSTALL_WIN" >"$W/uninstall.bat"
wine cmd /c "$(winepath -w "$W/uninstall.bat")" || rc=$?
[ "$rc" -ne 0 ] || fail "the uninstall of the running program ended with 0"
diff "$W/before" <(snapshot) >&2 || fail "the refused uninstall changed files"
kill -0 "$PROGRAM_PID" 2>/dev/null || fail "the program ended during the refused runs"
kill -TERM "$PROGRAM_PID" 2>/dev/null || true
wait_for eval '! kill -0 "$PROGRAM_PID" 2>/dev/null' || kill -KILL "$PROGRAM_PID" 2>/dev/null || true
wait "$PROGRAM_PID" 2>/dev/null || true
PROGRAM_PID=
# Once it has ended, the same install succeeds (below) and so does the uninstall (at the end).
wine "$SETUP" /S || fail "the install after the program ended with $?"

echo "== upgrade keeping the account's choice"
sed -i 's/^SelfStart=.*/SelfStart=1/' "$ACCOUNT/Dispatra.ini"
wine "$SETUP" /S || fail "the third install ended with $?"
[ -n "$(value_of "$RUN_KEY" "Kastrel Dispatra")" ] || fail "SelfStart=1 in the account's ini made no Run value"

echo "== uninstall"
wine "$INSTALL_WIN\\Uninstall.exe" /S || fail "the uninstaller ended with $?"
wait_for test ! -e "$INSTALL" || fail "$INSTALL is still there: $(find "$INSTALL")"
wait_for test ! -e "$MENU" || fail "the Start-menu folder is still there"
! has_key 'HKLM\Software\Classes\htapp' || fail "the htapp key under HKLM stayed"
! has_key 'HKCU\Software\Classes\htapp' || fail "the htapp key under HKCU stayed"
! has_key "$UNINSTALL_KEY" || fail "the uninstall entry stayed"
[ -z "$(value_of "$RUN_KEY" "Kastrel Dispatra")" ] || fail "the Run value stayed"
[ -z "$(value_of 'HKCU\SOFTWARE\Kastrel Dispatra' ExePath)" ] || fail "the version record stayed"
has_key 'HKCU\SOFTWARE\Kastrel Dispatra\CW-UNFINISHED\lecture.mp4' || fail "the resume records went"
[ ! -e "$ACCOUNT/Dispatra.ini" ] || fail "the account's Dispatra.ini stayed"
[ -f "$ACCOUNT/CourseInfo.xml" ] || fail "the task file went"
[ -f "$EARLIER_LOG" ] || fail "the log went"
compgen -G "$ACCOUNT/Log/*$(date +%F)*.log" >/dev/null || fail "the first start's log went"

# This test's traces, for the next run in the same prefix.
wine reg delete 'HKCU\SOFTWARE\Kastrel Dispatra\CW-UNFINISHED' /f >/dev/null 2>&1 || true
rm -rf "$ACCOUNT/CourseInfo.xml" "$ACCOUNT/Log"
echo "installer test: OK"
