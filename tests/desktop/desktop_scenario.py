#!/usr/bin/python3
"""The desktop test: the installed corvane program on a virtual desktop, driven as a person would.

It installs the build into a temporary prefix, brings up a private desktop (desktop_session)
and the stand-in server, and goes through the client's main road: the first sign-in, sync in
both directions, the tray panel, the server going away and coming back, the end on SIGTERM and
the next start, a second launch, and the login item of the installed program. Each step saves a
screenshot of the virtual screen into the screenshot folder.

Exit status 0 when every step passed, 1 on a failure, 77 (skipped) when the desktop's programs
are missing outside CI.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

from desktop_session import (Account, Client, DesktopError, StandInServer, TrayIcon,
                             VirtualDesktop, missing_programs, wait_until)

SKIPPED = 77
EMAIL = "ada@example.com"
# The longest a single wait of the scenario may take; the steps take about a second each.
PATIENCE = 30
# The upload limit the client starts with: a large file then takes seconds, long enough to
# watch its progress move.
UPLOAD_LIMIT = 1024 * 1024
LARGE_FILE_BYTES = 4 * UPLOAD_LIMIT
# A click on the tray icon this soon after the panel closed does not open it again (the
# panel's own pause, 300 ms, with a margin).
REOPEN_PAUSE = 0.4
# The accessibility module, imported once the session's buses are in the environment.
ax = None


class Scenario:
    def __init__(self, arguments, desktop, screen):
        self.desktop = desktop
        self.screen = screen
        self.shots = arguments.screenshots
        self.program = os.path.join(arguments.prefix, "bin", "corvane")
        self.server = StandInServer(arguments.server, os.path.join(desktop.work_dir, "server-data"),
                                    desktop.log("corvane-server"), desktop.env)
        self.sync_dir = os.path.join(desktop.home, "Corvane")
        self.tray = TrayIcon(desktop)
        self.client = None
        self.device = None  # the account seen from a second device
        self.open_panel_of_step_3 = None  # kept open through step 4
        self.panel_closed = 0.0  # when the panel was last seen closing
        self.timings = []

    def shot(self, name):
        self.desktop.screenshot(os.path.join(self.shots, name + ".png"))

    def step(self, title, run):
        started = time.monotonic()
        print(f"== {title}", flush=True)
        try:
            run()
        except BaseException:
            self.shot("failed")
            raise
        self.timings.append((title, time.monotonic() - started))

    def start_client(self, log_name):
        client = Client(self.program, self.desktop, log_name)
        client.wait_for_line("[app] started", PATIENCE)
        started = next(line for line in client.output.lines if "[app] started" in line)
        check("system_tray=true" in started and "single_instance_bus=true" in started,
              f"the client found no tray or no session bus: {started}")
        self.screen.wait_for_application(client.pid, PATIENCE)
        return client

    def write(self, name, content):
        with open(os.path.join(self.sync_dir, name), "w") as file:
            file.write(content)

    def server_has(self, *names):
        return set(names) <= self.device.file_names()

    def open_panel(self):
        # A click right after the panel closed counts as the click that closed it: the next
        # one comes later, as a person's would.
        wait_until(lambda: time.monotonic() >= self.panel_closed + REOPEN_PAUSE, PATIENCE,
                   "the panel's pause after closing")
        self.tray.click()
        return self.screen.wait_for_panel(self.client.pid, PATIENCE)

    def close_panel(self, panel):
        self.tray.click()
        wait_until(lambda: not ax.showing(panel), PATIENCE, "the panel to close")
        self.panel_closed = time.monotonic()

    def wait_for_status(self, panel, status):
        return self.screen.wait_for(panel, "label", status, PATIENCE)

    # 1. First start: the setup window, the sign-in with the mailed code, the ready screen.
    def first_sign_in(self):
        self.server.start()
        # The setting the Bandwidth tab writes, in place before the first start.
        settings = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "Corvane",
                                "com.corvane.app.json")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        with open(settings, "w") as file:
            json.dump({"uploadBandwidthLimit": UPLOAD_LIMIT}, file)
        self.client = self.start_client("corvane-1")
        pid = self.client.pid
        window = self.screen.wait_for_window_with(pid, "text", "Server URL", PATIENCE)
        server_field = ax.find(window, "text", "Server URL")
        check(ax.text(server_field) == "https://", f"server field reads {ax.text(server_field)!r}")
        ax.type_into(server_field, self.server.url)
        ax.type_into(ax.find(window, "text", "Email"), EMAIL)
        self.press_when_enabled(window, "Continue")
        code = wait_until(lambda: self.server.latest_code(EMAIL), PATIENCE, "the sign-in code")
        ax.type_into(self.screen.wait_for(window, "text", "Verification code", PATIENCE), code)
        self.screen.wait_for(window, "label", f"We sent a 6-digit code to {EMAIL}", PATIENCE)
        self.shot("1-sign-in")
        self.press_when_enabled(window, "Log In")
        self.screen.wait_for(window, "label", "You're all set!", PATIENCE)
        check(ax.find(window, "filler", self.sync_dir) is not None, "the ready screen's folder")
        self.shot("1-ready")

    def press_when_enabled(self, root, title):
        button = self.screen.wait_for(root, "push button", title, PATIENCE)
        wait_until(lambda: ax.enabled(button), PATIENCE, f"{title!r} enabled")
        ax.press(button)

    # 2. A local file reaches the server; a file of a second device reaches the folder.
    def sync_both_ways(self):
        self.write("from-this-computer.txt", "written on this computer\n")
        self.device = Account(self.server, EMAIL).sign_in()
        wait_until(lambda: self.server_has("from-this-computer.txt"), PATIENCE,
                   "the local file on the server")
        root = self.device.folder_named("__root__")
        check(root is not None, "the account's top-level folder")
        content = b"uploaded by another device\n"
        self.device.upload(root["id"], "from-another-device.txt", content)
        arrived = os.path.join(self.sync_dir, "from-another-device.txt")
        wait_until(lambda: read_bytes(arrived) == content, PATIENCE,
                   "the other device's file in the sync folder")
        self.shot("2-synced")

    # 2b. A limited upload shows its bytes as they go: the row's share and the summary move.
    def progress(self):
        panel = self.open_panel()
        self.wait_for_status(panel, "Up to date")
        with open(os.path.join(self.sync_dir, "large-upload.bin"), "wb") as file:
            file.write(os.urandom(LARGE_FILE_BYTES))
        shares = set()

        def share_seen():
            for label in ax.names_of(panel, "label"):
                match = re.fullmatch(r"(\d+)% - .+", label)
                if match and 0 < int(match.group(1)) < 100:
                    shares.add(int(match.group(1)))
            return len(shares) >= 2

        wait_until(share_seen, PATIENCE, "the upload's progress moving")
        self.shot("2-progress")
        wait_until(lambda: self.server_has("large-upload.bin"), PATIENCE,
                   "the large file on the server")
        self.wait_for_status(panel, "Up to date")
        self.close_panel(panel)

    # 3. The panel: "Up to date", both files under "RECENT", pause and resume.
    def panel(self):
        panel = self.open_panel()
        self.wait_for_status(panel, "Up to date")
        self.screen.wait_for(panel, "label", "RECENT", PATIENCE)
        for name in ("from-this-computer.txt", "from-another-device.txt"):
            self.screen.wait_for(panel, "push button", name, PATIENCE)
        self.shot("3-panel")
        self.press_when_enabled(panel, "Pause Sync")
        self.wait_for_status(panel, "Paused")
        self.screen.wait_for(panel, "push button", "Resume Sync", PATIENCE)
        self.shot("3-paused")
        self.press_when_enabled(panel, "Resume Sync")
        self.screen.wait_for(panel, "push button", "Pause Sync", PATIENCE)
        self.wait_for_status(panel, "Up to date")
        self.open_panel_of_step_3 = panel

    # 4. The server goes away: an error and one notification; it comes back: sync goes on.
    def server_away(self):
        panel = self.open_panel_of_step_3
        self.server.stop()
        self.write("while-offline.txt", "written while the server was away\n")
        self.wait_for_status(panel, "Sync Error")
        notifications = self.desktop.notifications
        wait_until(lambda: notifications.titled("Sync Error"), PATIENCE,
                   "the \"Sync Error\" notification")
        # The reason, as a notification told it, is the header's second line.
        wait_until(lambda: {error["body"] for error in notifications.titled("Sync Error")}
                   & set(ax.names_of(panel, "label")), PATIENCE, "the error's reason in the panel")
        self.shot("4-server-away")
        self.server.start()
        self.write("after-restart.txt", "written once the server was back\n")
        wait_until(lambda: self.server_has("after-restart.txt"), PATIENCE,
                   "the file written after the restart on the server")
        self.wait_for_status(panel, "Up to date")
        errors = notifications.titled("Sync Error")
        # One for each attempt that failed: on a machine slow enough to put the debounce
        # between the file's creation and the end of its writing, those are two.
        check(1 <= len(errors) <= 2, f"{len(errors)} \"Sync Error\" notifications: {errors}")
        for error in errors:
            check(error["app_name"] == "Corvane" and error["body"], f"{error}")
        self.shot("4-server-back")
        self.close_panel(panel)

    # 5. SIGTERM: the end within 5 s with the state saved; the next start signs in by itself.
    def restart(self):
        state_file = os.path.join(self.sync_dir, ".corvane", "sync_state.json")
        before = os.stat(state_file).st_ino
        asked = time.monotonic()
        self.client.child.process.send_signal(signal.SIGTERM)
        status = self.client.wait_for_exit(PATIENCE)
        took = time.monotonic() - asked
        check(status == 0, f"exit status {status} after SIGTERM")
        check(took < 5, f"the client took {took:.1f} s to end")
        check(self.client.output.count("[app] ended") == 1, "no \"ended\" line")
        # The state file is replaced on every save: a new one was written on the way out.
        check(os.stat(state_file).st_ino != before, "the state file was not saved at the end")
        with open(state_file) as file:
            saved = json.load(file)
        check({"/from-this-computer.txt", "/from-another-device.txt", "/after-restart.txt"}
              <= saved.keys(), f"the saved state holds {sorted(saved)}")

        self.client = self.start_client("corvane-2")
        check(self.screen.windows(self.client.pid) == [], "a window opened at the second start")
        panel = self.open_panel()
        self.wait_for_status(panel, "Up to date")
        check(ax.find(panel, "label", EMAIL) is not None, "the panel shows no signed-in e-mail")
        # The file whose upload failed while the server was away is up by now: sent again
        # once the server was back, or by the start-up cycle.
        wait_until(lambda: self.server_has("while-offline.txt"), PATIENCE,
                   "the file written while the server was away on the server")
        self.shot("5-restarted")
        self.close_panel(panel)
        check(self.screen.windows(self.client.pid) == [], "a window opened after the restart")

    # 6. A second launch hands over to the running client, which shows its window.
    def second_launch(self):
        second = Client(self.program, self.desktop, "corvane-3")
        status = second.wait_for_exit(PATIENCE)
        check(status == 0, f"the second launch ended with {status}")
        check(second.output.count("Corvane is already running; its window was brought forward.")
              == 1, f"the second launch said {second.output.lines}")
        self.client.wait_for_line("[app] window requested", PATIENCE)
        self.screen.wait_for_window_with(self.client.pid, "label", "You're all set!", PATIENCE)
        self.shot("6-window")

    # The installed program's login item: the autostart entry starts that program.
    def login_item(self):
        panel = self.open_panel()
        self.press_when_enabled(panel, "Preferences...")
        window = self.screen.wait_for_window_with(self.client.pid, "page tab", "General",
                                                  PATIENCE)
        toggle = self.screen.wait_for(window, "check box", "Launch Corvane at login", PATIENCE)
        check(not ax.checked(toggle), "launch at login is on from the start")
        entry = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "autostart", "corvane.desktop")
        ax.toggle(toggle)
        wait_until(lambda: os.path.exists(entry), PATIENCE, "the autostart entry")
        with open(entry) as file:
            lines = file.read().splitlines()
        check(f'Exec="{self.program}"' in lines, f"the autostart entry reads {lines}")
        wait_until(lambda: ax.checked(toggle), PATIENCE, "the toggle on")
        self.shot("7-login-item")
        ax.toggle(toggle)
        wait_until(lambda: not os.path.exists(entry), PATIENCE, "the autostart entry removed")

    def run(self):
        self.step("1. first start and sign-in", self.first_sign_in)
        self.step("2. sync both ways", self.sync_both_ways)
        self.step("2b. a limited upload's progress", self.progress)
        self.step("3. the tray panel", self.panel)
        self.step("4. the server away and back", self.server_away)
        self.step("5. SIGTERM and the next start", self.restart)
        self.step("6. a second launch", self.second_launch)
        self.step("7. the installed program's login item", self.login_item)
        status = self.client.stop()
        check(status == 0, f"exit status {status} at the end")
        self.server.stop()

    def close(self):
        if self.client:
            self.client.stop()
        self.server.stop()


def check(condition, message):
    if not condition:
        raise DesktopError(message)


def read_bytes(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return None


def install(cmake, build_dir, prefix):
    """The build's files as `cmake --install` puts them into `prefix`; checks their layout."""
    subprocess.run([cmake, "--install", build_dir, "--prefix", prefix, "--component", "corvane"],
                   check=True, stdout=subprocess.DEVNULL)
    expected = ["bin/corvane", "share/applications/corvane.desktop",
                "share/icons/hicolor/scalable/apps/corvane.svg",
                "share/icons/hicolor/48x48/apps/corvane.png",
                "share/icons/hicolor/256x256/apps/corvane.png"]
    for path in expected:
        check(os.path.isfile(os.path.join(prefix, path)), f"{path} was not installed")
    entry = os.path.join(prefix, "share/applications/corvane.desktop")
    with open(entry) as file:
        lines = file.read().splitlines()
    check(f'Exec="{prefix}/bin/corvane"' in lines and "Icon=corvane" in lines,
          f"the menu entry reads {lines}")
    validate = shutil.which("desktop-file-validate")
    if validate:
        answer = subprocess.run([validate, entry], capture_output=True, text=True)
        check(answer.returncode == 0 and not answer.stdout.strip(),
              f"desktop-file-validate: {answer.stdout}{answer.stderr}")


