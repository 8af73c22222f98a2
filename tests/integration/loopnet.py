"""Puts this test process, and every process it starts from then on, into a
network namespace of its own whose only interface is loopback. Programs
there reach one another on 127.0.0.1 and nothing else: no multicast
interface, so devices find no direct path to each other and everything goes
through the server."""
import ctypes
import os
import subprocess

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000


def enter():
    """Enters the namespace; None when done, else why it could not be made.
    Call it before any thread is started (a new user namespace, needed
    without root, takes only a process with one thread)."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    flags = CLONE_NEWNET if os.geteuid() == 0 else CLONE_NEWNET | CLONE_NEWUSER
    if libc.unshare(flags) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno())
    if flags & CLONE_NEWUSER:
        for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid),
                           ("gid_map", "0 %d 1" % gid)):
            with open("/proc/self/" + name, "w") as f:
                f.write(text)
    up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    if up.returncode != 0:
        return "ip link set lo up: " + up.stderr.strip()
    return None
