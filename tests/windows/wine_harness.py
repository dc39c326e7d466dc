"""What the Windows smoke suite shares: the cross-built programs run under
Wine, a private X server, a loopback HTTP fixture and temporary folders.

Every test that starts Wine holds ctest's "wine_prefix" resource lock: the
prefix holds the key file and JUCE's single-instance lock, which concurrent
tests would otherwise see from each other.
"""

import contextlib
import hashlib
import http.server
import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time

WINE_TIMEOUT = 60


def program(variable):
    """The path of a built program that ctest passes in the environment."""
    path = os.environ.get(variable, "")
    if not os.path.isfile(path):
        raise RuntimeError(f"{variable} doesn't name a built program: {path!r}")
    return path


def wine_environment(**extra):
    environment = dict(os.environ)
    environment.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    environment.update(extra)
    return environment


def start_wine(**extra_environment):
    """Makes the prefix when it is missing, then starts its server and its
    background services detached from our pipes: a wine process that starts
    them hands them its standard streams, and they would hold a test's pipes
    open for seconds after the program itself has ended. A GUI test passes
    DISPLAY, which the services then keep."""
    quiet = dict(env=wine_environment(**extra_environment), stdin=subprocess.DEVNULL,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not os.path.isfile(os.path.join(os.environ["WINEPREFIX"], "system.reg")):
        subprocess.run(["wineboot", "-i"], timeout=300, check=True, **quiet)
    # Kept between the programs a test starts, but not for ever: a test ended
    # by ctest's time-out never reaches stop_wine().
    subprocess.run(["wineserver", f"-p{WINE_TIMEOUT}"], timeout=WINE_TIMEOUT, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], timeout=WINE_TIMEOUT, **quiet)


def stop_wine():
    quiet = dict(env=wine_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], timeout=WINE_TIMEOUT, **quiet)
    subprocess.run(["wineserver", "-w"], timeout=WINE_TIMEOUT, **quiet)


def run_windows_program(exe, *arguments, input_bytes=b"", **extra_environment):
    return subprocess.run(["wine", exe, *arguments], input=input_bytes, capture_output=True,
                          env=wine_environment(**extra_environment), timeout=WINE_TIMEOUT)


def windows_path(unix_path):
    """Wine maps the whole file system to drive Z:."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def unix_path(path_on_windows):
    result = subprocess.run(["winepath", "-u", path_on_windows], capture_output=True, text=True,
                            env=wine_environment(), timeout=WINE_TIMEOUT, check=True)
    return result.stdout.strip()


def text_lines(output):
    """Splits a Windows program's standard output into lines, each of which
    must end with CR LF (its standard streams are in text mode)."""
    text = output.decode("utf-8")
    if text == "":
        return []
    if not text.endswith("\r\n"):
        raise AssertionError(f"output doesn't end with CR LF: {text!r}")
    lines = text[:-2].split("\r\n")
    for line in lines:
        if "\n" in line or "\r" in line:
            raise AssertionError(f"a bare line feed or carriage return in {line!r}")
    return lines


@contextlib.contextmanager
def temporary_folder():
    folder = tempfile.mkdtemp(prefix="dorvel-windows-")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


#===============================================================================
class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1 with an ephemeral port. Each request
    goes to answer(method, path, headers, body), which returns (status,
    content type, body bytes); every request is recorded."""

    def __init__(self, answer):
        self.requests = []
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                with owner.lock:
                    owner.requests.append((self.command, self.path, dict(self.headers), body))
                status, content_type, reply = answer(self.command, self.path, self.headers, body)
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(reply)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply)
                self.close_connection = True

            do_GET = handle_any
            do_POST = handle_any

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def port(self):
        return self.server.server_address[1]

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.server.shutdown()
        self.server.server_close()


class ReleaseServer(LoopbackServer):
    """A LoopbackServer that answers as GitHub does for the patcher's tests:
    /latest offers release v0.9.0 with archive as its one asset, named
    asset_name, with its size and digest; the asset's path serves archive."""

    def __init__(self, archive, asset_name):
        digest = "sha256:" + hashlib.sha256(archive).hexdigest()

        def answer(method, path, headers, body):
            if path == "/latest":
                return 200, "application/json", json_bytes({
                    "tag_name": "v0.9.0", "body": "Faster mixing.", "html_url": self.url("/page"),
                    "assets": [{"name": asset_name, "browser_download_url": self.url("/" + asset_name),
                                "size": len(archive), "digest": digest}]})
            if path == "/" + asset_name:
                return 200, "application/octet-stream", archive
            return 404, "text/plain", b"not here"

        super().__init__(answer)

    def paths_served(self):
        return [path for _, path, _, _ in self.recorded()]


#===============================================================================
class VirtualDisplay:
    """A private Xvfb for one test: it picks a free display number itself and
    reports it (-displayfd), so parallel tests never race for one."""

    def __init__(self, size="1024x768x24"):
        self.size = size
        self.process = None
        self.display = None

    def __enter__(self):
        reading, writing = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(writing), "-screen", "0", self.size,
                                         "-nolisten", "tcp"], pass_fds=(writing,),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(writing)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([reading], [], [], 1)
            if ready:
                piece = os.read(reading, 16)
                if not piece:
                    break
                number += piece
        os.close(reading)
        if not number.strip():
            self.process.kill()
            self.process.wait()
            raise RuntimeError("Xvfb didn't start")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exception):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def command(self, *arguments, text=True):
        return subprocess.run(list(arguments), capture_output=True, text=text, timeout=WINE_TIMEOUT,
                              env=dict(os.environ, DISPLAY=self.display))

    def visible_windows(self, title):
        result = self.command("xdotool", "search", "--onlyvisible", "--name", f"^{title}$")
        return [line for line in result.stdout.split() if line]

    def wait_for_window(self, title, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            windows = self.visible_windows(title)
            if windows:
                return windows[0]
            time.sleep(0.2)
        raise AssertionError(f"no window titled {title!r} appeared")

    def click(self, window, x, y):
        self.command("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")

    def screenshot(self, window):
        return self.command("xwd", "-silent", "-id", window, text=False).stdout


#===============================================================================
def wait_until(condition, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


def json_bytes(value):
    return json.dumps(value).encode()
