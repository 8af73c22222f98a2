"""Network namespaces of this test run that make a small local network
reaching nothing else: two joined by one veth pair (VethPair), or any number
of hosts joined by a bridge in a namespace of its own (Switch).

Each host has loopback up and one interface "lan0" with multicast on, an
address of 192.0.2.0/24 (a range reserved for documentation, routed nowhere)
and a default route through that interface, so that a program asking which
local address routes outwards gets its lan0 address. Nothing in any namespace
routes packets, so nothing leaves the network. Needs root (`ip netns add`);
`shape` needs `tc` and the token bucket queue (sch_tbf) as well.

Names carry the process id of the run that made them; a run removes what
earlier runs that no longer exist left behind (a test killed by a time-out,
for example), and always what it made itself."""
import os
import secrets
import shutil
import subprocess

PREFIX = "tessaro-it-"
SUBNET_BITS = 24


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20,
                          check=check)


def _tc(namespace, *args, check=True):
    return subprocess.run(["ip", "netns", "exec", namespace, "tc", *args], capture_output=True,
                          text=True, timeout=20, check=check)


def alive(pid):
    """Whether process `pid` still exists."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _tag():
    return "%d-%s" % (os.getpid(), secrets.token_hex(3))


def host_address(index):
    """The address of host `index` (from 0): 192.0.2.1, 192.0.2.2, ..."""
    return "192.0.2.%d" % (index + 1)


def token_bucket(rate, burst, latency):
    """The tc arguments of a token bucket that lets `rate` through."""
    return ("tbf", "rate", rate, "burst", burst, "latency", latency)


def remove_stale():
    """Deletes the namespaces of earlier runs whose process has ended."""
    listing = _ip("netns", "list", check=False)
    for line in listing.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        owner = name[len(PREFIX):].split("-")[0]
        if owner.isdigit() and not alive(int(owner)):
            _ip("netns", "del", name, check=False)


def unavailable():
    """Why this machine cannot make the namespaces; None when it can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    probe = PREFIX + "%d-probe" % os.getpid()
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        return "ip netns add failed: " + made.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


def shaping_unavailable(queue=token_bucket("1gbit", "256kb", "50ms")):
    """Why `shape` cannot put `queue` on a link; None when it can. Tried on a
    veth pair of a namespace of its own, never on the host's interfaces."""
    why = unavailable()
    if why:
        return why
    if shutil.which("tc") is None:
        return "tc is not installed"
    probe = PREFIX + "%d-shape-probe" % os.getpid()
    _ip("netns", "add", probe)
    try:
        made = _ip("-n", probe, "link", "add", "probe0", "type", "veth", "peer", "name", "probe1",
                   check=False)
        if made.returncode != 0:
            return "no veth pair: " + made.stderr.strip()
        shaped = _tc(probe, "qdisc", "add", "dev", "probe0", "root", *queue, check=False)
        if shaped.returncode != 0:
            return "tc cannot add %s: %s" % (queue[0], shaped.stderr.strip())
        return None
    finally:
        _ip("netns", "del", probe, check=False)


class _Network:
    """Host namespaces of one local network; `launcher(i)` runs a program
    inside host i. A subclass makes `lan0` in each host and joins them."""

    def __init__(self, hosts, others=()):
        self.names = hosts
        self.addresses = tuple(host_address(i) for i in range(len(hosts)))
        self._made = []
        try:
            for name in (*hosts, *others):
                _ip("netns", "add", name)
                self._made.append(name)
            self._join()
            for name, address in zip(self.names, self.addresses):
                inside = ("-n", name)
                _ip(*inside, "link", "set", "lo", "up")
                _ip(*inside, "address", "add", "%s/%d" % (address, SUBNET_BITS), "dev", "lan0")
                _ip(*inside, "link", "set", "lan0", "multicast", "on")
                _ip(*inside, "link", "set", "lan0", "up")
                _ip(*inside, "route", "add", "default", "dev", "lan0")
        except BaseException:
            self.remove()
            raise

    def _join(self):
        raise NotImplementedError

    def add_address(self, side, address):
        """Gives host `side` one more address of the subnet, as a second host
        behind the same link."""
        _ip("-n", self.names[side], "address", "add", "%s/%d" % (address, SUBNET_BITS),
            "dev", "lan0")

    def shape(self, queue):
        """Puts the queue (see token_bucket) on every host's lan0: what a host
        sends goes out at most as fast as its link of that rate would carry it."""
        for name in self.names:
            _tc(name, "qdisc", "add", "dev", "lan0", "root", *queue)

    def launcher(self, side):
        return ("ip", "netns", "exec", self.names[side])

    def remove(self):
        """Deletes the namespaces and with them their links. Processes still
        running inside must have been ended first."""
        for name in self._made:
            _ip("netns", "del", name, check=False)
        self._made = []


class VethPair(_Network):
    """Sides 0 and 1 at the two ends of one veth pair."""

    def __init__(self):
        tag = _tag()
        super().__init__((PREFIX + tag + "-a", PREFIX + tag + "-b"))

    def _join(self):
        # Each end is made inside its namespace, so the host never sees it.
        _ip("link", "add", "lan0", "netns", self.names[0], "type", "veth",
            "peer", "name", "lan0", "netns", self.names[1])


class Switch(_Network):
    """`hosts` hosts, each with a veth pair to a port of one bridge in a
    namespace of its own; the bridge floods multicast to every port."""

    def __init__(self, hosts):
        tag = _tag()
        self.bridge = PREFIX + tag + "-sw"
        super().__init__(tuple(PREFIX + tag + "-h%d" % i for i in range(hosts)), (self.bridge,))

    def _join(self):
        inside = ("-n", self.bridge)
        _ip(*inside, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        for i, name in enumerate(self.names):
            port = "port%d" % i
            _ip("link", "add", "lan0", "netns", name, "type", "veth",
                "peer", "name", port, "netns", self.bridge)
            _ip(*inside, "link", "set", port, "master", "br0")
            _ip(*inside, "link", "set", port, "up")
        _ip(*inside, "link", "set", "br0", "up")
