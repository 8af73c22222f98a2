"""Pictures of what a person sees: PNGs of X windows (the toolkit's dialogs
included) and of the page through WebDriver, saved under the artifacts
folder (build/screenshots)."""
import base64
import os
import struct
import subprocess
import zlib

from .common import ARTIFACTS, wait_for


def xwd_to_png(dump):
    """A PNG of an xwd dump of a true-colour window (24 or 32 bits a pixel)."""
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    colours = fields[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError("xwd dump of %d bits a pixel" % bits_per_pixel)
    step = bits_per_pixel // 8
    pixels = dump[header_size + 12 * colours:]
    # Least significant byte first: blue, green, red (then one unused byte).
    order = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
    rows = bytearray()
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + step * width]
        rows.append(0)
        rgb = bytearray(3 * width)
        for channel, source in enumerate(order):
            rgb[channel::3] = line[source::step]
        rows += rgb

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0,
                                                              0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


class XPictures:
    """Pictures of the X display of a session (needs `env()`)."""

    def x_screenshot(self, name, window="root"):
        """Saves a PNG of an X window (by default the whole screen, dialogs of
        the toolkit included, which WebDriver's screenshots leave out) under the
        artifacts folder; returns its path."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        target = ["-root"] if window == "root" else ["-id", window]
        dump = subprocess.run(["xwd", "-silent", *target], capture_output=True, check=True,
                              env=self.env(), timeout=30).stdout
        with open(path, "wb") as f:
            f.write(xwd_to_png(dump))
        return path

    def x_dump(self, window):
        """The xwd dump of an X window's pixels (for comparing)."""
        return subprocess.run(["xwd", "-silent", "-id", window], capture_output=True,
                              check=True, env=self.env(), timeout=30).stdout

    def x_settle(self, window, changed_from=None, timeout=60.0):
        """Waits until the window shows the same picture twice in a row (and,
        with `changed_from`, one that differs from that dump); answers it."""
        last = [None]

        def settled():
            dump = self.x_dump(window)
            same = dump == last[0] and dump != changed_from
            last[0] = dump
            return dump if same else None
        return wait_for(settled, timeout, interval=0.15, what="the window to settle")


class PagePictures:
    """Pictures of the page of a WebDriver session (needs `execute_async` and
    `_session`)."""

    def screenshot(self, name):
        """Saves a PNG of the page under the artifacts folder; returns its path."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        # Let the page paint what it last changed.
        self.execute_async("const done = arguments[0];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._session("GET", "/screenshot")))
        return path
