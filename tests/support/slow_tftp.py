#!/usr/bin/python3
"""A TFTP server for tests of slow links: serves the files of a folder on
ADDRESS:69 (octet mode, the blksize option) and pauses DELAY seconds before
every data block; with DELAY "silent" it reads requests and never answers.

usage: slow_tftp.py FOLDER ADDRESS DELAY
Prints "ready" once bound. One transfer at a time, which is all a device asks.
"""
import os
import socket
import struct
import sys
import time


def serve(folder, peer, request, delay):
    parts = request[2:].split(b"\0")
    name = os.path.basename(parts[0].decode("latin-1"))
    opts = {parts[i].decode().lower(): parts[i + 1].decode() for i in range(2, len(parts) - 1, 2)}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[2], 0))
    sock.settimeout(1.0)
    try:
        data = open(os.path.join(folder, name), "rb")
    except OSError:
        sock.sendto(struct.pack("!HH", 5, 1) + b"File not found\0", peer)
        return
    size = 512
    packet = None
    if "blksize" in opts:
        size = min(int(opts["blksize"]), 65464)
        packet = struct.pack("!H", 6) + b"blksize\0" + str(size).encode() + b"\0"
        expect_ack = 0
    block = 0
    while True:
        if packet is None:
            chunk = data.read(size)
            block += 1
            time.sleep(delay)
            packet = struct.pack("!HH", 3, block & 0xFFFF) + chunk
            expect_ack = block & 0xFFFF
        for _ in range(5):
            sock.sendto(packet, peer)
            try:
                answer, _ = sock.recvfrom(65536)
            except socket.timeout:
                continue
            if len(answer) >= 4 and struct.unpack("!HH", answer[:4]) == (4, expect_ack):
                break
        else:
            return
        if packet[1] == 3 and len(packet) - 4 < size:
            return
        packet = None


def main():
    folder, address, delay = sys.argv[1], sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((address, 69))
    print("ready", flush=True)
    while True:
        request, peer = listener.recvfrom(65536)
        if delay != "silent" and request[:2] == b"\0\1":
            serve(folder, peer, request, float(delay))


if __name__ == "__main__":
    main()
