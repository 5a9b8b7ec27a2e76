#!/usr/bin/env python3
"""How soon an edit of a page's Markdown in the store shows on every instance of the site.

    propagation.py MARKDOWN_FILE URL [URL...] [--edits N] [--timeout S] [--poll S] [--spread S]

MARKDOWN_FILE is the page's file in the folder the WebDAV store serves; each URL is the page on
one instance. Each edit writes it again in place with a new word in a line of its own at its end,
then polls every URL every --poll seconds until its answer holds the new word. An edit not seen
within --timeout counts as a timeout, never as a time. Each edit waits a random time of up to
--spread seconds first, so that edits fall at every phase of the watch rather than right after
the pass that showed the one before. Prints p50, p99 and max of the times from
the write until the last instance served the word, and of each instance.
"""
import argparse
import random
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
    parser.add_argument("--spread", type=float, default=0.0)
    args = parser.parse_args()

    original = store(args.markdown)
    names = [f"instance {i + 1} ({url})" for i, url in enumerate(args.urls)]
    last = "last instance"
    seen = {name: [] for name in [last] + names}
    timeouts = {name: 0 for name in [last] + names}
    try:
        for edit in range(args.edits):
            time.sleep(random.uniform(0, args.spread))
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
            if waiting:
                timeouts[last] += 1
            else:
                seen[last].append(max(seen[name][-1] for name in names))
    finally:
        store(args.markdown, original)
    for name in [last] + names:
        print(summary(name, seen[name], timeouts[name]))


if __name__ == "__main__":
    main()
