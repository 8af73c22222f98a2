"""A stranger's churn: threads that open TCP connections to one address and
port as fast as they can, from a source address of their own, send nothing,
and each close their own oldest beyond the number it holds, with a reset. It
prints "started" once the threads run; a line "count" on standard input
prints how many connections they have opened so far, and the end of its input
stops them and prints how many they opened in all.

Usage: python3 churn.py SOURCE ADDRESS PORT [THREADS [HOLD]]"""
import collections
import resource
import socket
import struct
import sys
import threading


def churn(source, target, hold, stop, opened, index):
    held = collections.deque()
    reset = struct.pack("ii", 1, 0)
    while not stop.is_set():
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.settimeout(5)
        try:
            conn.bind((source, 0))
            conn.connect(target)
        except OSError:
            conn.close()
            continue
        opened[index] += 1
        held.append(conn)
        if len(held) > hold:
            oldest = held.popleft()
            oldest.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
            oldest.close()
    for conn in held:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
        conn.close()


def main():
    source, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 6
    hold = int(sys.argv[5]) if len(sys.argv) > 5 else 400
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stop = threading.Event()
    opened = [0] * threads
    workers = [threading.Thread(target=churn,
                                args=(source, (address, port), hold, stop, opened, i))
               for i in range(threads)]
    for worker in workers:
        worker.start()
    print("started", flush=True)
    for line in sys.stdin:
        if line.strip() == "count":
            print(sum(opened), flush=True)
    stop.set()
    for worker in workers:
        worker.join()
    print(sum(opened), flush=True)


if __name__ == "__main__":
    main()
