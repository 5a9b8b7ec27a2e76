#!/usr/bin/env python3
"""Failover of a Valkey Cluster primary as the site sees it.

Starts a six-node Redis Cluster (three primaries, three replicas) on loopback ports with
`--cluster-node-timeout NODE_TIMEOUT` (ms, default 1000), and the release binary in content mode
over it and over the WebDAV store of scripts/services (WEBDAV_ORIGIN, TEST_PW), with
ANSWER_MEMORY=0 so that every page request reads the cache. Per round it kills (SIGKILL) the
primary that holds PAGE's Markdown entry, requests PAGE every 10 ms, and prints: when the
replica said it was primary, when the first request was answered with a cache hit on it (its
keyspace_hits moved), how many requests failed (none should) and the slowest request meanwhile.
The killed node is started again (it rejoins as a replica) before the next round. ROUNDS rounds
(default 3), then the medians.
"""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BINARY = os.environ["MORGENFELD_BINARY"]
ROUNDS = int(os.environ.get("ROUNDS", "3"))
NODE_TIMEOUT = os.environ.get("NODE_TIMEOUT", "1000")
PAGE = os.environ.get("PAGE", "/de/kueste")
KEY = os.environ.get("KEY", "webdav:read:/kueste/index.md")


def free_port(below=65536):
    """A free loopback port under `below` (a cluster node's bus is its port + 10000)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port < below:
            return port


def command(port, *words, timeout=1.0):
    """One command to the node on `port`; its reply as text (arrays joined by new lines)."""
    out = b"*%d\r\n" % len(words) + b"".join(
        b"$%d\r\n%s\r\n" % (len(w.encode()), w.encode()) for w in words)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(out)
        f = s.makefile("rb")
        return read_reply(f)


def read_reply(f):
    line = f.readline().rstrip(b"\r\n")
    kind, rest = line[:1], line[1:]
    if kind in (b"+", b":"):
        return rest.decode()
    if kind == b"-":
        raise RuntimeError(rest.decode())
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        data = f.read(n + 2)[:-2]
        return data.decode(errors="replace")
    if kind == b"*":
        return [read_reply(f) for _ in range(int(rest))]
    raise RuntimeError("unexpected reply %r" % line)


def info_field(port, section, name):
    for line in command(port, "INFO", section).splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].strip()
    return None


class Cluster:
    def __init__(self, work):
        self.work = work
        self.ports = [free_port(below=55535) for _ in range(6)]
        self.procs = {}
        try:
            for port in self.ports:
                self.start(port)
            for port in self.ports:
                wait(lambda p=port: ping(p), "node %d" % port)
            subprocess.run(["redis-cli", "--cluster", "create"] +
                           ["127.0.0.1:%d" % p for p in self.ports] +
                           ["--cluster-replicas", "1", "--cluster-yes"],
                           check=True, stdout=subprocess.DEVNULL)
            self.wait_ok()
            self.wait_replicas()
        except BaseException:
            self.stop()
            raise

    def wait_replicas(self):
        """Until every shard has a replica whose link to its primary is up."""
        def ok():
            live = next(p for p in self.ports if self.procs[p].poll() is None)
            for _, _, _, *replicas in command(live, "CLUSTER", "SLOTS"):
                if not replicas:
                    return False
                port = int(replicas[0][1])
                if info_field(port, "replication", "master_link_status") != "up":
                    return False
            return True
        wait(ok, "replicas in sync", 60)

    def start(self, port):
        d = os.path.join(self.work, str(port))
        os.makedirs(d, exist_ok=True)
        self.procs[port] = subprocess.Popen(
            ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--dir", d,
             "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
             "--cluster-node-timeout", NODE_TIMEOUT, "--save", "", "--appendonly", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self, port):
        self.procs[port].send_signal(signal.SIGKILL)
        self.procs[port].wait()

    def wait_ok(self):
        def ok():
            return all(info_ok(p) for p in self.ports if self.procs[p].poll() is None)
        wait(ok, "cluster_state:ok", 60)

    def nodes(self):
        """(port, role, primary id, id) of every node as the first live node sees them."""
        live = next(p for p in self.ports if self.procs[p].poll() is None)
        out = []
        for line in command(live, "CLUSTER", "NODES").splitlines():
            parts = line.split()
            port = int(parts[1].split("@")[0].rsplit(":", 1)[1])
            role = "primary" if "master" in parts[2] else "replica"
            out.append((port, role, parts[3], parts[0]))
        return out

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()


def ping(port):
    try:
        return command(port, "PING") == "PONG"
    except OSError:
        return False


def info_ok(port):
    try:
        return command(port, "CLUSTER", "INFO").find("cluster_state:ok") >= 0
    except (OSError, RuntimeError):
        return False


def wait(ok, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ok():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def get(url):
    start = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    except OSError:
        status = 0
    return status, time.monotonic() - start


def owner_and_replica(cluster):
    slot = int(command(cluster.ports[0], "CLUSTER", "KEYSLOT", KEY))
    for start, end, primary, *replicas in command(cluster.ports[0], "CLUSTER", "SLOTS"):
        if int(start) <= slot <= int(end):
            return int(primary[1]), int(replicas[0][1])
    raise RuntimeError("no owner for slot %d" % slot)


def round_once(cluster, url):
    primary, replica = owner_and_replica(cluster)
    for _ in range(3):
        get(url)
    if command(primary, "EXISTS", KEY) != "1":
        raise RuntimeError(KEY + " is not cached on its primary; set KEY to an entry PAGE reads")
    hits = int(info_field(replica, "stats", "keyspace_hits"))
    t0 = time.monotonic()
    cluster.kill(primary)
    promoted = first_hit = None
    failed = 0
    slowest = 0.0
    while first_hit is None and time.monotonic() - t0 < 60:
        status, took = get(url)
        slowest = max(slowest, took)
        failed += status != 200
        now = time.monotonic() - t0
        if promoted is None and info_field(replica, "replication", "role") == "master":
            promoted = now
        if int(info_field(replica, "stats", "keyspace_hits")) > hits:
            first_hit = now
        time.sleep(0.01)
    cluster.start(primary)
    cluster.wait_ok()
    wait(lambda: all(r == "replica" for p, r, _, _ in cluster.nodes() if p == primary),
         "the killed node back as a replica")
    cluster.wait_replicas()
    return promoted, first_hit, failed, slowest


def main():
    work = tempfile.mkdtemp()
    try:
        cluster = Cluster(work)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    port = free_port()
    env = dict(os.environ, PORT=str(port), SITE_MODE="content", ANSWER_MEMORY="0",
               LOG_LEVEL="warn", VALKEY_ADDR=",".join("127.0.0.1:%d" % p for p in cluster.ports))
    site = subprocess.Popen([BINARY], env=env, stderr=open(os.path.join(work, "site.log"), "w"))
    try:
        url = "http://127.0.0.1:%d%s" % (port, PAGE)
        wait(lambda: get(url)[0] == 200, "the site")
        results = []
        for i in range(ROUNDS):
            promoted, first_hit, failed, slowest = round_once(cluster, url)
            results.append((promoted, first_hit))
            print("round %d: replica primary after %s s, first cache hit after %s s, "
                  "%d failed requests, slowest request %.3f s" %
                  (i + 1, fmt(promoted), fmt(first_hit), failed, slowest))
        ok = [r for r in results if r[1] is not None]
        if ok:
            print("median: replica primary after %.3f s, first cache hit after %.3f s "
                  "(spread %.3f-%.3f), node timeout %s ms" %
                  (statistics.median(r[0] for r in ok), statistics.median(r[1] for r in ok),
                   min(r[1] for r in ok), max(r[1] for r in ok), NODE_TIMEOUT))
    finally:
        site.send_signal(signal.SIGTERM)
        site.wait()
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


def fmt(t):
    return "never" if t is None else "%.3f" % t


if __name__ == "__main__":
    sys.exit(main())
