"""Opens idle TCP connections to one address and port, as a stranger on the
network would, and holds them open without sending a byte.

Usage: python3 idle_flood.py ADDRESS PORT [SOURCE]
(SOURCE: the local address to connect from)
Commands on standard input, one a line: "open N" opens connections until N
are open and prints how many are; "close" closes them all and prints 0. It
ends when its input ends. Its own limit of open files is raised to the hard
limit first."""
import resource
import socket
import sys


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    source = sys.argv[3] if len(sys.argv) > 3 else None
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "open":
            wanted = int(words[1])
            while len(held) < wanted:
                conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                conn.settimeout(30)
                try:
                    if source:
                        conn.bind((source, 0))
                    conn.connect((address, port))
                except OSError:
                    conn.close()
                    break
                held.append(conn)
        elif words[0] == "close":
            for conn in held:
                conn.close()
            held = []
        print(len(held), flush=True)


if __name__ == "__main__":
    main()
