"""What the Python tests share (where sockets may be opened); see test_net.h."""
import socket
import time


def in_private_network():
    """True in a network namespace without any interface but loopback (scripts/test.sh)."""
    with open("/proc/self/net/dev") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def wait_for(condition, seconds):
    """Polls `condition` until it holds or `seconds` have passed; its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()
