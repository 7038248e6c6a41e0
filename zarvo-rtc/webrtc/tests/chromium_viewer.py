#!/usr/bin/python3
"""A headless Chromium WebRTC viewer for tests, driven over its debugging port.

Reads one JSON command per line on standard input and answers each with one
JSON line on standard output. Two modes. On its own page (the start):
  {"cmd": "answer", "sdp": OFFER}  -> {"sdp": ANSWER}  (candidates included)
  {"cmd": "stats"}                 -> {"framesDecoded": N, "codec": MIME, "state": PC_STATE}
On a page of the test's choosing (after "open" the two above no longer work):
  {"cmd": "open", "url": URL}      -> {"ok": true}  (loaded, camera and microphone granted to its origin)
  {"cmd": "text", "id": ID}        -> {"text": TEXT}  (the element's text content)
End of input stops the browser. Errors are answered as {"error": TEXT}.

The browser and every process it starts go with this driver, also when the
driver is killed: the browser runs in its own process group, which the driver
kills on its way out, and the kernel kills the browser when the driver dies.
"""
import asyncio
import ctypes
import json
import os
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
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import websockets

PAGE = b"""<!doctype html><html><body><video id=v autoplay muted playsinline></video><script>
const pc = new RTCPeerConnection();
const stream = new MediaStream();
pc.ontrack = (e) => { stream.addTrack(e.track); document.getElementById('v').srcObject = stream; };
window.answer = async (sdp) => {
  await pc.setRemoteDescription({type: 'offer', sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((done) => {
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') done(); });
      setTimeout(done, 5000);
    });
  }
  return pc.localDescription.sdp;
};
window.stats = async () => {
  const report = await pc.getStats();
  let frames = 0, codecId = null, codec = '';
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') { frames = s.framesDecoded || 0; codecId = s.codecId; }
  });
  if (codecId && report.get(codecId)) codec = report.get(codecId).mimeType;
  return JSON.stringify({framesDecoded: frames, codec, state: pc.connectionState});
};
</script></body></html>"""


class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def crash_handlers(profile):
    """PIDs of the crash handlers of the browser whose config lives in `profile`.

    Chromium starts two handlers that leave its process group and are reparented
    to init, so killing the browser does not end them, and they end on their own
    only some time later. Their crash database lies under the browser's
    XDG_CONFIG_HOME, which the driver points into the profile: that names them.
    """
    marker = f"--database={profile}/".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def end_crash_handlers(profile):
    handlers = crash_handlers(profile)
    for pid in handlers:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    for _ in range(100):
        if all(gone(pid) for pid in handlers):
            return
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Devtools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        await self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]


async def evaluate(devtools, session, expression):
    result = await devtools.call(
        "Runtime.evaluate", {"expression": expression, "awaitPromise": True, "returnByValue": True}, session)
    if "exceptionDetails" in result:
        raise RuntimeError(result["exceptionDetails"].get("exception", {}).get("description", "page error"))
    return result["result"]["value"]


def origin_of(url):
    parts = urllib.parse.urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}"


async def open_page(devtools, session, url):
    await devtools.call("Browser.grantPermissions",
                        {"origin": origin_of(url), "permissions": ["videoCapture", "audioCapture"]})
    navigated = await devtools.call("Page.navigate", {"url": url}, session)
    if navigated.get("errorText"):
        raise RuntimeError(f"{url}: {navigated['errorText']}")
    for _ in range(100):
        if await evaluate(devtools, session, "document.readyState === 'complete'"):
            return {"ok": True}
        await asyncio.sleep(0.1)
    raise RuntimeError(f"{url} did not load")


async def element_text(devtools, session, element_id):
    text = await evaluate(devtools, session,
                          f"(document.getElementById({json.dumps(element_id)}) || {{}}).textContent ?? null")
    if text is None:
        raise RuntimeError(f"no element #{element_id}")
    return {"text": text}


PR_SET_PDEATHSIG = 1
prctl = ctypes.CDLL(None, use_errno=True).prctl


def die_with_driver():
    """In the browser's process before it runs: SIGKILL when the driver dies."""
    prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


async def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Page)
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    profile = tempfile.mkdtemp(prefix="zarvo-chromium-")
    port = free_port()
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", "--allow-loopback-in-peer-connection",
         "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
         f"--remote-debugging-port={port}", "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(profile, "config")),
        process_group=0, preexec_fn=die_with_driver)
    # Started after the browser: no other thread runs while it is forked.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        version = None
        for _ in range(300):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=1) as r:
                    version = json.load(r)
                    break
            except OSError:
                await asyncio.sleep(0.1)
        if version is None:
            raise RuntimeError("chromium did not open its debugging port")
        async with websockets.connect(version["webSocketDebuggerUrl"], max_size=None) as ws:
            devtools = Devtools(ws)
            await devtools.call("Browser.grantPermissions",
                                {"origin": origin, "permissions": ["videoCapture", "audioCapture"]})
            target = await devtools.call("Target.createTarget", {"url": origin})
            session = (await devtools.call("Target.attachToTarget",
                                           {"targetId": target["targetId"], "flatten": True}))["sessionId"]
            for _ in range(100):
                if await evaluate(devtools, session, "typeof window.answer === 'function'"):
                    break
                await asyncio.sleep(0.1)
            loop = asyncio.get_running_loop()
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    break
                try:
                    command = json.loads(line)
                    if command["cmd"] == "answer":
                        reply = {"sdp": await evaluate(devtools, session, f"window.answer({json.dumps(command['sdp'])})")}
                    elif command["cmd"] == "open":
                        reply = await open_page(devtools, session, command["url"])
                    elif command["cmd"] == "text":
                        reply = await element_text(devtools, session, command["id"])
                    else:
                        reply = json.loads(await evaluate(devtools, session, "window.stats()"))
                except Exception as e:  # noqa: BLE001 - every failure goes back to the test
                    reply = {"error": str(e)}
                sys.stdout.write(json.dumps(reply) + "\n")
                sys.stdout.flush()
    finally:
        try:
            os.killpg(browser.pid, signal.SIGKILL)  # the browser and its zygotes, renderers, utilities
        except ProcessLookupError:
            pass
        browser.wait()
        end_crash_handlers(profile)
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except Exception as e:  # noqa: BLE001
        sys.stdout.write(json.dumps({"error": str(e)}) + "\n")
        sys.exit(1)
