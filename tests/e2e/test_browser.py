#!/usr/bin/env python3
"""A real browser against the real program: headless Chromium loads the shipped index page and
a missing page, and the Russian texts must reach the rendered page intact, which needs the
windows-1251 charset honoured: the index page names it in its own META tag, the error pages in
their Content-Type header."""

import html.parser
import re
import shutil
import tempfile
import unittest
from pathlib import Path

import qor_e2e as e2e

SHIPPED_PAGES = Path(__file__).resolve().parents[2] / "Webpages"


class TextCollector(html.parser.HTMLParser):
    """The visible texts of a page, each with its runs of white space made single."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.texts = []

    def handle_data(self, data):
        text = " ".join(data.split())
        if text:
            self.texts.append(text)


def texts_of(markup):
    collector = TextCollector()
    collector.feed(markup)
    collector.close()
    return collector.texts


class BrowserTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.home = Path(tempfile.mkdtemp(prefix="qor-e2e-browser-"))
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        # The shipped pages, copied so that nothing the run does can touch the originals.
        cls.root = cls.home / "Webpages"
        shutil.copytree(SHIPPED_PAGES, cls.root)
        e2e.make_image_page(cls.root / "pictures")
        cls.log = cls.home / "browser.log"
        cls.port = e2e.free_port()
        cls.window = e2e.Window(e2e.DISPLAY, cls.home)
        cls.addClassCleanup(cls.window.close)
        cls.window.settings(root=cls.root, index="index.htm", log=cls.log, address="127.0.0.1",
                            port=cls.port)
        cls.window.press("Return")
        cls.window.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.window.stop(cls.port)

    def chromium(self, *arguments, url):
        return e2e.run_chromium(self.home, *arguments, url=url)

    def load(self, path, screenshot):
        url = f"http://127.0.0.1:{self.port}{path}"
        dom = self.chromium("--dump-dom", url=url)
        shot = e2e.SCREENSHOTS / screenshot
        shot.parent.mkdir(parents=True, exist_ok=True)
        shot.unlink(missing_ok=True)
        self.chromium(f"--screenshot={shot}", "--window-size=1000,600", url=url)
        self.assertTrue(shot.is_file() and shot.stat().st_size > 0, f"no screenshot at {shot}")
        return dom

    def assert_texts_arrive(self, dom, page_bytes):
        """Every text of the page, as its windows-1251 bytes mean it, is in the rendered DOM."""
        rendered = " ".join(texts_of(dom))
        for text in texts_of(page_bytes.decode("cp1251")):
            self.assertIn(text, rendered)

    def test_index_page_arrives_intact(self):
        dom = self.load("/", "browser-index.png")
        page = (SHIPPED_PAGES / "index.htm").read_bytes()
        self.assertTrue(re.search(rb"[\xc0-\xff]", page), "the shipped page has Russian text")
        self.assert_texts_arrive(dom, page)
        self.assertIn("Добро пожаловать!", dom)

    def test_missing_page_shows_the_russian_404_page(self):
        dom = self.load("/no-such-page.htm", "browser-404.png")
        head, tail = e2e.error_response(404)
        body = tail.split(b"\r\n\r\n", 1)[1]
        self.assert_texts_arrive(dom, body)
        for text in ("Невозможно открыть файл!", "Проверьте правильность введенного адреса!",
                     "QOR Server - Ошибка 404: Невозможно открыть страницу"):
            self.assertIn(text, dom)

    def test_a_page_of_many_pictures_loads_whole_and_no_connection_request_is_dropped(self):
        e2e.check_image_page(self, self.port, "/pictures/page.htm", self.home)


class SiteTest(unittest.TestCase):
    """A small site of the usual kind as a browser asks for it and reads it: a stylesheet and a
    module script announced as what they are, a picture shown as one, names with a space and
    in Cyrillic, a query string; the same with the root in a folder whose name holds a dot."""

    @classmethod
    def setUpClass(cls):
        cls.home = Path(tempfile.mkdtemp(prefix="qor-e2e-site-"))
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.window = e2e.Window(e2e.DISPLAY, cls.home)
        cls.addClassCleanup(cls.window.close)

    def test_site_in_a_browser(self):
        for folder in ("site", "my.site"):
            with self.subTest(root=folder):
                root = self.home / folder
                e2e.make_browser_site(root)
                port = e2e.free_port()
                self.window.settings(root=root, index="index.htm", log=self.home / "site.log",
                                     address="127.0.0.1", port=port)
                self.window.press("Return")
                self.window.wait_listening(port)
                try:
                    e2e.check_browser_site(self, port, self.home)
                finally:
                    self.window.stop(port)


if __name__ == "__main__":
    e2e.main()
