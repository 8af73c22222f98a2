"""An independent multicast-DNS peer for the daemon's interoperability test.

Registers one service, resolves the one named by --find, prints what it found as
one JSON line, then waits for a line on standard input before unregistering.
Runs on 127.0.0.1 only (the test's private network namespace).
"""
import argparse
import json
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf

TYPE = "_tessaro._tcp.local."


class Watch(ServiceListener):
    def __init__(self, name):
        self.name = name
        self.seen = threading.Event()

    def add_service(self, zc, type_, name):
        if name == self.name:
            self.seen.set()

    def update_service(self, zc, type_, name):
        self.add_service(zc, type_, name)

    def remove_service(self, zc, type_, name):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--find", required=True)
    p.add_argument("--register", required=True)
    p.add_argument("--port", type=int, required=True)
    args = p.parse_args()

    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    mine = ServiceInfo(
        TYPE,
        f"{args.register}.{TYPE}",
        addresses=[socket.inet_aton("127.0.0.1")],
        port=args.port,
        properties={"side": "python"},
        server="py-peer.local.",
    )
    zc.register_service(mine)

    watch = Watch(args.find)
    browser = ServiceBrowser(zc, TYPE, watch)
    report = {"found": False}
    if watch.seen.wait(20):
        info = zc.get_service_info(TYPE, args.find, timeout=10000)
        if info is not None:
            report = {
                "found": True,
                "server": info.server,
                "port": info.port,
                "addresses": info.parsed_addresses(),
                "properties": {k.decode(): (v or b"").decode() for k, v in info.properties.items()},
            }
    print(json.dumps(report), flush=True)

    sys.stdin.readline()
    browser.cancel()
    zc.unregister_service(mine)
    zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
