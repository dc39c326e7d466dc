"""The update engine's download over WinINet under Wine, through a small
cross-built probe: a server that never answers, or drips its head without
end, fails within the connection time-out, and cancelled downloads answer at
once and leave no thread behind."""

import socket
import threading
import time
import unittest

import wine_harness as wine

# The download's connection time-out, and what a run may take beyond it.
CONNECTION_TIMEOUT_MS = 20000
LEEWAY_MS = 5000


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers; or, dripping, sends
    a status line and then a header line every half second without end."""

    def __init__(self, dripping=False):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.dripping = dripping
        self.connections = []
        self.stopping = False
        self.thread = threading.Thread(target=self.accept, daemon=True)

    def accept(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            if self.dripping:
                threading.Thread(target=self.drip, args=(connection,), daemon=True).start()

    def drip(self, connection):
        try:
            connection.sendall(b"HTTP/1.1 200 OK\r\n")
            number = 0
            while not self.stopping:
                connection.sendall(f"X-Drip-{number}: {'x' * 40}\r\n".encode())
                number += 1
                time.sleep(0.5)
        except OSError:
            pass

    def url(self, path):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.stopping = True
        self.listener.close()
        for connection in self.connections:
            connection.close()


class DownloadOnWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = wine.program("DORVEL_DOWNLOAD_PROBE_EXE")
        wine.start_wine()
        cls.addClassCleanup(wine.stop_wine)

    def run_probe(self, *arguments, timeout):
        return wine.text_lines(wine.subprocess.run(
            ["wine", self.probe, *arguments], capture_output=True, timeout=timeout,
            env=wine.wine_environment()).stdout)

    def test_a_server_that_never_sends_its_head_fails_within_the_connection_time_out(self):
        for dripping in (False, True):
            with self.subTest(dripping=dripping), SilentServer(dripping) as server, \
                    wine.temporary_folder() as folder:
                target = wine.windows_path(f"{folder}/staging/Dorvel.zip")
                lines = self.run_probe("download", server.url("/Dorvel.zip"), "0", target, timeout=120)

                self.assertEqual(lines[0], "failed: Couldn't download Dorvel-1.0-Windows.zip.")
                took = int(lines[1].split()[1])
                self.assertLess(took, CONNECTION_TIMEOUT_MS + LEEWAY_MS, "the wait for the head has its end")

    def test_twenty_cancels_leave_no_thread_behind(self):
        # Wine can't cut a blocked WinINet call short: the download gives up
        # on it at once, and the call ends at the receive time-out that the
        # exchange sets, so the threads are counted once that has passed.
        settle_ms = CONNECTION_TIMEOUT_MS + LEEWAY_MS
        with SilentServer() as server, wine.temporary_folder() as folder:
            target = wine.windows_path(f"{folder}/staging/Dorvel.zip")
            lines = self.run_probe("cancels", server.url("/Dorvel.zip"), "20", "300", target, str(settle_ms),
                                   timeout=240)

            outcomes = [line for line in lines if line.startswith("failed") or line == "ok"]
            self.assertEqual(outcomes, ["failed: Cancelled."] * 21)

            for line in lines:
                if line.startswith("took "):
                    self.assertLess(int(line.split()[1]), 500, "each Cancel answers at once")

            before = next(line for line in lines if line.startswith("before ")).split()
            after = next(line for line in lines if line.startswith("after ")).split()
            self.assertLessEqual(int(after[1]), int(before[1]), f"threads: {before} then {after}")


if __name__ == "__main__":
    unittest.main()
