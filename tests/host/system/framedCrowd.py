# Raw framed connections to one queue of the controller, for the scripts
# that crowd its framed port: hostile ones that send their command and a
# first header and then nothing or a byte a second, honest ones whose data
# follow their header a little later, and jobs sent whole.  Each job's
# client writes all of its job, ends its sending side and then reads its
# answers to the end; the report says, one line each, how the job's
# connection ended ("JOB NAME answered in S s", "JOB NAME reset after S s")
# and how many hostile connections the controller closed ("ALL SENT" comes
# first, once every connection has written what it writes at once).
#
# Usage: framedCrowd.py HOST PORT QUEUE [--hostile N --trickle] [--late NAME]
#        [--jobs NAME...]
# --hostile N: N connections announcing 200 bytes, sent before the rest;
# --trickle: they send a byte each second, of a "%!PS-Adobe" line (which
# does not tell the job's kind yet); --late NAME: an honest job whose
# data follow its header a second later, sent after the hostile ones and
# before the jobs; --jobs: the jobs sent whole, all at once, after the
# others.  A job prints its name on the console (NAME print flush).
import argparse
import socket
import struct
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("host")
parser.add_argument("port", type=int)
parser.add_argument("queue")
parser.add_argument("--hostile", type=int, default=0)
parser.add_argument("--trickle", action="store_true")
parser.add_argument("--late")
parser.add_argument("--jobs", nargs="*", default=[])
args = parser.parse_args()
BOUND = 300  # seconds: a guard against a hang only


def connect():
    for _ in range(300):
        try:
            s = socket.create_connection((args.host, args.port))
            s.settimeout(BOUND)
            return s
        except OSError:
            time.sleep(0.1)
    raise SystemExit("no connection")


def command(length):
    return b"%" + args.queue.encode() + b"\n" + struct.pack(">II", length, 1)


def document(name):
    return b"%!PS\n(" + name.encode() + b") print flush\n"


def answers(s, name, since, report):
    """Reads the answers to their end; reports how the connection ended."""
    try:
        while True:
            header = s.recv(8, socket.MSG_WAITALL)
            if not header:
                break
            if len(header) < 8:
                raise ConnectionResetError
            length, _ = struct.unpack(">II", header)
            if length and len(s.recv(length, socket.MSG_WAITALL)) < length:
                raise ConnectionResetError
        report.append("JOB %s answered in %.1f s" % (name, time.monotonic() - since))
    except ConnectionResetError:
        report.append("JOB %s reset after %.1f s" % (name, time.monotonic() - since))
    except socket.timeout:
        report.append("JOB %s unanswered after %d s" % (name, BOUND))


hostile = [connect() for _ in range(args.hostile)]
for s in hostile:
    s.sendall(command(200))
closed = [False] * len(hostile)


def watch():
    """Until the controller has closed every hostile connection (a byte each
    second from each while it is open, when they trickle)."""
    start = time.monotonic()
    line = b"%!PS-Adobe-3.0\n"
    drips = 0
    while not all(closed) and time.monotonic() - start < BOUND:
        drip = line[drips % len(line):][:1]
        drips += 1
        for i, s in enumerate(hostile):
            if closed[i]:
                continue
            try:
                if args.trickle:
                    s.send(drip)
                s.setblocking(False)
                if s.recv(1) == b"":
                    closed[i] = True
            except BlockingIOError:
                pass
            except OSError:
                closed[i] = True
            finally:
                s.setblocking(True)
        time.sleep(1 if args.trickle else 0.1)


watcher = threading.Thread(target=watch)
watcher.start()
report = []
readers = []
if args.late:
    late = connect()
    late.sendall(command(len(document(args.late))))
    since = time.monotonic()


    def lateJob():
        time.sleep(1)
        late.sendall(document(args.late))
        late.shutdown(socket.SHUT_WR)
        answers(late, args.late, since, report)


    readers.append(threading.Thread(target=lateJob))
    readers[-1].start()
    time.sleep(0.2)
for name in args.jobs:
    s = connect()
    data = document(name)
    s.sendall(command(len(data)) + data)
    s.shutdown(socket.SHUT_WR)
    readers.append(threading.Thread(target=answers, args=(s, name, time.monotonic(), report)))
    readers[-1].start()
print("ALL SENT", flush=True)
for t in readers:
    t.join()
watcher.join()
for line in report:
    print(line)
print("HOSTILE closed %d of %d" % (sum(closed), len(hostile)))
