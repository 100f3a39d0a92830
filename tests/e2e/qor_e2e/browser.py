"""A real browser, headless Chromium, on pages made for it: a page of many pictures, and a
small site as a person makes one by hand."""

import os
import shutil
import struct
import subprocess
import tempfile
import zlib
from pathlib import Path

from .processes import end_process, start_process


IMAGE_COUNT = 40
# The smallest whole GIF: one transparent pixel.
PIXEL_GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00"
             b"\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def make_image_page(folder):
    """page.htm with IMAGE_COUNT pictures, each a file of its own, and a script that writes
    into the page how many of them the browser got once it has loaded them all."""
    folder.mkdir(parents=True)
    for number in range(IMAGE_COUNT):
        (folder / f"i{number:02}.gif").write_bytes(PIXEL_GIF)
    images = "\n".join(f'<img src="i{number:02}.gif" width="8" height="8">'
                       for number in range(IMAGE_COUNT))
    (folder / "page.htm").write_text(
        "<!DOCTYPE html>\n<html><head><title>Pictures</title></head><body>\n" + images
        + '\n<p id="loaded"></p>\n<script>\naddEventListener("load", () => {\n'
        "    const got = [...document.images].filter(i => i.complete && i.naturalWidth > 0);\n"
        '    document.getElementById("loaded").textContent =\n'
        '        "pictures loaded: " + got.length + " of " + document.images.length;\n'
        "});\n</script>\n</body></html>\n")


def listen_queue_losses():
    """The system's counts of connection requests that found a listening socket's queue full
    (TcpExt ListenOverflows) and of those dropped on the way in for any reason (ListenDrops)."""
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], map(int, values.split()[1:])))
            return {name: table[name] for name in ("ListenOverflows", "ListenDrops")}
    raise AssertionError("/proc/net/netstat has no TcpExt counters")


def check_image_page(test, port, path, workdir, loads=5):
    """Headless Chromium loads the page of make_image_page at `path` several times, each with
    a new profile: every picture arrives every time, and no connection request of the loads is
    dropped at the listening socket (a browser opens several connections to a host at once)."""
    before = listen_queue_losses()
    for load in range(loads):
        with test.subTest(load=load):
            dom = run_chromium(workdir, "--dump-dom", url=f"http://127.0.0.1:{port}{path}")
            test.assertIn(f"pictures loaded: {IMAGE_COUNT} of {IMAGE_COUNT}", dom)
    test.assertEqual(listen_queue_losses(), before,
                     "connection requests were dropped at the listening socket while the "
                     "pages loaded: its queue was full")


CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def run_chromium(workdir, *arguments, url):
    """One headless Chromium run with a new empty profile of its own under `workdir`, on no
    display; returns what it printed."""
    if not os.access(CHROMIUM, os.X_OK):
        raise AssertionError(f"{CHROMIUM} is missing: run scripts/setup.sh")
    profile = Path(tempfile.mkdtemp(prefix="profile-", dir=workdir))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = str(profile)
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--no-proxy-server",
               "--disable-dev-shm-usage", "--hide-scrollbars", f"--user-data-dir={profile}",
               *arguments, url]
    browser = start_process(command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = browser.communicate(timeout=120)
    finally:
        end_process(browser)
    if browser.returncode != 0:
        raise AssertionError(f"chromium failed ({browser.returncode}): "
                             f"{err.decode(errors='replace')[-2000:]}")
    return out.decode("utf-8")


def _png(width, height, rgb):
    """A PNG picture of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# What each page of the browser's site writes into its own page once the browser has run it.
SITE_COLOUR = "colour: rgb(255, 0, 0)"
SITE_MODULE = "module ran"
SITE_LINKS = ("my page.htm: страница с пробелом", "фото.htm: страница фото",
              "style.css?v=2: p#styled { color: rgb(255, 0, 0) }")


def make_browser_site(root):
    """A small site as a person makes one by hand: a page with a stylesheet and a module
    script, a picture, and pages whose names hold a space and Cyrillic letters, linked from a
    page as they are named, with a query string on the stylesheet's link. The pages write what
    the browser did with them (the paragraph's computed colour, whether the module ran, the
    text each link reached) into themselves, for --dump-dom to show."""
    root.mkdir(parents=True)
    head = '<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
    (root / "index.htm").write_text(
        head + '<title>Site</title>\n<link rel="stylesheet" href="style.css">\n'
        '<script type="module" src="app.mjs"></script></head>\n<body>\n'
        '<p id="styled">Красный текст</p>\n<p id="module">module did not run</p>\n'
        '<p id="colour"></p>\n<script>\n'
        'document.getElementById("colour").textContent = "colour: " +\n'
        '    getComputedStyle(document.getElementById("styled")).color;\n'
        '</script>\n</body></html>\n', encoding="utf-8")
    (root / "style.css").write_text("p#styled { color: rgb(255, 0, 0) }\n")
    (root / "app.mjs").write_text(
        'document.getElementById("module").textContent = "module ran";\n')
    (root / "picture.png").write_bytes(_png(8, 8, (255, 0, 0)))
    (root / "my page.htm").write_text(head + "<body><p>страница с пробелом</p></body>\n",
                                      encoding="utf-8")
    (root / "фото.htm").write_text(head + "<body><p>страница фото</p></body>\n",
                                   encoding="utf-8")
    (root / "links.htm").write_text(
        head + "</head>\n<body>\n"
        '<a href="my page.htm">my page</a> <a href="фото.htm">фото</a> '
        '<a href="style.css?v=2">style</a>\n<pre id="loaded"></pre>\n<script>\n'
        "// Each link's own address, as a click would ask for it, in a frame.\n"
        "const frames = [...document.links].map(link => {\n"
        '    const frame = document.createElement("iframe");\n'
        "    frame.src = link.href;\n"
        "    document.body.appendChild(frame);\n"
        "    return frame;\n"
        "});\n"
        'addEventListener("load", () => {\n'
        '    document.getElementById("loaded").textContent = frames.map((frame, i) =>\n'
        '        document.links[i].getAttribute("href") + ": " +\n'
        '        frame.contentDocument.body.textContent.trim()).join("\\n");\n'
        "});\n</script>\n</body></html>\n", encoding="utf-8")


def check_browser_site(test, port, workdir):
    """Headless Chromium on the site of make_browser_site, served on `port`: the stylesheet is
    applied, the module script runs, the picture opened directly is shown as an image, and
    every link reaches its page."""
    base = f"http://127.0.0.1:{port}/"
    index = run_chromium(workdir, "--dump-dom", url=base)
    with test.subTest(check="stylesheet"):
        test.assertIn(SITE_COLOUR, index, "the stylesheet is not applied")
    with test.subTest(check="module script"):
        test.assertIn(SITE_MODULE, index, "the module script did not run")
    with test.subTest(check="picture"):
        picture = run_chromium(workdir, "--dump-dom", url=base + "picture.png")
        test.assertRegex(picture, r'<body[^>]*><img [^>]*src="[^"]*/picture\.png"',
                         "the picture is not shown as an image")
    links = run_chromium(workdir, "--dump-dom", url=base + "links.htm")
    for line in SITE_LINKS:
        with test.subTest(link=line.split(":")[0]):
            test.assertIn(line, links)
