#!/usr/bin/python3
"""Watches a watch link in headless Chromium, for scripts/run --demo.

  watch_link.py URL MIN_FRAMES SECONDS SCREENSHOT [RELEASE]

Drives the tests' Chromium viewer (zarvo-rtc/webrtc/tests/chromium_viewer.py):
opens the watch page, waits until it has decoded MIN_FRAMES video frames, at
most SECONDS, then saves a PNG of the page through the same browser's
debugging port. With RELEASE, the page goes on watching until that file
exists (at most SECONDS more), so that the host can be looked at with a
viewer. Prints what the page shows; exits 0 when the frames came and the
screenshot was saved, else 1 with the reason.
"""
import asyncio
import base64
import json
import os
import subprocess
import sys
import time
import urllib.request

import websockets

VIEWER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../zarvo-rtc/webrtc/tests/chromium_viewer.py")
# How often the page's figures are read while waiting.
POLL_SECONDS = 0.5


class Viewer:
    """The viewer program: one JSON command per line in, one reply per line out."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, VIEWER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def call(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the Chromium viewer ended")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply

    def text(self, element_id):
        return self.call(cmd="text", id=element_id)["text"]

    def debugging_port(self):
        """The remote-debugging port of the browser the viewer started."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
            except (OSError, IndexError, ValueError):
                continue
            if parent == self.proc.pid:
                for arg in args:
                    if arg.startswith("--remote-debugging-port="):
                        return int(arg.split("=", 1)[1])
        raise RuntimeError("no debugging port of the viewer's browser")

    def close(self):
        self.proc.stdin.close()  # end of input stops the browser
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


async def screenshot(port, url, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
        pages = [t for t in json.load(r) if t.get("type") == "page" and t.get("url", "").startswith(url)]
    if not pages:
        raise RuntimeError(f"no page at {url}")
    async with websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None) as ws:
        await ws.send(json.dumps({"id": 1, "method": "Page.captureScreenshot", "params": {"format": "png"}}))
        while True:
            reply = json.loads(await ws.recv())
            if reply.get("id") == 1:
                break
    if "error" in reply:
        raise RuntimeError(f"screenshot: {reply['error']}")
    # Whole or not at all: whoever waits for the file reads it at once.
    with open(path + ".part", "wb") as f:
        f.write(base64.b64decode(reply["result"]["data"]))
    os.replace(path + ".part", path)


def main():
    url, min_frames, seconds, path = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    release = sys.argv[5] if len(sys.argv) > 5 else None
    viewer = Viewer()
    try:
        viewer.call(cmd="open", url=url)
        end = time.monotonic() + seconds
        frames = 0
        while time.monotonic() < end:
            frames = int(viewer.text("frames") or 0)
            if frames >= min_frames:
                break
            time.sleep(POLL_SECONDS)
        shown = {k: viewer.text(k) for k in ("status", "state", "frames", "lost", "codec", "audio")}
        print("    page: " + ", ".join(f"{k} {v}" for k, v in shown.items()), flush=True)
        if frames < min_frames:
            print(f"    {frames} of {min_frames} frames decoded within {seconds:g}s", file=sys.stderr)
            return 1
        asyncio.run(screenshot(viewer.debugging_port(), url, path))
        print(f"    {path}", flush=True)
        if release:
            end = time.monotonic() + seconds
            while not os.path.exists(release) and time.monotonic() < end:
                time.sleep(POLL_SECONDS)
        return 0
    except Exception as e:  # noqa: BLE001 - the reason goes to the user
        print(f"    {e}", file=sys.stderr)
        return 1
    finally:
        viewer.close()


if __name__ == "__main__":
    sys.exit(main())
