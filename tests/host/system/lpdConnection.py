"""One LPD connection that brings jobs to a queue, each a data file and then
its control file, as LPRng orders them (RFC 1179 allows several on one
connection).  Used by the system tests' scripts:

    sys.path.insert(0, FOLDER); from lpdConnection import send_jobs
"""
import socket


def sub(kind, name, data):
    """A receive-job sub-command with its file and the zero after it."""
    return bytes([kind]) + b"%d %s\n" % (len(data), name.encode()) + data + b"\0"


def send_jobs(host, port, queue, jobs):
    """jobs: (data file name, data, control file name, control) each.
    Whether every step was acknowledged."""
    stream = b"\2" + queue.encode() + b"\n"
    steps = 1
    for df, data, cf, control in jobs:
        stream += sub(3, df, data) + sub(2, cf, control)
        steps += 4
    s = socket.create_connection((host, port))
    s.sendall(stream)
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while len(answer) < steps:
        got = s.recv(4096)
        if not got:
            break
        answer += got
    return answer == b"\0" * steps
