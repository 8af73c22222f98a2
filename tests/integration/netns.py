"""Two network namespaces of this test run joined by one veth pair: a small
local network of two machines that reaches nothing else.

Each side has loopback up and one veth interface with multicast on, an address
of 192.0.2.0/24 (a range reserved for documentation, routed nowhere) and a
default route through that interface, so that a program asking which local
address routes outwards gets its veth address. Nothing in either namespace
forwards packets, so nothing leaves the pair. Needs root (`ip netns add`).

Names carry the process id of the run that made them; a run removes what
earlier runs that no longer exist left behind (a test killed by a time-out,
for example), and always what it made itself."""
import os
import secrets
import subprocess

PREFIX = "tessaro-it-"
SUBNET_BITS = 24
ADDRESSES = ("192.0.2.1", "192.0.2.2")


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20,
                          check=check)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale():
    """Deletes the namespaces of earlier runs whose process has ended."""
    listing = _ip("netns", "list", check=False)
    for line in listing.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        owner = name[len(PREFIX):].split("-")[0]
        if owner.isdigit() and not _alive(int(owner)):
            _ip("netns", "del", name, check=False)


def unavailable():
    """Why this machine cannot make the pair; None when it can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    probe = PREFIX + "%d-probe" % os.getpid()
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        return "ip netns add failed: " + made.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


class VethPair:
    """Sides 0 and 1; `launcher(i)` runs a program inside side i."""

    def __init__(self):
        tag = "%d-%s" % (os.getpid(), secrets.token_hex(3))
        self.names = (PREFIX + tag + "-a", PREFIX + tag + "-b")
        self.addresses = ADDRESSES
        self._made = []
        try:
            self._build()
        except BaseException:
            self.remove()
            raise

    def _build(self):
        for name in self.names:
            _ip("netns", "add", name)
            self._made.append(name)
        # Each end is made inside its namespace, so the host never sees it.
        _ip("link", "add", "lan0", "netns", self.names[0], "type", "veth",
            "peer", "name", "lan0", "netns", self.names[1])
        for name, address in zip(self.names, self.addresses):
            inside = ("-n", name)
            _ip(*inside, "link", "set", "lo", "up")
            _ip(*inside, "address", "add", "%s/%d" % (address, SUBNET_BITS), "dev", "lan0")
            _ip(*inside, "link", "set", "lan0", "multicast", "on")
            _ip(*inside, "link", "set", "lan0", "up")
            _ip(*inside, "route", "add", "default", "dev", "lan0")

    def add_address(self, side, address):
        """Gives side `side` one more address of the subnet, as a second host
        behind the same link."""
        _ip("-n", self.names[side], "address", "add", "%s/%d" % (address, SUBNET_BITS),
            "dev", "lan0")

    def launcher(self, side):
        return ("ip", "netns", "exec", self.names[side])

    def remove(self):
        """Deletes both namespaces and with them the veth pair. Processes
        still running inside must have been ended first."""
        for name in self._made:
            _ip("netns", "del", name, check=False)
        self._made = []
