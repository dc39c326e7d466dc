"""Names that Windows reads as another item, under Wine: a release item named
like the short 8.3 name of a user's file, of a user's folder or of the
staging folder, and names of devices with a colon. The engine refuses each
before anything is moved (its messages, through the probe), and the real
patcher, driven by clicks, leaves the user's items whole."""

import io
import os
import subprocess
import time
import unittest
import zipfile

import wine_harness as wine

WINDOW_TITLE = "Dorvel Patcher"

# The buttons of the 520 by 360 window: "Update to ..." on UpdateAvailable;
# "Close" on the failure screen.
PRIMARY_BUTTON = (307, 325)
SECONDARY_BUTTON = (445, 325)

ASSET_NAME = "Dorvel-0.9.0-Windows-x64.zip"
STAGING = ".dorvel-update"

USER_ITEMS = {"Dorvel.exe": b"old program 0.8.0", "user-notes.txt": b"the user's notes",
              "My Presets/Warm Pad.preset": b"the user's preset", "My Presets/Bass.preset": b"another preset"}


def make_files(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)


def tree(folder, leave_out=()):
    """Relative path -> contents (None for a folder) of everything below folder."""
    found = {}
    for root, folders, files in os.walk(folder):
        relative = os.path.relpath(root, folder)
        folders[:] = [name for name in folders if relative != "." or name not in leave_out]
        for name in folders:
            found[os.path.normpath(os.path.join(relative, name))] = None
        for name in files:
            with open(os.path.join(root, name), "rb") as file:
                found[os.path.normpath(os.path.join(relative, name))] = file.read()
    return found


def short_name(path):
    """The short 8.3 name that Windows gives the item at path."""
    result = wine.run_windows_program(wine.program("DORVEL_SHORT_NAME_EXE"), wine.windows_path(path))
    if result.returncode != 0:
        raise AssertionError(f"no short name for {path}")
    return wine.text_lines(result.stdout)[0].rsplit("\\", 1)[-1]


def probe(*arguments):
    result = wine.run_windows_program(wine.program("DORVEL_PROBE_EXE"), *arguments)
    return wine.text_lines(result.stdout)


def release_archive(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in entries.items():
            archive.writestr(name, content)
    return buffer.getvalue()


class NamesOnWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.patcher_exe = wine.program("DORVEL_PATCHER_EXE")
        with open(wine.program("DORVEL_STAND_IN_EXE"), "rb") as file:
            cls.new_program = file.read()

        # Wine's desktop process keeps the display it found when it started.
        cls.display = wine.VirtualDisplay().__enter__()
        cls.addClassCleanup(cls.display.__exit__, None, None, None)

        wine.start_wine(DISPLAY=cls.display.display)
        cls.addClassCleanup(wine.stop_wine)

    def make_installation(self, folder):
        """The user's installation, with the staging folder made beforehand so
        that Windows gives it its short name; the update makes it again under
        the same name."""
        make_files(folder, USER_ITEMS)
        os.makedirs(os.path.join(folder, STAGING), exist_ok=True)
        return {"a user's file": short_name(os.path.join(folder, "user-notes.txt")),
                "a user's folder": short_name(os.path.join(folder, "My Presets")),
                "the staging folder": short_name(os.path.join(folder, STAGING))}

    def test_the_engine_refuses_a_release_name_that_reaches_another_item(self):
        for what in ("a user's file", "a user's folder", "the staging folder"):
            with self.subTest(what), wine.temporary_folder() as temporary:
                install = os.path.join(temporary, "Dorvel 0.8")
                alias = self.make_installation(install)[what]
                self.assertIn("~", alias, "Windows gave no short name")

                unpacked = os.path.join(install, STAGING, "unpacked")
                make_files(unpacked, {"Dorvel.exe": b"new program", alias + "/Evil.preset": b"from the release"}
                           if what == "a user's folder" else {"Dorvel.exe": b"new program", alias: b"from the release"})
                before = tree(install, leave_out=(STAGING,))

                self.assertEqual(probe("install", wine.windows_path(unpacked), wine.windows_path(install), "windows"),
                                 [f"failed: Couldn't install: Entry {alias} is another name of an item in the installation"])
                self.assertEqual(tree(install, leave_out=(STAGING,)), before)
                self.assertTrue(os.path.isdir(unpacked), "the staging folder stays where it is")

    def test_the_engine_refuses_names_of_devices(self):
        for name in ("NUL:", "COM1:.txt", "CONOUT$", "LPT\u00b9.log"):
            with self.subTest(name), wine.temporary_folder() as temporary:
                archive = os.path.join(temporary, "Release.zip")
                with open(archive, "wb") as file:
                    file.write(release_archive({"Dorvel-0.9.0/Dorvel.exe": b"new program",
                                                "Dorvel-0.9.0/" + name: b"from the release"}))
                dest = os.path.join(temporary, "unpacked")

                self.assertEqual(probe("unpack", wine.windows_path(archive), wine.windows_path(dest)),
                                 [f"failed: Couldn't unpack: Entry Dorvel-0.9.0/{name} has a name that can't be used"])
                self.assertEqual(os.listdir(dest), [])

    def test_the_patcher_keeps_the_users_items_whole(self):
        for what in ("a user's file", "a user's folder", "the staging folder", "NUL:", "COM1:.txt"):
            with self.subTest(what), wine.temporary_folder() as temporary:
                install = os.path.join(temporary, "Dorvel 0.8")
                aliases = self.make_installation(install)
                name = aliases.get(what, what)
                entry = name + "/Evil.preset" if what == "a user's folder" else name
                before = tree(install, leave_out=(STAGING,))

                self.update_and_close(install, release_archive({"Dorvel-0.9.0/Dorvel.exe": self.new_program,
                                                                "Dorvel-0.9.0/" + entry: b"from the release"}))

                self.assertEqual(tree(install, leave_out=(STAGING,)), before)

    def update_and_close(self, install, archive):
        """Starts the patcher on install, clicks "Update to 0.9.0", waits until
        the update has ended (its staging folder goes whatever the outcome)
        and clicks "Close" on the failure screen."""
        display = self.display
        staging = os.path.join(install, STAGING)

        with wine.ReleaseServer(archive, ASSET_NAME) as server:
            patcher = subprocess.Popen(["wine", self.patcher_exe, "--install", wine.windows_path(install)],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=wine.wine_environment(DISPLAY=display.display,
                                                                 DORVEL_UPDATE_URL=server.url("/latest")))
            try:
                window = display.wait_for_window(WINDOW_TITLE)
                self.assertTrue(wine.wait_until(lambda: "/latest" in server.paths_served(), 60), "the release check never came")

                def click_update():
                    display.click(window, *PRIMARY_BUTTON)
                    return wine.wait_until(lambda: "/" + ASSET_NAME in server.paths_served(), 2)

                self.assertTrue(wine.wait_until(click_update, 60, interval=0), "the update didn't start")
                self.assertTrue(wine.wait_until(lambda: not os.path.exists(staging), 60), "the update didn't end")
                time.sleep(0.5)

                display.click(window, *SECONDARY_BUTTON)
                self.assertEqual(patcher.wait(timeout=60), 0, "\"Close\" didn't end the patcher: did the update fail?")
            finally:
                if patcher.poll() is None:
                    patcher.kill()
                    patcher.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
