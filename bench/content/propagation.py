#!/usr/bin/env python3
"""How soon an edit of a page's Markdown in the store shows on two instances of the site.

    propagation.py MARKDOWN_FILE SECOND_URL [FIRST_URL] [--edits N] [--timeout S] [--poll S]

MARKDOWN_FILE is the page's file in the folder the WebDAV store serves. Each edit writes it again
in place with a new word in a line of its own at its end, then polls SECOND_URL (and FIRST_URL, when given) every
--poll seconds until the answer holds the new word. An edit not seen within --timeout counts as a
timeout, never as a time. Prints the raw times from the write, p50 and p99 of those seen.
"""
import argparse
import statistics
import time
import urllib.request


def body(url):
    with urllib.request.urlopen(url, timeout=2) as answer:
        return answer.read().decode("utf-8", "replace")


def store(path, data=None):
    """The bytes of the file at `path`, or, with `data`, writes them there."""
    if data is None:
        with open(path, "rb") as f:
            return f.read()
    with open(path, "wb") as f:
        f.write(data)
    return data


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def summary(name, seen, timeouts):
    if not seen:
        return f"{name}: no edit seen, {timeouts} timeouts"
    return (f"{name}: p50 {quantile(seen, 0.5) * 1000:.0f} ms  p99 {quantile(seen, 0.99) * 1000:.0f} ms"
            f"  max {max(seen) * 1000:.0f} ms  mean {statistics.mean(seen) * 1000:.0f} ms"
            f"  ({len(seen)} seen, {timeouts} timeouts)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("markdown")
    parser.add_argument("urls", nargs="+")
    parser.add_argument("--edits", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("--poll", type=float, default=0.005)
    args = parser.parse_args()

    original = store(args.markdown)
    names = ["second instance", "first instance"][: len(args.urls)]
    seen = {name: [] for name in names}
    timeouts = {name: 0 for name in names}
    try:
        for edit in range(args.edits):
            word = f"Messwort{edit:04d}x{int(time.time() * 1000) % 100000:05d}"
            store(args.markdown, original.rstrip() + f"\n\nZuletzt geändert: {word}\n".encode())
            written = time.monotonic()
            waiting = dict(zip(names, args.urls))
            while waiting and time.monotonic() - written < args.timeout:
                for name, url in list(waiting.items()):
                    try:
                        if word in body(url):
                            seen[name].append(time.monotonic() - written)
                            del waiting[name]
                    except OSError:
                        pass
                time.sleep(args.poll)
            for name in waiting:
                timeouts[name] += 1
    finally:
        store(args.markdown, original)
    for name in names:
        print(summary(name, seen[name], timeouts[name]))


if __name__ == "__main__":
    main()
