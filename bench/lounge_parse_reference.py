"""A straightforward pure-Python parser of bind-channel bodies, following the same rules as
kovrel._lounge_parse_chunked: the baseline of bench/lounge_parse.py."""
import json


def parse_chunked(text: str) -> list:
    events = []
    i = 0
    size = len(text)
    while i < size:
        nl = text.find("\n", i)
        if nl < 0:
            break
        try:
            n = int(text[i:nl].strip())
        except ValueError:
            i = nl + 1
            continue
        if n < 0:               # outside the format: skipped like a line that is not a number
            i = nl + 1
            continue
        start = nl + 1
        chunk = text[start:start + n]
        i = start + n
        try:
            payload = json.loads(chunk)
        except (ValueError, RecursionError):
            continue
        for entry in payload:
            if not isinstance(entry, list) or len(entry) < 2:
                continue
            inner = entry[1]
            if not isinstance(inner, list) or not inner:
                continue
            events.append((inner[0], inner[1] if len(inner) == 2 else inner[1:]))
    return events
