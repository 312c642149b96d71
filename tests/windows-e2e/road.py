#!/usr/bin/env python3
"""The road across systems: Dispatra (dispatrad.exe under Wine, or the Linux dispatrad) against
the Linux receptrad and cms-sim on loopback.

A course in a folder with a Chinese name, holding a 200 MiB video and small files (one with a
Chinese name), goes up through a loopback relay that cuts the connection once in the middle of
the video; the task must resume where the server's copy ends, deliver every file byte for byte
and register it with the exact CMS queries. Then the course comes back from Receptra's
publisher through an editor command given as a second start, and is handed to the editor
stand-in.

  road.py --source ROOT --linux-build DIR (--wine-exe PATH | --native-exe PATH)
          [--wine-prefix DIR] [--big-mib N] [--keep]
--wine-prefix DIR makes (once) and uses the prefix DIR/wine, and stops its server at the end.
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

WAIT = 120  # seconds: the bound of every wait on the programs


def fail(why, road=None):
    print(f"road: FAILED: {why}", file=sys.stderr)
    if road is not None:
        road.show_logs()
    sys.exit(1)


def wait_for(cond, bound=WAIT, step=0.1):
    end = time.monotonic() + bound
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > end:
            return None
        time.sleep(step)


def free_port(taken, kind=socket.SOCK_STREAM):
    """A port free on every address a moment ago, below the ephemeral range."""
    for _ in range(500):
        port = random.randint(20000, 32000)
        if port in taken:
            continue
        ok = True
        for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, k)
            try:
                s.bind(("", port))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            taken.add(port)
            return port
    fail("no free port below 32000")


def listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def http_get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.read().decode("utf-8", "replace")
    except OSError:
        return None


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


class CuttingRelay:
    """Relays 127.0.0.2:port to the upload server; the first connection to carry cut_at bytes
    towards the server is cut there (a job may send over several connections at once). Counts
    the bytes each connection carried."""

    def __init__(self, host, port, target, cut_at):
        self.target = target
        self.cut_at = cut_at
        self.carried = []  # bytes towards the server, per connection
        self.cut = False
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(16)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                index = len(self.carried)
                self.carried.append(0)
            threading.Thread(target=self.serve, args=(client, index), daemon=True).start()

    def serve(self, client, index):
        try:
            server = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        def towards_server():
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            try:
                while True:
                    want = len(buf)
                    with self.lock:
                        if not self.cut:
                            want = min(want, self.cut_at - self.carried[index])
                            if want <= 0:
                                self.cut = True
                    if want <= 0:
                        break  # the cut: both ends go down at once
                    n = client.recv_into(view[:want])
                    if n == 0:
                        break
                    server.sendall(view[:n])
                    with self.lock:
                        self.carried[index] += n
            except OSError:
                pass
            for s in (client, server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def towards_client():
            try:
                while True:
                    b = server.recv(1 << 16)
                    if not b:
                        break
                    client.sendall(b)
            except OSError:
                pass
            try:
                client.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=towards_client, daemon=True)
        t.start()
        towards_server()
        t.join(WAIT)
        client.close()
        server.close()


class Client:
    """How Dispatra is started and how it names this machine's paths."""

    def __init__(self, args):
        self.wine = args.wine_exe is not None
        self.exe = os.path.abspath(args.wine_exe or args.native_exe)
        self.env = dict(os.environ)
        if self.wine:
            self.env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
            if args.wine_prefix:
                self.env["WINEPREFIX"] = os.path.join(os.path.abspath(args.wine_prefix), "wine")

    def path(self, unix_path):
        if not self.wine:
            return unix_path
        out = subprocess.run(["winepath", "-w", unix_path], env=self.env, capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def unix(self, client_path):
        if not self.wine:
            return client_path
        out = subprocess.run(["winepath", "-u", client_path], env=self.env, capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def command(self, *args):
        return (["wine", self.exe] if self.wine else [self.exe]) + list(args)


class Road:
    def __init__(self, args):
        self.args = args
        self.client = Client(args)
        self.bin = os.path.join(os.path.abspath(args.linux_build), "bin")
        self.w = tempfile.mkdtemp(prefix="kastrel-road.")
        self.procs = []
        self.ports = set()

    def start(self, name, cmd, env=None):
        out = open(os.path.join(self.w, name + ".out"), "wb")
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []

    def show_logs(self):
        for root, _, files in os.walk(self.w):
            for f in sorted(files):
                if f.endswith((".log", ".out")) and "store" not in root:
                    path = os.path.join(root, f)
                    with open(path, "rb") as fh:
                        tail = fh.read().decode("utf-8", "replace").splitlines()[-15:]
                    print(f"--- {os.path.relpath(path, self.w)} (last lines)", file=sys.stderr)
                    for line in tail:
                        print("  " + line, file=sys.stderr)

    def run(self):
        a = self.args
        w = self.w
        big = a.big_mib << 20

        # ---- the course ------------------------------------------------------------------
        course = os.path.join(w, "课程", "第一讲")
        os.makedirs(os.path.join(course, "images"))
        files = {
            "content.html": b"<html><body><h1>\xe7\xac\xac\xe4\xb8\x80\xe8\xae\xb2</h1><video src=\"Video1.mp4\"></video></body></html>\n",
            "Project.ms": b"<Info><Title>Lecture 1</Title></Info>\n",
            os.path.join("images", "page1.txt"): b"Slide 1\n",
            os.path.join("images", "第二页.txt"): "第二页: 讲义\n".encode("utf-8"),
        }
        for rel, data in files.items():
            with open(os.path.join(course, rel), "wb") as f:
                f.write(data)
        with open(os.path.join(course, "Video1.mp4"), "wb") as f:
            rng = random.Random(28)
            block = rng.randbytes(1 << 20)
            for i in range(a.big_mib):  # no two MiB alike, so an offset slip shows
                f.write(i.to_bytes(8, "little") + block[8:])

        # ---- Receptra --------------------------------------------------------------------
        upload, rhttp, publish = free_port(self.ports), free_port(self.ports), free_port(self.ports)
        store = os.path.join(w, "store")
        rhome = os.path.join(w, "receptra")
        os.makedirs(store)
        os.makedirs(rhome)
        with open(os.path.join(rhome, "Receptra.ini"), "w") as f:
            f.write(f"[Upload]\nPort={upload}\n[HttpServer]\nPort={rhttp}\n[Storage]\nRoot={store}\n"
                    f"[Publish]\nPort={publish}\nFolders=Courseware=D:\\Store\n")
        env = dict(os.environ, KASTREL_MACHINE_DIR=os.path.join(w, "machine-receptra"))
        self.start("receptrad", [os.path.join(self.bin, "receptrad"), "--home", rhome], env)
        wait_for(lambda: listening("127.0.0.1", upload), 20) or fail(f"receptrad does not listen on {upload}", self)

        # ---- the CMS stand-in and the editor stand-in --------------------------------------
        cms, editor = free_port(self.ports), free_port(self.ports)
        cms_log, editor_log = os.path.join(w, "cms.jsonl"), os.path.join(w, "editor.jsonl")
        # 127.0.0.2 as the storage server: not this PC's address, so Dispatra sends over the network.
        self.start("cms-sim", [os.path.join(self.bin, "cms-sim"), "--port", str(cms), "--virpath", "D:\\Store",
                               "--virname", "Courseware", "--serverip", "127.0.0.2", "--record", cms_log])
        self.start("editor", [os.path.join(self.bin, "cms-sim"), "--port", str(editor), "--record", editor_log])
        for p in (cms, editor):
            wait_for(lambda: listening("127.0.0.1", p), 20) or fail(f"cms-sim does not listen on {p}", self)

        # ---- the relay that cuts once in the middle of the video ---------------------------
        relay_port = free_port(self.ports)
        relay = CuttingRelay("127.0.0.2", relay_port, ("127.0.0.1", upload), big // 2)

        # ---- Dispatra --------------------------------------------------------------------
        dhttp, dudp = free_port(self.ports), free_port(self.ports)
        dhome = os.path.join(w, "dispatra")
        os.makedirs(dhome)
        with open(os.path.join(dhome, "Dispatra.ini"), "w") as f:
            f.write(f"[Upload]\nUDPPort={dudp}\nPort={relay_port}\nServerHttpPort={rhttp}\n"
                    f"[HttpServer]\nPort={dhttp}\n[Security]\nTrustedHosts=127.0.0.1, 127.0.0.2\n"
                    f"[Editor]\nPort={editor}\n")
        denv = dict(self.client.env, KASTREL_MACHINE_DIR=self.client.path(os.path.join(w, "machine")))
        os.makedirs(os.path.join(w, "machine"))
        home = self.client.path(dhome)
        self.start("dispatrad", self.client.command("--home", home, "-OSBOOT"), denv)
        base = f"http://127.0.0.1:{dhttp}"
        wait_for(lambda: http_get(base + "/CheckProcessing?Processing=-", 2) is not None, 60) or \
            fail(f"Dispatra does not answer on {dhttp}", self)

        # ---- the upload ------------------------------------------------------------------
        pid = f"ROAD-{os.getpid()}"
        query = urllib.parse.urlencode({
            "RoomName": "Room1", "IP": "127.0.0.1", "Port": cms, "Path": self.client.path(course),
            "ArrangeDate": "2026-12-18", "StartTime": "08:00:00", "StopTime": "09:30:00", "RoomID": "101",
            "IsDelete": "0", "ScheduleID": "7", "ProcessingID": pid, "CourseName": "演示课程"})
        http_get(f"{base}/AddCourse?{query}", 10) is not None or fail("/AddCourse was not answered", self)

        def cms_requests():
            if not os.path.exists(cms_log):
                return []
            with open(cms_log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]

        def registered():  # "Fail" after the cut is not the end: the task is tried again
            state = http_get(f"{base}/CheckProcessing?Processing={pid}", 2)
            return state == "OK" and any(r["path"].endswith("/WriteDatabase.aspx") for r in cms_requests())

        t0 = time.monotonic()
        wait_for(registered, WAIT, 0.25) or fail(f"the course was not registered within {WAIT} s", self)
        upload_s = time.monotonic() - t0

        # ---- what arrived ----------------------------------------------------------------
        found = [os.path.join(r, "content.html") for r, _, fs in os.walk(store) if "content.html" in fs]
        len(found) == 1 or fail(f"the storage holds {len(found)} copies of the course", self)
        stored = os.path.dirname(found[0])
        rel = os.path.relpath(stored, os.path.join(store, "D", "Store"))  # <address>/<RoomID>/CW...
        parts = rel.split(os.sep)
        len(parts) == 3 and parts[1] == "101" and parts[2].startswith("CW") or fail(f"stored as {rel}", self)
        for name in list(files) + ["Video1.mp4"]:
            there = os.path.join(stored, name)
            os.path.exists(there) or fail(f"{name} did not arrive", self)
            digest(there) == digest(os.path.join(course, name)) or fail(f"{name} arrived changed", self)
        delivered = sum(len(fs) for _, _, fs in os.walk(stored))
        delivered == len(files) + 1 or fail(f"{delivered} files arrived, {len(files) + 1} were sent", self)

        # The cut and the resume: one connection ended at the cut, and the video was not sent
        # again from its start.
        carried = list(relay.carried)
        len(carried) >= 2 and big // 2 in carried or fail(f"the relay carried {carried}", self)
        sum(carried) < big + big // 4 or fail(f"{sum(carried)} bytes went up for {big}: no resume", self)

        # The exact registration queries (ABCD is a random number of the client's). Each
        # attempt asks for the page names and the place again; one registration at the end.
        reqs = cms_requests()
        paths = [r["path"] for r in reqs]
        attempts = len(paths) // 2
        attempts >= 2 and paths == ["/UploadResource/Geturl.htm", "/UploadResource/GetPath.aspx"] * attempts + \
            ["/UploadResource/WriteDatabase.aspx"] or fail(f"the CMS was asked {paths}", self)
        course_name = "%E6%BC%94%E7%A4%BA%E8%AF%BE%E7%A8%8B"
        getpath = ("ArrangeDate=2026-12-18&StartTime=08:00:00&StopTime=09:30:00&RoomID=101"
                   f"&RoomName=%52%6F%6F%6D%31&ABCD=[0-9]+&CourseName={course_name}&FKResourceID=0")
        for r in reqs[1:-1:2]:
            re.fullmatch(getpath, r["query"]) or fail(f"GetPath query {r['query']}", self)
        writedb = (re.escape(f"Path=Courseware/{parts[0]}/101/{parts[2]}/content.html&ArrangeDate=2026-12-18"
                             "&StartTime=08:00:00&StopTime=09:30:00&RoomID=101&RoomName=%52%6F%6F%6D%31&ScheduleID=7"
                             "&Editer=0&FKResourceID=0&VideoQality=2&Duration=0&RecID=0"
                             f"&CourseName={course_name}&MainTeacher=&Title=&ABCD=") + "[0-9]{1,4}")
        re.fullmatch(writedb, reqs[-1]["query"]) or fail(f"WriteDatabase query {reqs[-1]['query']}", self)

        # ---- the way back ----------------------------------------------------------------
        ret = http_get(f"http://127.0.0.1:{rhttp}/CreateRecordInfo?" +
                       urllib.parse.urlencode({"Path": "D:\\Store\\" + rel.replace(os.sep, "\\") + "\\"}), 10)
        ret == "0" or fail(f"/CreateRecordInfo answered {ret!r}", self)
        command = f"http://127.0.0.2:{publish}/Courseware/{rel}*88*9*127.0.0.1*{cms}"
        t0 = time.monotonic()
        second = subprocess.run(self.client.command("--home", home, command), env=denv, capture_output=True,
                                timeout=60)
        second.returncode == 0 or fail(f"the second start ended with {second.returncode}: {second.stderr!r}", self)

        def opened():
            if not os.path.exists(editor_log):
                return False
            with open(editor_log, encoding="utf-8") as f:
                return any(json.loads(line)["path"] == "/OpenFile" for line in f if line.strip())

        wait_for(opened, WAIT, 0.25) or fail("the editor stand-in was not asked to open the course", self)
        download_s = time.monotonic() - t0
        handed = None
        for root, _, fs in os.walk(os.path.join(dhome, "Log")):
            for f in fs:
                with open(os.path.join(root, f), "rb") as fh:
                    for line in fh.read().decode("utf-8", "replace").splitlines():
                        m = re.search(r"Editor Command---->.*FilePath=([^&]*)&", line)
                        if m:
                            handed = urllib.parse.unquote(m.group(1))
        handed or fail("no editor command in Dispatra's log", self)
        folder = self.client.unix(handed)
        os.path.isdir(folder) or fail(f"the course was handed over as {handed}, which is no folder", self)
        for name in list(files) + ["Video1.mp4"]:
            if name == "Project.ms":
                continue  # rewritten by the hand-off
            there = os.path.join(folder, name)
            os.path.exists(there) and digest(there) == digest(os.path.join(stored, name)) or \
                fail(f"{name} came back missing or changed", self)
        print(f"road: OK ({'wine' if self.client.wine else 'native'}): {a.big_mib} MiB up through a cut "
              f"in {upload_s:.1f} s (relay carried {carried}), down and handed over in {download_s:.1f} s")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--linux-build", required=True)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--wine-exe")
    g.add_argument("--native-exe")
    p.add_argument("--wine-prefix")
    p.add_argument("--big-mib", type=int, default=200)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    # The Linux programs: built here when missing or stale (the Linux suite has usually built them).
    build = os.path.abspath(a.linux_build)
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", a.source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
    targets = ["receptrad", "cms-sim"] + ([] if a.wine_exe else ["dispatrad"])
    subprocess.run(["cmake", "--build", build, "--target"] + targets, check=True, stdout=subprocess.DEVNULL)
    road = Road(a)
    if a.wine_prefix:
        subprocess.run([os.path.join(a.source, "scripts", "wine-prefix"), a.wine_prefix], check=True, env=road.client.env)
    try:
        road.run()
    finally:
        road.stop_all()
        if a.wine_prefix:
            subprocess.run(["wineserver", "-k"], env=road.client.env, check=False)
        if a.keep:
            print(f"road: kept {road.w}")
        else:
            shutil.rmtree(road.w, ignore_errors=True)


if __name__ == "__main__":
    main()
