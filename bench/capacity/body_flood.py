"""Many clients at once send a large body to a route that never reads one; prints the server's
RSS before, at its peak and after, and the status lines of the answers.

    python3 bench/capacity/body_flood.py PORT PID [CLIENTS] [BYTES]   # defaults 40, 31457280
"""
import socket
import sys
import threading
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 40
size = int(sys.argv[4]) if len(sys.argv) > 4 else 31457280


def rss_mb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) // 1024
    return -1


def client(answers):
    chunk = b"b" * (1 << 20)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"POST /robots.txt HTTP/1.1\r\nHost: t\r\nContent-Length: {size}\r\n\r\n".encode())
        try:
            for _ in range(0, size, len(chunk)):
                s.sendall(chunk)
            answers.append(s.recv(64).split(b"\r\n")[0].decode())
        except OSError as e:
            answers.append(type(e).__name__)


before = rss_mb()
peak = before
done = False


def sample():
    global peak
    while not done:
        peak = max(peak, rss_mb())
        time.sleep(0.02)


sampler = threading.Thread(target=sample)
sampler.start()
answers = []
threads = [threading.Thread(target=client, args=(answers,)) for _ in range(clients)]
start = time.time()
for t in threads:
    t.start()
for t in threads:
    t.join()
took = time.time() - start
time.sleep(0.5)
done = True
sampler.join()
print(f"  {clients} clients x POST /robots.txt with a {size}-byte body, done in {took:.1f} s")
print(f"  server VmRSS before {before} MB, peak {peak} MB, after {rss_mb()} MB")
print("  answers: " + ", ".join(f"{a} x{answers.count(a)}" for a in sorted(set(answers))))
