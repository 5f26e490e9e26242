#!/usr/bin/env python3
"""The children-map algorithm written plainly (one JSON parse per line, a set of paths, a dict of
lists), as a reference for the optimised builder. Reads the listing from a file."""
import json
import sys
import time


def parent(path):
    head = path.rsplit("/", 1)[0]
    return head if head else "/"


def main():
    start = time.perf_counter()
    with open(sys.argv[1], encoding="utf-8") as listing:
        lines = listing.read().split("\n")[1:-1]
    known = {"/"}
    for line in lines:
        path = json.loads(line)["path"]
        known.add(path)
        current = parent(path)
        if current in known:
            continue
        while current != "/":
            known.add(current)
            current = parent(current)
    children = {}
    for path in known:
        if path != parent(path):
            children.setdefault(parent(path), []).append(path)
    print("nodes %d seconds %.3f" % (len(known), time.perf_counter() - start))


if __name__ == "__main__":
    main()
