"""Reaching a program that runs inside a network namespace (needs root)."""
import ctypes
import os
import socket

CLONE_NEWNET = 0x40000000


def connect_in_netns(netns, address, timeout):
    """A TCP connection made from inside the named network namespace (it stays
    there); only the calling thread enters the namespace, and only for the
    connect."""
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/thread-self/ns/net") as home, open("/run/netns/" + netns) as there:
        if libc.setns(there.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + netns)
        try:
            return socket.create_connection(address, timeout)
        finally:
            if libc.setns(home.fileno(), CLONE_NEWNET) != 0:
                # A thread left in the other namespace would talk to the wrong network.
                os._exit(70)
