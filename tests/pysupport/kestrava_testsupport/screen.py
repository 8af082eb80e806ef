"""Screenshots of a real X server without extra libraries: `xwd` output parsed here, PNGs written
with zlib, and colour counting in rectangles."""
import struct
import subprocess
import time
import zlib


class Screenshot:
    """A screen image decoded on demand, so that checking a few rectangles stays cheap."""

    def __init__(self, width, height, pixel):
        self.width, self.height, self._pixel = width, height, pixel  # pixel(x, y) -> (r, g, b)

    @classmethod
    def grab(cls, display):
        data = subprocess.run(["xwd", "-root", "-silent", "-display", display], check=True,
                              capture_output=True, timeout=30).stdout
        return cls.from_xwd(data)

    @classmethod
    def from_xwd(cls, data):
        fields = struct.unpack(">25I", data[:100])
        header_size, width, height = fields[0], fields[4], fields[5]
        byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
        masks, ncolors = fields[14:17], fields[19]
        if bits_per_pixel not in (24, 32):
            raise ValueError(f"unsupported xwd depth: {bits_per_pixel} bits per pixel")
        step = bits_per_pixel // 8
        offset = header_size + 12 * ncolors
        order = "little" if byte_order == 0 else "big"
        shifts = [(mask & -mask).bit_length() - 1 for mask in masks]

        def pixel(x, y):
            start = offset + y * bytes_per_line + step * x
            value = int.from_bytes(data[start:start + step], order)
            return tuple((value & mask) >> shift for mask, shift in zip(masks, shifts))

        return cls(width, height, pixel)

    def _region(self, left, top, right, bottom):
        for y in range(max(top, 0), min(bottom, self.height)):
            for x in range(max(left, 0), min(right, self.width)):
                yield self._pixel(x, y)

    def count(self, colour, left, top, right, bottom):
        """How many pixels in the rectangle have exactly this colour ("#rrggbb")."""
        wanted = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
        return sum(1 for pixel in self._region(left, top, right, bottom) if pixel == wanted)

    def dark_pixels(self, left, top, right, bottom, threshold=110):
        """Pixels dark enough to be text."""
        return sum(1 for pixel in self._region(left, top, right, bottom) if max(pixel) < threshold)

    def save_png(self, path, box=None):
        """Writes the screen, or the rectangle (left, top, right, bottom) of it, as a PNG."""
        left, top, right, bottom = box or (0, 0, self.width, self.height)
        width, height = right - left, bottom - top
        raw = b"".join(b"\x00" + bytes(c for x in range(left, right) for c in self._pixel(x, y))
                       for y in range(top, bottom))

        def chunk(kind, payload):
            return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

        header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
                      + chunk(b"IEND", b""))


def wait_for_screen(display, condition, what, timeout, failure_png, interval=0.2, check=None):
    """The first screenshot of display that meets condition(shot), taken every interval seconds.
    After timeout the last one is saved to failure_png and AssertionError says so; check(), called
    between shots, raises where waiting on is pointless (the program under test has ended)."""
    deadline = time.monotonic() + timeout
    while True:
        shot = Screenshot.grab(display)
        if condition(shot):
            return shot
        if time.monotonic() > deadline:
            shot.save_png(failure_png)
            raise AssertionError(f"timed out waiting for {what} (screen in {failure_png})")
        if check:
            check()
        time.sleep(interval)
