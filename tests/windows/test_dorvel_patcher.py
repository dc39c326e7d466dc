"""DorvelPatcher.exe under Wine on a private X server: from the release check
over WinINet to the Installed screen, driven by clicks, with the installed
files checked on disk; one instance at a time; "Open Dorvel" starts the
installed program."""

import http.server
import io
import json
import os
import subprocess
import threading
import time
import unittest
import zipfile

import wine_harness as wine

WINDOW_TITLE = "Dorvel Patcher"

# The centre of the primary button, at (232, 310, 150, 30) in the 520 by 360
# window: "Update to ..." on UpdateAvailable, "Open Dorvel" on Installed.
PRIMARY_BUTTON = (307, 325)

# The centre of the secondary button, at (370, 310, 150, 30): "Cancel" while
# the update runs.
SECONDARY_BUTTON = (445, 325)

ASSET_NAME = "Dorvel-0.9.0-Windows-x64.zip"


def release_archive(program):
    """A release whose single top folder holds the new installation."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Dorvel-0.9.0/Dorvel.exe", program)
        archive.writestr("Dorvel-0.9.0/Readme.txt", b"new readme")
        archive.writestr("Dorvel-0.9.0/Plugins/Synth.dll", b"new plug-in")
    return buffer.getvalue()


def make_installation(folder):
    files = {"Dorvel.exe": b"old program 0.8.0", "Readme.txt": b"old readme",
             "Projects/Song.dorvel": b"the user's project", "Leftover.old": b"from an earlier update",
             "Leftover": b"what the leftover backs up"}
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)


def read(path):
    with open(path, "rb") as file:
        return file.read()


class DorvelPatcherOnWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = wine.program("DORVEL_PATCHER_EXE")
        cls.new_program = read(wine.program("DORVEL_STAND_IN_EXE"))

        # Wine's desktop process starts with the prefix and keeps the display
        # it found then, so the X server comes first.
        cls.display = wine.VirtualDisplay().__enter__()
        cls.addClassCleanup(cls.display.__exit__, None, None, None)

        wine.start_wine(DISPLAY=cls.display.display)
        cls.addClassCleanup(wine.stop_wine)

    def start_patcher(self, *arguments, **environment):
        return subprocess.Popen(["wine", self.exe, *arguments], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=wine.wine_environment(DISPLAY=self.display.display, **environment))

    def test_update_from_the_check_to_installed_by_clicking(self):
        archive = release_archive(self.new_program)

        display = self.display
        with wine.temporary_folder() as temporary, wine.ReleaseServer(archive, ASSET_NAME) as server:
            install = os.path.join(temporary, "Dorvel 0.8")
            make_installation(install)

            patcher = self.start_patcher("--install", wine.windows_path(install),
                                         DORVEL_UPDATE_URL=server.url("/latest"))
            try:
                window = display.wait_for_window(WINDOW_TITLE)
                self.assertTrue(wine.wait_until(lambda: "/latest" in server.paths_served(), 60),
                                "the release check never reached the server")

                # Leftovers of an earlier update go when the patcher starts:
                # the backup of an item that stands again.
                self.assertFalse(os.path.exists(os.path.join(install, "Leftover.old")))

                time.sleep(1)
                update_available = display.screenshot(window)

                # "Update to 0.9.0" appears once the check's result is in;
                # until the download starts, the primary button slot is
                # either empty or that button.
                def click_update():
                    display.click(window, *PRIMARY_BUTTON)
                    return wine.wait_until(lambda: "/" + ASSET_NAME in server.paths_served(), 2)

                self.assertTrue(wine.wait_until(click_update, 60, interval=0),
                                "clicking \"Update to 0.9.0\" didn't start the download")

                staging = os.path.join(install, ".dorvel-update")
                self.assertTrue(wine.wait_until(
                    lambda: read(os.path.join(install, "Dorvel.exe")) == self.new_program
                    and not os.path.exists(staging), 60), "the update wasn't installed")

                self.assertEqual(sorted(os.listdir(install)), ["Dorvel.exe", "Leftover", "Plugins", "Projects", "Readme.txt"])
                self.assertEqual(read(os.path.join(install, "Readme.txt")), b"new readme")
                self.assertEqual(read(os.path.join(install, "Plugins", "Synth.dll")), b"new plug-in")
                self.assertEqual(read(os.path.join(install, "Projects", "Song.dorvel")), b"the user's project")

                # The window shows each screen, not only its first paint.
                self.assertTrue(wine.wait_until(lambda: display.screenshot(window) != update_available, 10),
                                "the window never repainted after the check")

                # WinINet sent the engine's own headers.
                headers = {path: request_headers for _, path, request_headers, _ in server.recorded()}
                self.assertEqual(headers["/latest"].get("User-Agent"), "Dorvel-Patcher")
                self.assertEqual(headers["/latest"].get("X-GitHub-Api-Version"), "2022-11-28")
                self.assertEqual(headers["/" + ASSET_NAME].get("Accept"), "application/octet-stream")

                # A second start hands over to the running one and ends.
                second = self.start_patcher("--install", wine.windows_path(temporary))
                self.assertEqual(second.wait(timeout=60), 0)
                self.assertEqual(len(display.visible_windows(WINDOW_TITLE)), 1)
                self.assertEqual(server.paths_served().count("/latest"), 1)

                # "Open Dorvel" on the Installed screen starts the new
                # Dorvel.exe from the installation folder, and the patcher ends.
                display.click(window, *PRIMARY_BUTTON)
                self.assertEqual(patcher.wait(timeout=60), 0)
                started = os.path.join(install, "started.txt")
                self.assertTrue(wine.wait_until(lambda: os.path.exists(started), 60),
                                "the installed Dorvel.exe wasn't started")
                self.assertEqual(read(started), b"Dorvel started")
            finally:
                if patcher.poll() is None:
                    patcher.kill()
                    patcher.wait()


    def test_cancel_during_a_dripping_download_ends_it_within_two_seconds(self):
        """A server that sends 30 bytes every 100 ms: WinINet's read waits for
        its buffer, and Wine ignores WinINet's time-outs, yet Cancel ends the
        download, and its staging folder goes, at once."""
        stop = threading.Event()

        class Dripping(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/latest":
                    body = wine.json_bytes({"tag_name": "v0.9.0", "assets": [{
                        "name": ASSET_NAME, "browser_download_url": base_url + "/" + ASSET_NAME, "size": 1000000}]})
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                try:
                    while not stop.is_set():
                        self.wfile.write(b"x" * 30)
                        self.wfile.flush()
                        stop.wait(0.1)
                except OSError:
                    pass

            def log_message(self, *arguments):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Dripping)
        server.daemon_threads = True
        base_url = "http://127.0.0.1:%d" % server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()

        display = self.display
        with wine.temporary_folder() as temporary:
            install = os.path.join(temporary, "Dorvel 0.8")
            make_installation(install)
            staging = os.path.join(install, ".dorvel-update")

            patcher = self.start_patcher("--install", wine.windows_path(install),
                                         DORVEL_UPDATE_URL=base_url + "/latest")
            try:
                window = display.wait_for_window(WINDOW_TITLE)

                def click_update():
                    display.click(window, *PRIMARY_BUTTON)
                    return wine.wait_until(lambda: os.path.exists(staging), 2)

                self.assertTrue(wine.wait_until(click_update, 60, interval=0),
                                "clicking \"Update to 0.9.0\" didn't start the download")
                time.sleep(1)
                self.assertTrue(os.path.exists(staging), "the download should be under way")

                display.click(window, *SECONDARY_BUTTON)
                clicked = time.monotonic()
                self.assertTrue(wine.wait_until(lambda: not os.path.exists(staging), 10, interval=0.05),
                                "Cancel didn't end the download")
                self.assertLess(time.monotonic() - clicked, 2.0)
                self.assertEqual(read(os.path.join(install, "Dorvel.exe")), b"old program 0.8.0")
            finally:
                stop.set()
                if patcher.poll() is None:
                    patcher.kill()
                    patcher.wait()
                server.shutdown()
                server.server_close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
