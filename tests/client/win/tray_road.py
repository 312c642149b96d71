#!/usr/bin/env python3
"""The tray program's road under Wine, run inside scripts/wine-gui (a display and a prefix of
its own): dispatra.exe starts and shows its window; a course added through the add-course
dialog, driven by window messages, goes up to the Linux receptrad and is registered with
cms-sim; a second start hands its command (another course) to the running program; the
session's end saves the task list, with the task that cannot finish in it.

  tray_road.py --source ROOT --linux-build DIR --exe dispatra.exe --driver win-driver.exe
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "windows-e2e"))
from road import CuttingRelay, Road, digest, fail, free_port, listening, wait_for  # noqa: E402

WAIT = 120
TITLE = "Kastrel Dispatra"  # the main window's caption without a LogoTitle
IDM_UPLOAD_COURSE, IDC_SERVER_PORT, IDC_COURSE_PATH, IDOK = 40011, 201, 204, 1


class TrayRoad(Road):
    def __init__(self, args):
        args.wine_exe, args.native_exe, args.wine_prefix = args.exe, None, None
        super().__init__(args)
        self.client.env["LC_ALL"] = "C.UTF-8"  # the English captions; Unix texts read as UTF-8
        self.driver = os.path.abspath(args.driver)

    def drive(self, *words, bound=WAIT):
        r = subprocess.run(["wine", self.driver] + [str(w) for w in words], env=self.client.env,
                           capture_output=True, text=True, timeout=bound + 30)
        r.returncode == 0 or fail(f"win-driver {' '.join(map(str, words))}: {r.stderr.strip()}", self)

    def course(self, name):
        folder = os.path.join(self.w, "courses", name)
        os.makedirs(os.path.join(folder, "images"))
        for rel, data in {"content.html": f"<html>{name}</html>\n".encode(),
                          os.path.join("images", "第一页.txt"): "讲义\n".encode("utf-8")}.items():
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(data)
        return folder

    def run(self):
        w = self.w
        # Chinese folder names travel the road of road.py; this one is about the windows, with a
        # Chinese file name inside each course.
        first, second, stuck = self.course("lecture1"), self.course("lecture2"), self.course("lecture3")

        upload, rhttp = free_port(self.ports), free_port(self.ports)
        store, rhome = os.path.join(w, "store"), os.path.join(w, "receptra")
        os.makedirs(store)
        os.makedirs(rhome)
        with open(os.path.join(rhome, "Receptra.ini"), "w") as f:
            f.write(f"[Upload]\nPort={upload}\n[HttpServer]\nPort={rhttp}\n[Storage]\nRoot={store}\n")
        env = dict(os.environ, KASTREL_MACHINE_DIR=os.path.join(w, "machine-receptra"))
        self.start("receptrad", [os.path.join(self.bin, "receptrad"), "--home", rhome], env)
        wait_for(lambda: listening("127.0.0.1", upload), 20) or fail(f"receptrad does not listen on {upload}", self)
        cms = free_port(self.ports)
        cms_log = os.path.join(w, "cms.jsonl")
        # 127.0.0.2 as the storage server: not this PC's address, so Dispatra sends over the network.
        self.start("cms-sim", [os.path.join(self.bin, "cms-sim"), "--port", str(cms), "--virpath", "D:\\Store",
                               "--virname", "Courseware", "--serverip", "127.0.0.2", "--record", cms_log])
        wait_for(lambda: listening("127.0.0.1", cms), 20) or fail(f"cms-sim does not listen on {cms}", self)
        relay_port = free_port(self.ports)
        CuttingRelay("127.0.0.2", relay_port, ("127.0.0.1", upload), 1 << 62)  # relays, never cuts

        dhttp, dudp, closed = free_port(self.ports), free_port(self.ports), free_port(self.ports)
        dhome = os.path.join(w, "dispatra")
        os.makedirs(dhome)
        os.makedirs(os.path.join(w, "machine"))
        with open(os.path.join(dhome, "Dispatra.ini"), "w") as f:
            f.write(f"[Upload]\nUDPPort={dudp}\nPort={relay_port}\nServerHttpPort={rhttp}\n"
                    f"[HttpServer]\nPort={dhttp}\n[Security]\nTrustedHosts=127.0.0.1, 127.0.0.2\n")
        denv = dict(self.client.env, KASTREL_MACHINE_DIR=self.client.path(os.path.join(w, "machine")))
        home = self.client.path(dhome)
        tray = self.start("dispatra", self.client.command("--home", home, "-OSBOOT"), denv)

        # ---- the window, and a course through its add-course dialog ------------------------
        self.drive("wait", "TMainForm", TITLE, 60)
        self.drive("command", "TMainForm", TITLE, IDM_UPLOAD_COURSE)
        self.drive("wait", "TAddCourseForm", "Add Course", 30)
        self.drive("settext", "TAddCourseForm", "Add Course", IDC_SERVER_PORT, cms)
        self.drive("settext", "TAddCourseForm", "Add Course", IDC_COURSE_PATH, self.client.path(first))
        self.drive("click", "TAddCourseForm", "Add Course", IDOK)
        self.drive("gone", "TAddCourseForm", "Add Course", 30)

        def registrations():
            if not os.path.exists(cms_log):
                return []
            with open(cms_log, encoding="utf-8") as f:
                return [r for r in (json.loads(line) for line in f if line.strip())
                        if r["path"].endswith("/WriteDatabase.aspx")]

        def arrived(folder):
            name = os.path.basename(folder)
            for root, _, fs in os.walk(store):
                if "content.html" in fs:
                    with open(os.path.join(root, "content.html"), "rb") as fh:
                        if name.encode() in fh.read():
                            return root
            return None

        wait_for(lambda: len(registrations()) >= 1, WAIT, 0.25) or fail("the dialog's course was not registered", self)
        stored = arrived(first) or fail("the dialog's course did not arrive", self)
        for rel in ("content.html", os.path.join("images", "第一页.txt")):
            digest(os.path.join(stored, rel)) == digest(os.path.join(first, rel)) or fail(f"{rel} arrived changed", self)

        # ---- a second start forwards its command --------------------------------------------
        def params(folder, port, schedule):
            return (f"RoomName=Room1&IP=127.0.0.1&Port={port}&Path={self.client.path(folder)}&ArrangeDate=2026-12-18"
                    f"&StartTime=08:00:00&StopTime=09:30:00&RoomID=101&IsDelete=0&ScheduleID={schedule}"
                    "&CourseName=Math&MainTeacher=Li&Title=Kastrel")

        for folder, port, schedule in ((second, cms, 2), (stuck, closed, 3)):
            r = subprocess.run(self.client.command("--home", home, params(folder, port, schedule)), env=denv,
                               capture_output=True, timeout=60)
            r.returncode == 0 or fail(f"the second start ended with {r.returncode}: {r.stderr!r}", self)
            tray.poll() is None or fail("the first start ended", self)
        wait_for(lambda: len(registrations()) >= 2, WAIT, 0.25) or fail("the forwarded course was not registered", self)
        arrived(second) or fail("the forwarded course did not arrive", self)

        # ---- the session ends: the task that cannot finish is saved ------------------------
        self.drive("endsession", "TMainForm", TITLE)
        try:
            tray.wait(60)
        except subprocess.TimeoutExpired:
            fail("dispatra.exe did not end with the session", self)
        task_file = os.path.join(dhome, "CourseInfo.xml")
        os.path.exists(task_file) or fail("no task file after the session's end", self)
        with open(task_file, encoding="utf-8") as f:
            saved = f.read()
        os.path.basename(stuck) in saved or fail(f"the waiting task was not saved: {saved}", self)
        for done in (first, second):
            os.path.basename(done) not in saved or fail(f"a finished task was saved: {saved}", self)
        # The orderly end ran before the process was ended: the configuration written whole,
        # the exit logged.
        with open(os.path.join(dhome, "Dispatra.ini"), encoding="utf-8", errors="replace") as f:
            "TimingStopTime=" in f.read() or fail("the configuration was not written at the session's end", self)
        logs = []
        for root, _, fs in os.walk(os.path.join(dhome, "Log")):
            for name in fs:
                with open(os.path.join(root, name), "rb") as fh:
                    logs.append(fh.read().decode("utf-8", "replace"))
        any("Application Exit" in text for text in logs) or fail("no \"Application Exit\" at the session's end", self)
        print("tray road: OK: a course through the dialog, one forwarded by a second start, the task list "
              "saved at the session's end")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--linux-build", required=True)
    p.add_argument("--exe", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    build = os.path.abspath(a.linux_build)
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", a.source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "receptrad", "cms-sim"], check=True,
                   stdout=subprocess.DEVNULL)
    road = TrayRoad(a)
    try:
        road.run()
    finally:
        road.stop_all()
        if a.keep:
            print(f"tray road: kept {road.w}")
        else:
            shutil.rmtree(road.w, ignore_errors=True)


if __name__ == "__main__":
    main()
