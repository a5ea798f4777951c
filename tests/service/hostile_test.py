#!/usr/bin/env python3
"""Hostile clients against a running velmora-service, with real sockets.

Each case starts the service executable itself (loopback only, a fresh database), replays
one family of attacks and asserts the fixed behaviour. Python 3 standard library only (and
the openssl command for the cases with client certificates). Every loop is bounded in
count and time.

    hostile_test.py --service build/tools/velmora-service/velmora-service CASE [CASE...]
    hostile_test.py --service ... --list

ctest runs each case as its own test (tests/service/CMakeLists.txt). --no-memory leaves
out the resident-size assertions (sanitizer builds keep freed memory on purpose).
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wire_names import M, OP, path  # noqa: E402  (the protocol's names, from its header)

SERVICE = None
CHECK_MEMORY = True
FACTOR = 1.0  # time bounds are multiplied by this (sanitizer builds are slower)
MIB = 1024 * 1024
# Request lines written by hand, for the cases that speak raw HTTP.
POST_WRITE = "POST " + path(OP.write) + " HTTP/1.1\r\n"
POST_READ = "POST " + path(OP.read) + " HTTP/1.1\r\n"


class Service:
    """The executable in a child process, with its own temporary data folder."""

    def __init__(self, *extra, https=False, db=None, data=None, wrap=None):
        self.dir = tempfile.mkdtemp(prefix="velmora-hostile-")
        self.data = data or os.path.join(self.dir, "data")
        self.db = db or os.path.join(self.dir, "velmora.db")
        self.https = https
        self.args = ["--listen", "127.0.0.1:0", "--data", self.data, "--db", self.db]
        if not https:
            self.args.append("--http")
        self.args += list(extra)
        self.wrap = wrap or []
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.wrap + [SERVICE] + self.args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening "):
            self.proc.kill()
            raise AssertionError("service did not start: %r %s" % (line, self.proc.stderr.read()))
        self.origin = line.split(" ", 1)[1]
        self.port = int(self.origin.rsplit(":", 1)[1])
        self.pid = self.service_pid()

    def service_pid(self):
        if not self.wrap:
            return self.proc.pid
        # Wrapped (unshare ... velmora-service): the service is the wrapper's descendant.
        for _ in range(100):
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open("/proc/%s/stat" % entry) as f:
                            fields = f.read().rsplit(")", 1)[1].split()
                        if int(fields[1]) == self.proc.pid:
                            return int(entry)
                    except OSError:
                        pass
            time.sleep(0.02)
        return self.proc.pid

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            os.kill(self.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise AssertionError("service did not stop within %d s" % timeout)
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def rss_kib(self):
        """Resident and peak resident size of the service, KiB."""
        values = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
        return values["VmRSS"], values["VmHWM"]

    def tls_context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.data, "cert.pem"))
        return ctx

    def raw(self, timeout=10, source=None):
        """A connected socket (TLS-wrapped for https), from `source` when given."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                        source_address=(source, 0) if source else None)
        if self.https:
            sock = self.tls_context().wrap_socket(sock, server_hostname="127.0.0.1")
        return sock

    def client(self, timeout=10):
        if self.https:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=self.tls_context())
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def call(self, operation, body, conn=None, headers=None):
        """One POST; (status, parsed JSON reply)."""
        own = conn is None
        conn = conn or self.client()
        try:
            data = body if isinstance(body, (bytes, bytearray)) else json.dumps(body).encode()
            hdrs = {"Content-Type": "application/json"}
            hdrs.update(headers or {})
            conn.request("POST", path(operation), body=data, headers=hdrs)
            res = conn.getresponse()
            payload = res.read()
            return res.status, json.loads(payload)
        finally:
            if own:
                conn.close()

    def write(self, key, value, team="t"):
        return self.call(OP.write, {M.team: team, M.tag: "g", M.key: key, M.value: value})

    def read(self, key, team="t"):
        status, reply = self.call(OP.read, {M.team: team, M.tag: "g", M.key: key})
        assert status == 200, reply
        return reply["d"]


def records(text):
    """The record format's decoding, enough for message replies: key -> value."""
    out = {}
    if text == "":
        return out
    for record in text.split("\u00a7"):
        key, _, value = record.partition("|")
        out[key] = value.replace("~", "|")
    return out


def read_reply(sock, limit=10):
    """Reads one HTTP reply from a raw socket: (status, headers dict, body bytes), or None
    when the connection ended first."""
    sock.settimeout(limit)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


# ---- cases ------------------------------------------------------------------------------

def hidden_write(key):
    body = json.dumps({M.team: "t", M.tag: "g", M.key: key, M.value: "smuggled"})
    return (POST_WRITE + "Host: x\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n%s" % (len(body), body))


