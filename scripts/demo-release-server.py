#!/usr/bin/env python3
"""A stand-in for GitHub on the loopback interface, for the DorvelPatcher demo.

Makes a release archive of a made-up Dorvel 0.9.0 in FOLDER, then answers

    /repos/ostwick/dorvel/releases/latest   the release, with the archive's size and "sha256:" digest
    /Dorvel-0.9.0-Windows-x64.zip           the archive, sent at a pace that lets the progress bar show

on 127.0.0.1 at a port the system chooses. The first line on standard output
is the latest-release address, for DORVEL_UPDATE_URL. Runs until stopped.

Usage: demo-release-server.py FOLDER
"""

import hashlib
import http.server
import json
import os
import random
import sys
import time
import zipfile

VERSION = "0.9.0"
ASSET = f"Dorvel-{VERSION}-Windows-x64.zip"
LATEST = "/repos/ostwick/dorvel/releases/latest"

NOTES = """Dorvel 0.9.0

- A new convolution reverb with twelve rooms.
- Projects open twice as fast.
- The piano roll scrolls smoothly on large screens.
- Fixed: a crash when a plug-in window was closed during playback."""


def make_archive(folder):
    """The release as Dorvel publishes it: one top folder holding the program."""
    archive = os.path.join(folder, ASSET)
    top = f"Dorvel-{VERSION}-Windows"
    samples = random.Random(9).randbytes(3 * 1024 * 1024)  # incompressible, so the download takes a moment

    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(f"{top}/Dorvel.exe", f"Dorvel {VERSION} (a stand-in for the program)\n")
        z.writestr(f"{top}/Data/readme.txt", NOTES + "\n")
        z.writestr(f"{top}/Data/samples.bin", samples)
        z.writestr(f"{top}/Plugins/Reverb.dll", "convolution reverb, twelve rooms\n")

    return archive


def release_json(base_url, archive):
    with open(archive, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()

    return json.dumps({
        "tag_name": f"v{VERSION}",
        "name": f"Dorvel {VERSION}",
        "body": NOTES,
        "html_url": f"{base_url}/releases/v{VERSION}",
        "assets": [{
            "name": ASSET,
            "size": os.path.getsize(archive),
            "digest": "sha256:" + digest,
            "browser_download_url": f"{base_url}/{ASSET}",
        }],
    }).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    archive = ""
    latest = b""

    def do_GET(self):
        if self.path == LATEST:
            self.send(200, "application/json", self.latest)
        elif self.path == "/" + ASSET:
            with open(self.archive, "rb") as f:
                self.send(200, "application/zip", f.read(), pace=True)
        else:
            self.send(404, "application/json", b'{"message":"Not Found"}')

    def send(self, status, content_type, body, pace=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()

        chunk = 64 * 1024
        try:
            for start in range(0, len(body), chunk):
                self.wfile.write(body[start:start + chunk])
                if pace:
                    time.sleep(0.04)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the patcher cancelled the download

    def log_message(self, format, *args):
        sys.stderr.write("demo server: " + (format % args) + "\n")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)

    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    base_url = f"http://127.0.0.1:{server.server_address[1]}"

    Handler.archive = make_archive(folder)
    Handler.latest = release_json(base_url, Handler.archive)

    print(base_url + LATEST, flush=True)

    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