def keep_logs(session, folder):
    """Copies the session's program logs, and the client's own log, next to the screenshots,
    where CI keeps them."""
    client_logs = os.path.join(session, "home", ".local", "state", "Corvane")
    for source in (session, client_logs):
        if os.path.isdir(source):
            os.makedirs(folder, exist_ok=True)
            for name in os.listdir(source):
                if name.endswith(".log"):
                    shutil.copy(os.path.join(source, name), folder)
    if os.path.isdir(folder):
        print(f"The logs of the session: {folder}")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the corvane-server program")
    parser.add_argument("--build-dir", required=True, help="the build folder to install from")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--screenshots", required=True, help="folder for the screenshots")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    return parser.parse_args()


def end_on_signal(number, _frame):
    raise SystemExit(f"ended by signal {number}")


def main():
    # A SIGTERM (a timeout, say) still takes the session's programs down on the way out.
    signal.signal(signal.SIGTERM, end_on_signal)
    arguments = parse_arguments()
    missing = missing_programs()
    if missing:
        message = "the desktop test needs the Debian packages " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAILED: " + message + " (CI=true: the desktop test must run)")
            return 1
        print("SKIPPED: " + message + " (scripts/setup installs them)")
        return SKIPPED

    global ax
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="corvane-desktop-")
    shutil.rmtree(arguments.screenshots, ignore_errors=True)
    os.makedirs(arguments.screenshots)
    arguments.prefix = os.path.join(work, "prefix")
    scenario = None
    try:
        install(arguments.cmake, arguments.build_dir, arguments.prefix)
        with VirtualDesktop(os.path.join(work, "session")) as desktop:
            import accessibility as ax
            screen = ax.Screen()
            scenario = Scenario(arguments, desktop, screen)
            try:
                scenario.run()
            finally:
                scenario.close()
                screen.close()
    except Exception as error:  # every failure ends the test with what is known
        traceback.print_exc()
        print(f"FAILED: {error}")
        keep_logs(os.path.join(work, "session"), os.path.join(arguments.screenshots, "logs"))
        return 1
    finally:
        if not arguments.keep:
            shutil.rmtree(work, ignore_errors=True)
        print(f"Screenshots: {arguments.screenshots}")
    for title, seconds in scenario.timings:
        print(f"{seconds:6.2f} s  {title}")
    print(f"{time.monotonic() - started:6.2f} s  in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