def smuggling_shapes():
    """(name, raw request) pairs: each hides a write in what a lenient parser reads as a body."""
    hidden = hidden_write("KEY")
    outer = json.dumps({M.team: "t", M.tag: "g", M.key: "outer"}, separators=(",", ":"))
    chunk = "%x\r\n%s\r\n0\r\n\r\n" % (len(outer), outer)
    head = POST_READ + "Host: x\r\nContent-Type: application/json\r\n"
    shapes = [
        ("cl_and_te", head + "Content-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n" % len(chunk) + chunk + hidden),
        ("te_and_cl", head + "Transfer-Encoding: chunked\r\nContent-Length: %d\r\n\r\n" % (len(chunk) + len(hidden))
         + chunk + hidden),
        ("two_lengths", head + "Content-Length: %d\r\nContent-Length: %d\r\n\r\n" % (len(outer), len(outer) + len(hidden))
         + outer + hidden),
        ("same_length_twice", head + "Content-Length: %d\r\nContent-Length: %d\r\n\r\n" % (len(outer), len(outer))
         + outer + hidden),
        ("length_list", head + "Content-Length: %d, %d\r\n\r\n" % (len(outer), len(outer)) + outer + hidden),
        ("plus_length", head + "Content-Length: +%d\r\n\r\n" % len(outer) + outer + hidden),
        ("negative_length", head + "Content-Length: -1\r\n\r\n" + outer + hidden),
        ("exponent_length", head + "Content-Length: 1e23\r\n\r\n" + outer + hidden),
        ("te_gzip", head + "Transfer-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(outer) + outer + hidden),
        ("te_gzip_alone", head + "Transfer-Encoding: gzip\r\n\r\n" + chunk + hidden),
        ("te_gzip_chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk + hidden),
        ("te_chunked_identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunk + hidden),
        ("te_capital", head + "Transfer-Encoding: Chunked\r\n\r\n" + chunk + hidden),
        ("te_twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + hidden),
        ("te_space_before_colon", head + "Transfer-Encoding : chunked\r\n\r\n" + chunk + hidden),
        ("te_folded", head + "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunk + hidden),
        ("bare_lf", head.replace("\r\n", "\n") + "Content-Length: %d\n\n" % len(outer) + outer + hidden),
        # Which site a request is for, as two parties could read it differently.
        ("two_hosts", head.replace("Host: x\r\n", "Host: x\r\nHost: y\r\n") + "Content-Length: %d\r\n\r\n"
         % len(outer) + outer + hidden),
        ("no_host", head.replace("Host: x\r\n", "") + "Content-Length: %d\r\n\r\n" % len(outer) + outer + hidden),
    ]
    return shapes


def case_smuggling(https):
    with Service(https=https) as svc:
        for name, raw in smuggling_shapes():
            key = "smuggled-" + name
            raw = raw.replace("KEY", key)
            sock = svc.raw()
            started = time.monotonic()
            sock.sendall(raw.encode())
            reply = read_reply(sock)
            took = time.monotonic() - started
            sock.close()
            check(reply is not None, "%s: no reply" % name)
            status, headers, body, rest = reply
            check(status == 400, "%s: status %d, want 400 (%r)" % (name, status, body))
            check(headers.get("connection", "").lower() == "close", "%s: connection kept open" % name)
            check(b"Message" in body, "%s: no JSON Message: %r" % (name, body))
            check(rest == b"", "%s: a second reply followed: %r" % (name, rest))
            check(took < 2 * FACTOR, "%s: took %.1f s" % (name, took))
            check(svc.read(key) == "", "%s: the hidden write ran" % name)
        # The same connection shapes that are sound still work.
        check(svc.write("k", 1) == (200, {"d": True}), "a sound write failed")
    print("  %d smuggling shapes refused with 400 over %s, no hidden request ran"
          % (len(smuggling_shapes()), "HTTPS" if https else "HTTP"))


def case_smuggling_http():
    case_smuggling(False)


def case_smuggling_https():
    case_smuggling(True)


def case_pipelining():
    with Service() as svc:
        reqs = []
        for i in range(5):
            body = json.dumps({M.team: "t", M.tag: "g", M.key: "p", M.value: i})
            reqs.append(POST_WRITE + "Host: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            body = json.dumps({M.team: "t", M.tag: "g", M.key: "p"})
            reqs.append(POST_READ + "Host: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        sock = svc.raw()
        sock.sendall("".join(reqs).encode())  # ten requests in one write
        got = []
        buffered = b""
        sock.settimeout(10)
        while len(got) < 10:
            while True:
                head_end = buffered.find(b"\r\n\r\n")
                if head_end >= 0:
                    head = buffered[:head_end].decode()
                    length = int([l for l in head.split("\r\n") if l.lower().startswith("content-length:")][0].split(":")[1])
                    if len(buffered) >= head_end + 4 + length:
                        got.append(json.loads(buffered[head_end + 4:head_end + 4 + length]))
                        buffered = buffered[head_end + 4 + length:]
                        continue
                break
            if len(got) >= 10:
                break
            chunk = sock.recv(65536)
            check(chunk, "connection closed after %d of 10 replies" % len(got))
            buffered += chunk
        sock.close()
        want = []
        for i in range(5):
            want += [{"d": True}, {"d": str(i)}]
        check(got == want, "pipelined replies out of order or missing: %r" % got)
    print("  10 pipelined requests in one write: 10 replies, in order")


def stream_chunked(svc, total, results, index):
    """Sends a chunked body of `total` bytes (never stored), stops when the service
    answers or closes."""
    try:
        sock = svc.raw(timeout=30)
        sock.sendall(POST_WRITE.encode() + b"Host: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = b"x" * 65536
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        sent = 0
        sock.settimeout(30)
        try:
            while sent < total:
                sock.sendall(chunk)
                sent += len(piece)
        except OSError:
            pass
        reply = read_reply(sock, 10)
        results[index] = (sent, reply)
        sock.close()
    except OSError as e:
        results[index] = (0, e)


def case_limits():
    with Service() as svc:
        svc.write("warm", 1)
        rss0, _ = svc.rss_kib()
        # Three 400 MiB chunked bodies at once: each refused once past 1 MiB.
        results = [None] * 3
        threads = [threading.Thread(target=stream_chunked, args=(svc, 400 * MIB, results, i)) for i in range(3)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        took = time.monotonic() - started
        for sent, reply in results:
            check(isinstance(reply, tuple), "no reply to a huge chunked body: %r" % (reply,))
            check(reply[0] == 500 and b"larger than 1048576" in reply[2], "huge chunked body: %r" % (reply[:3],))
            check(sent < 64 * MIB, "the service read %d MiB before refusing" % (sent // MIB))
        # A declared length past the limit is refused at the header.
        sock = svc.raw()
        sock.sendall(POST_WRITE.encode() + b"Host: x\r\nContent-Length: 419430400\r\n\r\n")
        reply = read_reply(sock)
        sock.close()
        check(reply and reply[0] == 500 and b"larger than" in reply[2], "declared 400 MiB: %r" % (reply,))
        # 2 million header fields (16 MiB): refused with 431 once past 16 KiB.
        sock = svc.raw()
        sock.sendall(POST_READ.encode() + b"Host: x\r\n")
        line = b"X-Filler: a\r\n" * 1000
        sent = 0
        try:
            for _ in range(2000):
                sock.sendall(line)
                sent += 1000
        except OSError:
            pass
        reply = read_reply(sock)
        sock.close()
        check(reply and reply[0] == 431, "2 million header fields: %r" % (reply,))
        check(sent < 2_000_000, "the service read every one of 2 million header fields")
        rss1, hwm = svc.rss_kib()
        print("  3 x 400 MiB chunked refused in %.1f s, 2M headers refused after %d; RSS %d -> %d KiB (peak %d)"
              % (took, sent, rss0, rss1, hwm))
        if CHECK_MEMORY:
            check(hwm - rss0 < 48 * 1024, "resident size grew %d KiB" % (hwm - rss0))
        check(svc.write("after", 1) == (200, {"d": True}), "the service stopped serving")


def case_slow_clients():
    """64 idle TCP connections (no TLS handshake) and 70 slowloris ones: nobody else waits."""
    with Service(https=True) as svc, Service() as plain:
        idle = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(64)]
        slow = [socket.create_connection(("127.0.0.1", plain.port)) for _ in range(70)]
        stop = threading.Event()

        def trickle():
            # One header byte per second to each slow connection.
            text = POST_READ.encode() + b"Host: x\r\nX-Slow: " + b"a" * 1000
            i = 0
            while not stop.is_set() and i < len(text):
                for s in slow:
                    try:
                        s.send(text[i:i + 1])
                    except OSError:
                        pass
                i += 1
                stop.wait(1.0)

        # Bodies that never come: no length, a length never sent in full.
        stalled = []
        for head in (POST_WRITE.encode() + b"Host: x\r\nContent-Length: 100\r\n\r\n{",
                     POST_WRITE.encode() + b"Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{"):
            for _ in range(8):
                s = socket.create_connection(("127.0.0.1", plain.port))
                s.sendall(head)
                stalled.append(s)
        trickler = threading.Thread(target=trickle)
        trickler.start()
        worst = 0.0
        try:
            for _ in range(10):
                for target in (svc, plain):
                    started = time.monotonic()
                    status, reply = target.write("k", 1)
                    worst = max(worst, time.monotonic() - started)
                    check(status == 200, "a normal client was refused: %r" % reply)
                time.sleep(0.2)
            check(worst < 1.0 * FACTOR, "a normal call took %.2f s beside slow clients" % worst)
            # Slowloris connections lose their connection at the header deadline (10 s).
            started = time.monotonic()
            closed = 0
            for s in slow[:5]:
                s.settimeout(max(0.1, 16 - (time.monotonic() - started)))
                try:
                    while s.recv(4096):
                        pass
                    closed += 1
                except OSError:
                    closed += 1 if time.monotonic() - started < 16 else 0
            check(closed == 5, "slow header connections were not closed by the header deadline")
        finally:
            stop.set()
            trickler.join()
            for s in idle + slow + stalled:
                s.close()
        print("  64 idle TLS + 70 slowloris + 16 stalled bodies: worst normal call %.0f ms; slow headers cut at "
              "the deadline" % (worst * 1000))


def closed_by_service(sock, limit=5):
    sock.settimeout(limit)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except OSError:
        return False


def case_connection_limit():
    """At one address's cap, a new connection takes the place of the oldest that has sent
    nothing yet; when every place is at work (a body being read), the new one is closed."""
    with Service("--max-connections-per-client", "20") as svc:
        held = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(20)]
        time.sleep(0.2)
        check(svc.write("k", 1) == (200, {"d": True}), "the 21st connection was not served")
        check(closed_by_service(held[0]), "the oldest idle connection kept its place")
        for s in held:
            s.close()
        time.sleep(0.3)
        working = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", svc.port))
            s.sendall(POST_WRITE.encode() + b"Host: x\r\nContent-Length: 100\r\n\r\n{")
            working.append(s)
        time.sleep(0.3)
        extra = socket.create_connection(("127.0.0.1", svc.port))
        check(closed_by_service(extra), "a connection past a cap of working ones was kept")
        extra.close()
        for s in working:
            s.close()
        time.sleep(0.3)
        check(svc.write("k", 1) == (200, {"d": True}), "not served once the others closed")
    print("  at 20 idle connections of one address the 21st is served and the oldest closed; at 20 working "
          "ones the 21st is closed; served again once they close")


def client_ca(directory, *users):
    """A client CA with a certificate for each user (scripts/client-cert.sh); Skipped when
    openssl is missing."""
    if shutil.which("openssl") is None:
        raise Skipped("no openssl command here")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "client-cert.sh")
    for user in users:
        subprocess.run(["bash", script, directory, user, "T"], check=True, capture_output=True)
    return os.path.join(directory, "ca.pem")


def timed_calls(svc, count, context=None):
    """Times `count` writes, each on a new connection: the seconds of each (None: failed)."""
    times = []
    for i in range(count):
        started = time.monotonic()
        try:
            conn = http.client.HTTPSConnection("127.0.0.1", svc.port, timeout=10, context=context) \
                if svc.https else http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
            status, reply = svc.call(OP.write, {M.team: "T", M.tag: "g", M.key: "k%d" % i, M.value: i},
                                     conn=conn)
            conn.close()
            times.append(time.monotonic() - started if status == 200 else None)
        except (OSError, http.client.HTTPException, ValueError):
            times.append(None)
        time.sleep(0.05)
    return times


def case_idle_flood():
    """4,100 TCP connections that send nothing, from 17 other addresses, fill the service's
    cap; then 300 more from the client's own address: a client with a valid certificate is
    still served within 2 s (9 of 10 calls) each time."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4600
    if soft < want:
        if hard < want:
            raise Skipped("only %d descriptors allowed" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    cadir = tempfile.mkdtemp(prefix="velmora-ca-")
    try:
        ca = client_ca(cadir, "alice")
        with Service("--client-ca", ca, https=True) as svc:
            ctx = svc.tls_context()
            ctx.load_cert_chain(os.path.join(cadir, "alice.pem"), os.path.join(cadir, "alice-key.pem"))
            idle = []
            try:
                for i in range(4100):
                    source = "127.0.0.%d" % (2 + i % 17)
                    idle.append(socket.create_connection(("127.0.0.1", svc.port), source_address=(source, 0)))
                time.sleep(2)  # until the service has taken them all from its backlog
                flood = timed_calls(svc, 10, ctx)
                for _ in range(300):
                    idle.append(socket.create_connection(("127.0.0.1", svc.port)))
                time.sleep(0.5)
                shared = timed_calls(svc, 10, ctx)
            finally:
                for s in idle:
                    s.close()
        for name, times in (("4,100 idle sockets", flood), ("300 idle sockets on its address", shared)):
            fast = [t for t in times if t is not None and t < 2 * FACTOR]
            check(len(fast) >= 9, "beside %s, %d of 10 calls were served within 2 s: %r" % (name, len(fast), times))
        worst = lambda ts: max(t for t in ts if t is not None) * 1000
        print("  beside 4,100 idle sockets: %d of 10 served, worst %.0f ms; beside 300 idle on its own address: "
              "%d of 10, worst %.0f ms" % (sum(t is not None for t in flood), worst(flood),
                                           sum(t is not None for t in shared), worst(shared)))
    finally:
        shutil.rmtree(cadir, ignore_errors=True)


def openssl_ca(cadir):
    """The configuration of `openssl ca` for the CA that client-cert.sh made in `cadir`: it
    can set exact validity times and write revocation lists."""
    config = os.path.join(cadir, "ca.cnf")
    if not os.path.exists(config):
        os.makedirs(os.path.join(cadir, "issued"), exist_ok=True)
        open(os.path.join(cadir, "index.txt"), "w").close()
        with open(os.path.join(cadir, "crlnumber"), "w") as f:
            f.write("01\n")
        with open(config, "w") as f:
            f.write("""[ca]
default_ca = ca_here
[ca_here]
dir = {d}
database = {d}/index.txt
new_certs_dir = {d}/issued
certificate = {d}/ca.pem
private_key = {d}/ca-key.pem
rand_serial = yes
crlnumber = {d}/crlnumber
default_md = sha256
default_crl_days = 1
policy = any
unique_subject = no
x509_extensions = client
[any]
commonName = supplied
organizationalUnitName = optional
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
""".format(d=cadir))
    return config


def sign_certificate(cadir, name, out, seconds):
    """A client certificate for `name` (team T) from the CA in `cadir`, valid from an hour
    ago until `seconds` from now."""
    config = openssl_ca(cadir)
    stamp = lambda t: time.strftime("%y%m%d%H%M%SZ", time.gmtime(t))
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", out + "-key.pem", "-subj", "/CN=%s/OU=T" % name, "-out", out + "-request.pem"],
                   check=True, capture_output=True)
    now = time.time()
    subprocess.run(["openssl", "ca", "-batch", "-config", config, "-notext", "-in", out + "-request.pem",
                    "-out", out + ".pem", "-startdate", stamp(now - 3600), "-enddate", stamp(now + seconds)],
                   check=True, capture_output=True)


def write_crl(cadir, revoke, path):
    """A revocation list of the CA in `cadir`, valid for a day, naming the certificate files
    in `revoke` (each added to the CA's records as revoked)."""
    config = openssl_ca(cadir)
    for cert in revoke:
        subprocess.run(["openssl", "ca", "-batch", "-config", config, "-revoke", cert], check=True,
                       capture_output=True)
    subprocess.run(["openssl", "ca", "-batch", "-config", config, "-gencrl", "-out", path + ".tmp"], check=True,
                   capture_output=True)
    os.replace(path + ".tmp", path)


class TlsUser:
    """One client certificate's TLS context (TLS 1.3, tickets kept) and its calls on raw
    sockets: a kept-alive connection, the session to resume."""

    def __init__(self, svc, prefix):
        self.svc = svc
        self.ctx = ssl.create_default_context(cafile=svc.server_ca)
        self.ctx.load_cert_chain(prefix + ".pem", prefix + "-key.pem")
        self.session = None

    def connect(self, resume=False):
        sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=10)
        return self.ctx.wrap_socket(sock, server_hostname="127.0.0.1",
                                    session=self.session if resume else None)

    def call(self, sock, key="k"):
        """A write on `sock`: 200 and its reply, or the status and Message, or None when the
        connection ended without a reply."""
        body = json.dumps({M.team: "T", M.tag: "g", M.key: key, M.value: 1})
        try:
            sock.sendall((POST_WRITE + "Host: x\r\nContent-Length: %d\r\n\r\n%s"
                          % (len(body), body)).encode())
            reply = read_reply(sock)
        except (OSError, ssl.SSLError):
            return None
        if reply is not None and sock.session is not None:
            self.session = sock.session
        return None if reply is None else (reply[0], reply[2])

    def fresh(self, key="k"):
        """A call on a new connection with a full handshake: None when the handshake fails."""
        try:
            sock = self.connect()
        except (OSError, ssl.SSLError):
            return None
        try:
            return self.call(sock, key)
        finally:
            sock.close()


def served(result):
    return result is not None and result[0] == 200 and b'"d":true' in result[1]


def case_certificates():
    """A client certificate that expires, or is revoked by a CRL read on SIGHUP, serves no
    request by any route: a new handshake, a resumed session, a kept-alive connection. A
    rotated service certificate is used by new connections after SIGHUP while a connection
    made before is still served."""
    cadir = tempfile.mkdtemp(prefix="velmora-ca-")
    try:
        client_ca(cadir, "alice")
        crl = os.path.join(cadir, "crl.pem")
        write_crl(cadir, [], crl)
        sign_certificate(cadir, "eve", os.path.join(cadir, "eve"), 4)
        server_cert = os.path.join(cadir, "server")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", server_cert + "-key.pem", "-out", server_cert + ".pem", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        with Service("--client-ca", os.path.join(cadir, "ca.pem"), "--client-crl", crl,
                     "--cert", server_cert + ".pem", "--key", server_cert + "-key.pem", https=True) as svc:
            svc.server_ca = server_cert + ".pem"
            eve = TlsUser(svc, os.path.join(cadir, "eve"))
            kept = eve.connect()
            check(served(eve.call(kept)), "eve was not served while valid")
            check(eve.session is not None, "no session to resume")
            resumed = eve.connect(resume=True)
            check(resumed.session_reused, "the session was not resumed")
            check(served(eve.call(resumed)), "eve's resumed session was not served while valid")
            resumed.close()
            time.sleep(5.5)  # past eve's end
            routes = {}
            routes["kept-alive connection"] = eve.call(kept)
            kept.close()
            sock = eve.connect(resume=True)
            reused = sock.session_reused
            routes["resumed session"] = eve.call(sock)
            sock.close()
            routes["new handshake"] = eve.fresh()
            for route, result in routes.items():
                check(not served(result), "eve's expired certificate was served through a %s: %r" % (route, result))
            check(reused, "the expired certificate's session was not resumed (the route was not tried)")

            alice = TlsUser(svc, os.path.join(cadir, "alice"))
            kept = alice.connect()
            check(served(alice.call(kept)), "alice was not served")
            # The service certificate rotates: a new one after SIGHUP, the old connection goes on.
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", server_cert + "-key.pem", "-out", server_cert + ".pem", "-days", "2",
                            "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True)
            old_ctx = alice.ctx
            os.kill(svc.pid, signal.SIGHUP)
            time.sleep(0.5)
            check(served(alice.call(kept)), "a connection made before the reload was dropped")
            alice.ctx = ssl.create_default_context(cafile=server_cert + ".pem")
            alice.ctx.load_cert_chain(os.path.join(cadir, "alice.pem"), os.path.join(cadir, "alice-key.pem"))
            check(served(alice.fresh()), "the rotated service certificate is not served")
            try:
                sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
                old_ctx.wrap_socket(sock, server_hostname="127.0.0.1").close()
                check(False, "the old service certificate is still served")
            except ssl.SSLCertVerificationError:
                pass
            # Alice is revoked: after SIGHUP nothing of hers is served any more.
            kept2 = alice.connect()
            check(served(alice.call(kept2)), "alice was not served before her revocation")
            write_crl(cadir, [os.path.join(cadir, "alice.pem")], crl)
            os.kill(svc.pid, signal.SIGHUP)
            time.sleep(0.5)
            revoked = {"kept-alive connection": alice.call(kept2), "new handshake": alice.fresh()}
            sock = alice.connect(resume=True)
            revoked["resumed session"] = alice.call(sock)
            sock.close()
            for route, result in revoked.items():
                check(not served(result), "alice's revoked certificate was served through a %s: %r" % (route, result))
            bob = os.path.join(cadir, "bob")
            sign_certificate(cadir, "bob", bob, 3600)
            check(served(TlsUser(svc, bob).fresh()), "a valid certificate was refused after the CRL reload")
        print("  expired: %s; revoked after SIGHUP: %s; service certificate rotated by SIGHUP, connection made "
              "before still served" % (", ".join("%s %s" % (k, "refused" if not served(v) else "SERVED")
                                                 for k, v in routes.items()),
                                       ", ".join("%s %s" % (k, "refused" if not served(v) else "SERVED")
                                                 for k, v in revoked.items())))
    finally:
        shutil.rmtree(cadir, ignore_errors=True)


def case_memory():
    """300 TLS connections each send 1,048,575 bytes of a declared 1,048,576 and stall; then
    100 connections each pipeline 2 reads of a 1 MiB value and never read a reply: the
    resident size stays within the memory budget (256 MiB) while a normal call is served,
    and is given back afterwards."""
    with Service(https=True) as svc:
        check(svc.write("big", "v" * (MIB - 100)) == (200, {"d": True}), "the 1 MiB value was not stored")
        svc.write("warm", 1)
        rss0, _ = svc.rss_kib()
        head = POST_WRITE.encode() + b"Host: x\r\nContent-Length: 1048576\r\n\r\n"
        body = b"x" * (MIB - 1)
        stalled = []
        busy = 0
        started = time.monotonic()
        try:
            # Sanitizer builds (no memory checks) show only that calls are served: fewer.
            for i in range(300 if CHECK_MEMORY else 150):  # from four addresses, each within its cap
                sock = svc.raw(timeout=20, source="127.0.0.%d" % (2 + i % 4))
                stalled.append(sock)
                try:
                    sock.sendall(head)
                    sock.sendall(body)
                except OSError:
                    pass  # refused: the service closed it
                check(time.monotonic() - started < 120 * FACTOR, "sending the bodies took too long")
            time.sleep(0.5)
            status, reply = svc.write("normal", 1)
            check(status == 200, "a normal call beside stalled bodies: %r" % reply)
            rss1, hwm1 = svc.rss_kib()
            import select
            for sock in [s for s in stalled if s.pending()] + select.select(stalled, [], [], 0.2)[0]:
                try:
                    busy += sock.recv(4096).startswith(b"HTTP/1.1 503")
                except OSError:
                    pass
        finally:
            for sock in stalled:
                sock.close()
        time.sleep(1)
        rss2, _ = svc.rss_kib()
        status, reply = svc.write("after", 1)
        check(status == 200, "a call after the stalled bodies closed: %r" % reply)
        # Pipelined reads of the 1 MiB value, never read.
        read = json.dumps({M.team: "t", M.tag: "g", M.key: "big"}).encode()
        request = POST_READ.encode() + b"Host: x\r\nContent-Length: %d\r\n\r\n%s" % (len(read), read)
        readers = []
        try:
            for i in range(100 if CHECK_MEMORY else 30):
                sock = svc.raw(timeout=20, source="127.0.0.%d" % (2 + i % 4))
                sock.sendall(request * 2)
                readers.append(sock)
            time.sleep(1)
            # The reads queue for the workers ahead of it: served, but not at once.
            conn = svc.client(timeout=60 * FACTOR)
            status, reply = svc.call(OP.write, {M.team: "t", M.tag: "g", M.key: "n", M.value: 1},
                                     conn=conn)
            conn.close()
            check(status == 200, "a normal call beside unread pipelines: %r" % reply)
            rss3, hwm3 = svc.rss_kib()
        finally:
            for sock in readers:
                sock.close()
        # The requests already read go on being served until their replies find the
        # connections closed; then the memory goes back.
        deadline = time.monotonic() + (20 * FACTOR if CHECK_MEMORY else 0)
        while True:
            time.sleep(0.5)
            rss4, _ = svc.rss_kib()
            if rss4 - rss0 < 128 * 1024 or time.monotonic() > deadline:
                break
        print("  %d stalled 1 MiB bodies: %d refused with 503; RSS %d -> %d MiB (peak %d), %d MiB after they closed"
              % (len(stalled), busy, rss0 // 1024, rss1 // 1024, hwm1 // 1024, rss2 // 1024))
        print("  %d x 2 pipelined 1 MiB reads never read: RSS %d MiB (peak %d), %d MiB after they closed"
              % (len(readers), rss3 // 1024, hwm3 // 1024, rss4 // 1024))
        if CHECK_MEMORY:
            check(hwm1 - rss0 < 256 * 1024, "resident size grew %d MiB under stalled bodies" % ((hwm1 - rss0) // 1024))
            check(hwm3 - rss0 < 256 * 1024, "resident size grew %d MiB under unread replies" % ((hwm3 - rss0) // 1024))
            check(rss4 - rss0 < 128 * 1024, "%d MiB not given back" % ((rss4 - rss0) // 1024))


def case_bodies():
    """NUL after a JSON document; a large body sent as form data."""
    with Service() as svc:
        doc = json.dumps({M.team: "t", M.tag: "g", M.key: "nul", M.value: 1}).encode()
        status, reply = svc.call(OP.write, doc + b"\0" + b'{"more":1}')
        check(status == 500 and "NUL" in reply["Message"], "NUL after JSON: %r" % reply)
        check(svc.read("nul") == "", "the write before the NUL ran")
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        value = "v" * 20000
        status, reply = svc.call(OP.write, {M.team: "t", M.tag: "g", M.key: "form", M.value: value},
                                 headers=form)
        check(status == 200 and reply == {"d": True}, "a 20 KB body sent as form data: %r" % reply)
        check(svc.read("form") == value, "the form body was not stored")
        status, reply = svc.call(OP.write, b" " * (2 * MIB), headers=form)
        check(status == 500 and reply["Message"] == "request body larger than 1048576 bytes",
              "a 2 MiB form body: %r" % reply)
    print("  NUL after JSON refused; 20 KB form-data body served; 2 MiB refused naming the real limit")


def case_presence():
    with Service() as svc:
        big = "s" * MIB
        refused = 0
        for i in range(70):
            status, reply = svc.call(OP.refresh_status, {M.team: "team", M.app_code: "app", M.refresh_rate: 86400,
                                                       M.user_name: "p%d" % i, M.status: big[:MIB - 200],
                                                       M.return_list: False, M.only_online_users: False})
            refused += status == 500 and "status longer than" in reply.get("Message", "")
        check(refused == 70, "only %d of 70 poisoning reports refused" % refused)
        for i in range(1200):
            svc.call(OP.refresh_status, {M.team: "team", M.app_code: "app", M.refresh_rate: 86400,
                                       M.user_name: "u%04d" % i, M.status: "s" * 1024,
                                       M.return_list: False, M.only_online_users: False})
        conn = svc.client()
        conn.request("POST", path(OP.refresh_status), body=json.dumps(
            {M.team: "team", M.app_code: "app", M.refresh_rate: 3, M.user_name: "me", M.status: "ON",
             M.return_list: True, M.only_online_users: False}))
        res = conn.getresponse()
        payload = res.read()
        conn.close()
        listed = records(json.loads(payload)["d"])
        check(res.status == 200 and len(payload) <= MIB, "list reply of %d bytes" % len(payload))
        check("me" in listed and "u1199" in listed, "the caller or the most recent users missing from the list")
    print("  70 reports of 1 MB refused; 1,200 users of 1 KiB: list reply %d bytes (bound 1 MiB), %d listed"
          % (len(payload), len(listed)))


def case_quota():
    with Service("--recipient-quota", "100000", "--team-quota", "50000", "--sender-share", "100") as svc:
        text = "m" * 1000
        sent = 0
        for _ in range(200):
            status, reply = svc.call(OP.send_message, {M.recipient: "r", M.sender: "s", M.message: text})
            if status != 200:
                check("queue is full" in reply["Message"], "refusal without its reason: %r" % reply)
                break
            sent += 1
        check(90 <= sent <= 94, "%d messages of 1 KB (+64 counted) went into a 100 kB quota" % sent)
        status, reply = svc.call(OP.receive_message, {M.recipient: "r"})
        check(status == 200 and records(reply["d"]), "fetch failed at the quota")
        check(svc.call(OP.send_message, {M.recipient: "r", M.sender: "s", M.message: text})[0] == 200,
              "fetching did not free the quota")
        status, reply = svc.write("big", "v" * 60000)
        check(status == 500 and "team's data is full" in reply["Message"], "team quota: %r" % reply)
    print("  recipient quota held at %d messages of 1 KB, fetching frees it; team quota refuses a 60 kB value" % sent)


def case_fair_quota():
    """One sender keeps a recipient's queue full, then fills its own quota with messages to
    invented recipients: another sender's message still reaches that recipient, and other
    users' sends, writes and presence reports still succeed."""
    with Service("--recipient-quota", "200000", "--sender-quota", "400000") as svc:
        conn = svc.client()
        text = "m" * 1000
        attack = {}

        def flood(what, recipient_of, tries):
            """mallory sends until refused; returns the refusal's reason."""
            attack[what] = 0
            for i in range(tries):
                status, reply = svc.call(OP.send_message, {M.recipient: recipient_of(i), M.sender: "mallory",
                                                         M.message: text}, conn=conn)
                if status != 200:
                    return reply["Message"]
                attack[what] += 1
            return None

        refusal = flood("to_victim", lambda i: "victim", 400)  # the inbox: until the sender's share is full
        check(refusal and "share" in refusal, "the attacker's share did not end: %r" % refusal)
        got = sum(svc.call(OP.send_message, {M.recipient: "victim", M.sender: "alice%d" % i,
                                           M.message: "hello %d" % i}, conn=conn)[0] == 200 for i in range(30))
        check(got == 30, "only %d of 30 other senders' messages reached the recipient" % got)
        # Invented recipients, until the sender's own quota is full.
        refusal = flood("elsewhere", lambda i: "r%d" % (i // 40), 2000)
        check(refusal and "sender's queued messages" in refusal, "the sender's quota did not hold: %r" % refusal)
        check(svc.call(OP.send_message, {M.recipient: "bob", M.sender: "alice", M.message: "hi"}, conn=conn)
              == (200, {"d": True}), "another user's send was refused")
        check(svc.write("k", "v") == (200, {"d": True}), "a write was refused")
        status, reply = svc.call(OP.refresh_status, {M.team: "t", M.app_code: "a", M.refresh_rate: 30,
                                                   M.user_name: "alice", M.status: "ON", M.return_list: False,
                                                   M.only_online_users: False}, conn=conn)
        check(status == 200, "a presence report was refused: %r" % reply)
        status, reply = svc.call(OP.receive_message, {M.recipient: "victim"}, conn=conn)
        got = records(reply["d"])
        check(sum(1 for k in got if k.startswith("alice")) == 30, "the recipient did not get the 30 messages")
        conn.close()
    print("  attacker: %d messages to one inbox, then %d to invented recipients, each refused at its bound; "
          "30 of 30 other senders' messages reached the inbox; other users' send, write, report served"
          % (attack["to_victim"], attack["elsewhere"]))


def case_full_disk():
    """The data on a 24 MiB file system: sends until refused (the reserve, or with none the
    disk full), then every message can still be fetched, and sends work again."""
    if shutil.which("unshare") is None:
        raise Skipped("no unshare here")
    mount = tempfile.mkdtemp(prefix="velmora-disk-")
    script = ('mount -t tmpfs -o size=24m velmora "%s" && exec "$0" "$@"' % mount)
    try:
        probe = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m x "%s"' % mount],
                               capture_output=True)
        if probe.returncode != 0:
            raise Skipped("cannot mount a small file system here")
        for reserve in ("0", "1048576"):
            db = os.path.join(mount, "velmora.db")
            with Service("--disk-reserve", reserve, "--recipient-quota", str(64 * MIB), "--sender-share", "100",
                         "--sender-quota", str(64 * MIB), db=db,
                         wrap=["unshare", "-m", "sh", "-c", script]) as svc:
                conn = svc.client()
                sent = 0
                last = None
                for i in range(4000):
                    status, reply = svc.call(OP.send_message, {M.recipient: "r", M.sender: "s",
                                                             M.message: "%d:" % i + "x" * 8000}, conn=conn)
                    if status != 200:
                        last = reply
                        break
                    sent += 1
                check(last is not None, "24 MiB never filled")
                fetched = 0
                for _ in range(5000):
                    status, reply = svc.call(OP.receive_message, {M.recipient: "r"}, conn=conn)
                    check(status == 200, "fetch on a full disk failed: %r" % reply)
                    got = records(reply["d"])
                    if not got:
                        break
                    fetched += len(got)
                check(fetched == sent, "fetched %d of %d messages" % (fetched, sent))
                status, reply = svc.call(OP.send_message, {M.recipient: "r", M.sender: "s", M.message: "again"},
                                         conn=conn)
                check(status == 200, "sending after the queue drained: %r" % reply)
                conn.close()
                print("  reserve %s: %d sends of 8 KB until refused (%s); all %d fetched; sends work again"
                      % (reserve, sent, last.get("Message"), fetched))
                svc.stop()
    finally:
        os.rmdir(mount)


def case_file_modes():
    old = os.umask(0o022)
    try:
        with Service() as svc:
            check(svc.write("k", "secret") == (200, {"d": True}), "write failed")
            for path in (svc.db, svc.db + "-wal", svc.db + "-shm"):
                mode = os.stat(path).st_mode & 0o777
                check(mode == 0o600, "%s is %o" % (os.path.basename(path), mode))
            svc.stop()
        with Service(https=True) as svc:  # the data folder made by the service, the key in it
            check(os.stat(svc.data).st_mode & 0o777 == 0o700, "data folder not 0700")
            check(os.stat(os.path.join(svc.data, "key.pem")).st_mode & 0o777 == 0o600, "key not 0600")
            svc.stop()
    finally:
        os.umask(old)
    print("  database, -wal, -shm 0600 under umask 022; data folder 0700")


def case_sigterm():
    """8 clients fetch one recipient's 900 messages and 4 send more while SIGTERM arrives:
    after a restart, every message was received once, every acknowledged send is there."""
    for https in (False, True):
        with Service(https=https) as svc:
            conn = svc.client()
            for i in range(900):
                status, _ = svc.call(OP.send_message, {M.recipient: "r", M.sender: "s",
                                                     M.message: "queued-%d-" % i + "p" * 3000}, conn=conn)
                check(status == 200, "queueing failed")
            conn.close()
            lock = threading.Lock()
            received = []
            acked = set()
            cut = []
            start = threading.Event()

            def fetcher():
                c = svc.client(timeout=20)
                start.wait()
                for _ in range(2000):
                    try:
                        status, reply = svc.call(OP.receive_message, {M.recipient: "r"}, conn=c)
                    except (http.client.IncompleteRead, ValueError) as e:
                        with lock:
                            cut.append(repr(e))
                        return
                    except (OSError, http.client.HTTPException):
                        return  # refused or closed before a reply began: nothing happened
                    if status != 200:
                        return
                    with lock:
                        received.extend(records(reply["d"]).values())
                    time.sleep(0.002)

            def sender(n):
                c = svc.client(timeout=20)
                start.wait()
                for i in range(5000):
                    text = "sent-%d-%d" % (n, i)
                    try:
                        status, reply = svc.call(OP.send_message, {M.recipient: "r", M.sender: "s",
                                                                 M.message: text}, conn=c)
                    except (http.client.IncompleteRead, ValueError) as e:
                        with lock:
                            cut.append(repr(e))
                        return
                    except (OSError, http.client.HTTPException):
                        return
                    if status != 200:
                        return
                    with lock:
                        acked.add(text)

            threads = [threading.Thread(target=fetcher) for _ in range(8)]
            threads += [threading.Thread(target=sender, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            start.set()
            time.sleep(0.05)
            with lock:
                before = len([t for t in received if t.startswith("queued-")])
            code = svc.stop(signal.SIGTERM, timeout=20)
            for t in threads:
                t.join(30)
            check(code == 0, "exit code %s after SIGTERM: %s" % (code, svc.proc.stderr.read()[-2000:]))
            check(not cut, "replies cut halfway: %r" % cut[:3])
            svc.start()  # the same database
            conn = svc.client()
            for _ in range(2000):
                status, reply = svc.call(OP.receive_message, {M.recipient: "r"}, conn=conn)
                got = records(reply["d"])
                if not got:
                    break
                received.extend(got.values())
            conn.close()
            svc.stop()
            queued = ["queued-%d-" % i + "p" * 3000 for i in range(900)]
            counts = {}
            for text in received:
                counts[text] = counts.get(text, 0) + 1
            lost = [t for t in queued if counts.get(t, 0) != 1]
            dup = [t for t, n in counts.items() if n > 1]
            missing_acked = [t for t in acked if t not in counts]
            check(not lost, "%d of 900 queued messages lost or duplicated" % len(lost))
            check(not dup, "%d messages received twice" % len(dup))
            check(not missing_acked, "%d acknowledged sends lost" % len(missing_acked))
            print("  %s: SIGTERM after %d of 900 fetched (%d acknowledged sends): after restart all 900 once, "
                  "every acknowledged send there, no reply cut" % ("HTTPS" if https else "HTTP", before, len(acked)))


def case_drain_timeout():
    """A request whose body is still arriving when the drain time is up is not answered
    halfway: the service exits within the drain time and the write did not happen."""
    with Service("--drain-timeout", "1") as svc:
        sock = socket.create_connection(("127.0.0.1", svc.port))
        sock.sendall(POST_WRITE.encode() + b"Host: x\r\nContent-Length: 80\r\n\r\n{" + json.dumps(M.team).encode() + b":")
        time.sleep(0.2)
        idle = svc.client()
        idle.connect()
        started = time.monotonic()
        code = svc.stop(signal.SIGTERM, timeout=10)
        took = time.monotonic() - started
        check(code == 0 and took < 3 * FACTOR, "stop took %.1f s (exit %s)" % (took, code))
        sock.settimeout(5)
        try:
            data = sock.recv(4096)
        except OSError:
            data = b""
        check(data == b"", "an unread request got a reply: %r" % data)
        sock.close()
        idle.close()
    print("  stop with an unfinished request and an idle connection: exited in %.2f s, nothing answered halfway" % took)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_") and name != "case_smuggling"}


class Skipped(Exception):
    """A case that this machine cannot run; reported to ctest as skipped, not passed."""


# ctest's SKIP_RETURN_CODE for a run whose every case was skipped.
SKIP_EXIT = 77


def main():
    global SERVICE, CHECK_MEMORY, FACTOR
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", required=False)
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--time-factor", type=float, default=1.0)
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    SERVICE = args.service
    CHECK_MEMORY = not args.no_memory
    FACTOR = args.time_factor
    failed = 0
    passed = 0
    skipped = 0
    for name in args.cases or list(CASES):
        started = time.monotonic()
        try:
            CASES[name]()
            passed += 1
            print("%s: passed in %.1f s" % (name, time.monotonic() - started))
        except Skipped as e:
            skipped += 1
            print("%s: SKIPPED: %s" % (name, e))
        except Exception as e:  # noqa: BLE001 - every failure is reported the same way
            failed += 1
            print("%s: FAILED: %s: %s" % (name, type(e).__name__, e))
            if os.environ.get("HOSTILE_TRACE"):
                import traceback
                traceback.print_exc()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return SKIP_EXIT if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main())
