#!/usr/bin/env python3
"""An independent reader of sealed archives, written from docs/archive-format.md alone.

sealed_reader.py ARCHIVE [--password-stdin]: reads every volume, checks every chunk, walks the
archive stream and compares each entry with the file at its path (contents, mode, link target).
Prints one line per entry and "OK" at the end; exits 1 with the reason on the first difference.
Needs python3-cryptography.
"""
import hashlib
import os
import stat
import struct
import sys
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

MAGIC = b"\x89ZARS\r\n\x1a"


def fail(message):
    print("sealed_reader: " + message, file=sys.stderr)
    sys.exit(1)


def volume_path(first, n):
    stem, _ = os.path.splitext(first)
    return "%s.%03d" % (stem, n % 1000)


def chunks(first, password):
    """Yields the plain bytes of every chunk of the archive, in order."""
    n, key, first_header = 1, None, None
    while True:
        path = first if n == 1 else volume_path(first, n)
        with open(path, "rb") as f:
            data = f.read()
        start, tag = struct.unpack("<qI", data[-12:])
        if tag != 0x4145535A:
            fail("%s: no trailer" % path)
        base = start if n == 1 else 0
        header = data[base:base + 56]
        if header[:8] != MAGIC:
            fail("%s: no header" % path)
        version, protection, _, chunk_size, iterations = struct.unpack("<HBBII", header[8:20])
        salt, set_id, volume = header[20:36], header[36:52], struct.unpack("<I", header[52:56])[0]
        if version != 1 or volume != n:
            fail("%s: version %d, volume %d" % (path, version, volume))
        if first_header is None:
            first_header = header
            if protection == 1:
                kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
                key = AESGCM(kdf.derive(password))
        elif header[36:52] != first_header[36:52]:
            fail("%s: another set" % path)
        tag_size = 16 if protection == 1 else 32
        region = data[base + 56:len(data) - 12]
        record = chunk_size + tag_size
        count = (len(region) + record - 1) // record
        for k in range(count):
            piece = region[k * record:(k + 1) * record]
            body, tag = piece[:-tag_size], piece[-tag_size:]
            flags = [0] if k + 1 < count else [2, 1]
            plain = None
            for flag in flags:
                aad = header + struct.pack("<QB", k, flag)
                if protection == 1:
                    nonce = struct.pack("<IQ", volume, k)
                    try:
                        plain = key.decrypt(nonce, body + tag, aad)
                    except Exception:
                        continue
                elif hashlib.sha256(aad + body).digest() == tag:
                    plain = body
                if plain is not None:
                    last = flag
                    break
            if plain is None:
                fail("%s: chunk %d does not authenticate" % (path, k))
            yield plain
        if last == 2:
            return
        n += 1


class Stream:
    def __init__(self, pieces):
        self.pieces, self.buffer = pieces, b""

    def read(self, n):
        while len(self.buffer) < n:
            try:
                self.buffer += next(self.pieces)
            except StopIteration:
                fail("the stream ends inside a record")
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def u8(self):
        return self.read(1)[0]

    def u32(self):
        return struct.unpack("<I", self.read(4))[0]

    def i32(self):
        return struct.unpack("<i", self.read(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.read(8))[0]


def main():
    archive = sys.argv[1]
    password = sys.stdin.buffer.readline().rstrip(b"\r\n") if "--password-stdin" in sys.argv else b""
    s = Stream(chunks(archive, password))
    if s.read(4) != b"ZST1":
        fail("no stream magic")
    s.read(s.u32())  # title
    s.u64()  # total size
    count = s.u32()
    seen = 0
    while True:
        kind = s.u8()
        if kind == 0:
            if s.u32() != seen or seen != count:
                fail("entry count")
            break
        seen += 1
        name = s.read(s.u32()).decode("utf-8", "surrogateescape")
        mode, uid, gid = s.u32(), s.u32(), s.u32()
        s.read(s.u8())  # user
        s.read(s.u8())  # group
        mtime, atime, attributes, size = s.u64(), s.u64(), s.u32(), s.u64()
        st = os.lstat(name)
        if mode & 0o7777 != stat.S_IMODE(st.st_mode) or stat.S_IFMT(mode) != stat.S_IFMT(st.st_mode):
            fail("%s: mode %o, on disk %o" % (name, mode, st.st_mode))
        if kind == 3:
            target = s.read(size)
            if os.readlink(name.encode("utf-8", "surrogateescape")) != target:
                fail("%s: link target differs" % name)
        elif kind == 1:
            data = bytearray()
            while True:
                length = s.i32()
                if length == 0:
                    break
                payload = s.read(abs(length))
                data += zlib.decompress(payload) if length > 0 else payload
            if s.u64() != len(data):
                fail("%s: byte count" % name)
            with open(name, "rb") as f:
                if f.read() != bytes(data):
                    fail("%s: contents differ" % name)
        print("%d %o %s" % (kind, mode, name))
    try:
        next(s.pieces)
        fail("chunks after the end")
    except StopIteration:
        pass
    if s.buffer:
        fail("bytes after the end")
    print("OK")


main()
