# One LPD connection that brings several jobs, for the scripts that send
# them: sub() is a receive-subcommand with its bytes, and sendAll() sends a
# whole stream, closes the sending side and tells whether every one of the
# steps was acknowledged.
import socket


def sub(kind, name, data):
    return bytes([kind]) + b"%d %s\n" % (len(data), name.encode()) + data + b"\0"


def sendAll(host, port, stream, steps):
    s = socket.create_connection((host, port))
    s.sendall(stream)
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while len(answer) < steps:
        got = s.recv(64)
        if not got:
            break
        answer += got
    return answer == b"\0" * steps
