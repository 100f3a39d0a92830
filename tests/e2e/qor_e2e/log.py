"""What goes into the log, as it lands on disk: each entry as a pattern (its date text by
shape), a log matched against the entries expected, and a log split into its whole entries."""

import os
import re

from .wire import DATE, check_date, cp


def on_disk(text):
    """Log text as it lands on disk: every LF is written as CR LF, CR passes unchanged."""
    if isinstance(text, str):
        text = cp(text)
    return text.replace(b"\n", b"\r\n")


def _literal(text):
    return re.escape(on_disk(text))


STARS = "*" * 32
LOG_START = (_literal("\r\n" + "-" * 37 + "\r\n") + DATE
             + _literal(" - Попытка запуска сервера\r\n"))
LOG_MESSAGES = {
    "started": " - Сервер запущен!\r\n",
    "stopped": " - Сервер остановлен!\r\n",
    "bind": " - Bind error!\r\n",
    200: " - 200 OK: Запрошенный ресурс передан!\r\n",
    404: " - Ошибка 404: Запрошенная страница не найдена!\r\n",
    505: " - Ошибка 505: Не поддерживается версия HTTP\r\n",
    400: " - Ошибка 400: Неверный запрос\r\n",
}


def log_entry(kind):
    return DATE + _literal(LOG_MESSAGES[kind])


# A request entry's pieces around the bytes received and the path asked for.
_REQUEST_HEAD = (_literal("\r\n") + DATE
                 + _literal(" - Поступил запрос:\r\n" + STARS + "\r\n"))
_REQUEST_METHOD = _literal(STARS + "\r\nМетод: GET\r\n") + _literal("Запрошенный ресурс: ")


def log_request(received, file_path):
    """The four pieces of a request entry: the head, the bytes of the receive, the method, and
    the path of the file asked for (shown in windows-1251)."""
    return (_REQUEST_HEAD + re.escape(on_disk(received)) + _REQUEST_METHOD
            + re.escape(on_disk(cp(os.fsdecode(file_path)))) + _literal("\r\n"))


def match_log(data, parts):
    """Whether the log holds exactly the given entries, in order (dates by pattern). Returns
    a short description of the first difference, or None."""
    def prefix(count):
        return re.match(b"".join(parts[:count]), data, re.DOTALL)

    if re.fullmatch(b"".join(parts), data, re.DOTALL) is None:
        matched = 0
        while matched < len(parts) and prefix(matched + 1):
            matched += 1
        end = prefix(matched).end()
        return (f"the log holds the first {matched} of the {len(parts)} entries expected, "
                f"then: {data[end:end + 300]!r}")
    for date in re.finditer(DATE, data):
        check_date(date.group())
    return None


# One entry of any kind, for reading a log whose order is not known in advance.
_ANY_ENTRY = re.compile(
    b"(?P<start>" + LOG_START + b")"
    + b"|(?P<request>" + _REQUEST_HEAD + b"(?P<received>.*?)" + _REQUEST_METHOD
    + b"(?P<path>[^\r\n]*)" + _literal("\r\n") + b")"
    + b"|" + DATE + b"(?P<message>" + b"|".join(map(_literal, LOG_MESSAGES.values())) + b")",
    re.DOTALL)
_MESSAGE_KIND = {on_disk(text): kind for kind, text in LOG_MESSAGES.items()}


def read_log_entries(data):
    """Splits a log into whole entries: (kind, details). Fails at the first byte that does not
    begin a whole entry, so an entry cut by another, or torn apart, shows up."""
    entries, at = [], 0
    while at < len(data):
        match = _ANY_ENTRY.match(data, at)
        if match is None:
            raise AssertionError(f"the log holds no whole entry at byte {at}: "
                                 f"{data[max(at - 100, 0):at + 200]!r}")
        if match.group("start"):
            entries.append(("start", None))
        elif match.group("request"):
            received = match.group("received")
            # No client here sends a date text: one among the received bytes is an entry
            # that was written into the middle of this one.
            if re.search(DATE, received):
                raise AssertionError(f"an entry stands inside a request entry: {received!r}")
            entries.append(("request", (received, match.group("path"))))
        else:
            entries.append((_MESSAGE_KIND[match.group("message")], None))
        at = match.end()
    return entries
