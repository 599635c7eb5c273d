# One LPD connection that brings several jobs, for the scripts that send
# them (RFC 1179 allows several on one connection): sub() is a
# receive-subcommand with its bytes, sendAll() sends a whole stream, closes
# the sending side and tells whether every one of the steps was
# acknowledged, and send_jobs() sends jobs to a queue, each a data file and
# then its control file, as LPRng orders them; send_each() sends each job on
# a connection of its own, many side by side.
import socket


def sub(kind, name, data):
    return bytes([kind]) + b"%d %s\n" % (len(data), name.encode()) + data + b"\0"


def sendAll(host, port, stream, steps):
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


def send_jobs(host, port, queue, jobs):
    """jobs: (data file name, data, control file name, control) each."""
    stream = b"\2" + queue.encode() + b"\n"
    steps = 1
    for df, data, cf, control in jobs:
        stream += sub(3, df, data) + sub(2, cf, control)
        steps += 4
    return sendAll(host, port, stream, steps)


def send_each(host, port, queue, jobs, at_once):
    """Each job on a connection of its own, as lpr sends it, at_once of
    them side by side; a connection the listener's backlog refuses is
    tried again a moment later.  Whether every job was acknowledged."""
    import concurrent.futures
    import time

    def one(job):
        for _ in range(100):
            try:
                return send_jobs(host, port, queue, [job])
            except OSError:
                time.sleep(0.1)
        return False

    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        return all(pool.map(one, jobs))
