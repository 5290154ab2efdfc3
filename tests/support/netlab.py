"""Two network namespaces joined by a link with a delay in user space: the
client's side and the service's side, as a laptop and the service are on a
real network. Used by the network tests and by bench/network.

The kernel here has no netem, so the link is a delay line of our own: one
TUN device in each namespace, and a process that reads every packet from one
and writes it into the other once its delay has passed. The same process can
cut the link silently (packets vanish, nothing on either side notices) and
mend it again, which is how a dead connection looks to a client.

The service side runs an HTTPS server with a certificate from a test CA of
the lab's own and a name server that answers for the service host only. The
client side sees them through `ip netns exec`, which puts
/etc/netns/<name>/{resolv.conf,hosts,ssl} over /etc for every program
started there: the client resolves the service host over the link and
trusts the test CA, and nothing else.

Needs root, iproute2 and openssl. Everything is removed again by close(),
also after a failure (the lab is a context manager).
"""

from __future__ import annotations

import ctypes
import fcntl
import heapq
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLIENT_ADDRESS = "10.77.0.1"
SERVICE_ADDRESS = "10.77.0.2"

_TUNSETIFF = 0x400454CA
_IFF_TUN = 0x0001
_IFF_NO_PI = 0x1000
_CLONE_NEWNET = 0x40000000


def _run(argv: list[str]) -> None:
    result = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr.strip()}")


def _setns(path: str) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


def _open_tun(name: str) -> int:
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, _TUNSETIFF, struct.pack("16sH", name.encode(), _IFF_TUN | _IFF_NO_PI))
    return fd


def delay_line(client_ns: str, service_ns: str, device: str, delay: float, syn_log: str) -> None:
    """The link itself, run as a process of its own (see main below). A TUN
    device is tied to the namespace it was opened in, so the process enters
    each namespace in turn to open its end. SIGUSR1 cuts the link, SIGUSR2
    mends it. Every TCP SYN towards the service is logged with its time, so
    a test can count how often the client asked."""
    _setns(f"/run/netns/{client_ns}")
    client = _open_tun(device)
    _setns(f"/run/netns/{service_ns}")
    service = _open_tun(device)
    other = {client: service, service: client}
    state = {"cut": False}
    signal.signal(signal.SIGUSR1, lambda *_: state.update(cut=True))
    signal.signal(signal.SIGUSR2, lambda *_: state.update(cut=False))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    log = open(syn_log, "a", buffering=1)
    queue: list[tuple[float, int, int, bytes]] = []
    sequence = 0
    print("ready", flush=True)
    while True:
        timeout = max(0.0, queue[0][0] - time.monotonic()) if queue else 1.0
        try:
            readable, _, _ = select.select([client, service], [], [], timeout)
        except InterruptedError:
            continue
        now = time.monotonic()
        for fd in readable:
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if state["cut"]:
                    continue
                # IPv4, TCP, SYN without ACK: a new connection asked for.
                if fd == client and len(packet) >= 40 and packet[0] >> 4 == 4 and packet[9] == 6:
                    header = (packet[0] & 0x0F) * 4
                    flags = packet[header + 13]
                    if flags & 0x02 and not flags & 0x10:
                        port = struct.unpack("!H", packet[header + 2:header + 4])[0]
                        log.write(f"{time.time():.3f} {port}\n")
                sequence += 1
                heapq.heappush(queue, (now + delay, sequence, other[fd], packet))
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, fd, packet = heapq.heappop(queue)
            if state["cut"]:
                continue
            try:
                os.write(fd, packet)
            except OSError:
                pass


def _dns_name(query: bytes) -> str:
    position, labels = 12, []
    while position < len(query) and query[position] != 0:
        length = query[position]
        labels.append(query[position + 1:position + 1 + length].decode("ascii", "replace").lower())
        position += 1 + length
    return ".".join(labels) or "."


def _dns_answer(query: bytes, host: str, address: str) -> bytes | None:
    """The answer to one DNS query: the service's address for an A query on
    the service host, no records for its other types, NXDOMAIN for any other
    name (nothing here resolves what the lab does not serve)."""
    if len(query) < 12:
        return None
    (ident, _flags, questions) = struct.unpack("!HHH", query[:6])
    if questions != 1:
        return None
    position, labels = 12, []
    while position < len(query) and query[position] != 0:
        length = query[position]
        labels.append(query[position + 1:position + 1 + length].decode("ascii", "replace").lower())
        position += 1 + length
    position += 1
    if position + 4 > len(query):
        return None
    qtype, _qclass = struct.unpack("!HH", query[position:position + 4])
    question = query[12:position + 4]
    name = ".".join(labels)
    if name != host:
        return struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question
    if qtype != 1:
        return struct.pack("!HHHHHH", ident, 0x8180, 1, 0, 0, 0) + question
    record = struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + record


def name_server(host: str, address: str, log_path: str) -> None:
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    log = open(log_path, "a", buffering=1)
    print("ready", flush=True)
    while True:
        query, peer = server.recvfrom(4096)
        answer = _dns_answer(query, host, address)
        log.write(f"{time.time():.3f} {_dns_name(query)}\n")
        if answer:
            server.sendto(answer, peer)


def https_service(folder: str, address: str) -> None:
    """The service stand-in: GET /login answers a small page whose #status
    names it; every request is logged with its time. The file `mode` in the
    folder decides the answer per request: "up"; "refresh", the same page
    reloading itself every 2 s (a page that keeps asking the service); or
    "empty-503" (a gateway whose service is down answers an error with
    nothing in it)."""
    import http.server

    requests = os.path.join(folder, "requests")
    mode_path = os.path.join(folder, "mode")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # A service answers a small page in one segment: with Nagle on, the
        # body written after the headers waited for their acknowledgement, a
        # whole round trip on every load, which no real server adds.
        disable_nagle_algorithm = True

        def do_GET(self) -> None:  # noqa: N802 (the library's name)
            with open(requests, "a") as log:
                log.write(f"{time.time():.3f} {self.path}\n")
            try:
                with open(mode_path) as m:
                    mode = m.read().strip()
            except OSError:
                mode = "up"
            if mode == "empty-503":
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.startswith("/painted"):
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            refresh = b"<meta http-equiv='refresh' content='2'>" if mode == "refresh" else b""
            if mode == "bench":
                # Two animation frames: the first runs before the page's
                # first paint, the second after it.
                refresh = (b"<style>html,body{margin:0;height:100%;background:#1f9d55}</style>"
                           b"<script>requestAnimationFrame(() => requestAnimationFrame(() =>"
                           b" fetch('/painted', { cache: 'no-store' })));</script>")
            body = (b"<!doctype html><html lang='pt-BR'><title>Entrar</title>" + refresh
                    + b"<p id='status'>login page</p></html>")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args) -> None:
            pass

    server = http.server.ThreadingHTTPServer((address, 443), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "service.pem"), os.path.join(folder, "service.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


class _Helper:
    """One of the lab's own processes, started with this file as program."""

    def __init__(self, argv: list[str], namespace: str | None) -> None:
        wrapper = ["ip", "netns", "exec", namespace] if namespace else []
        self.process = subprocess.Popen(wrapper + [sys.executable, os.path.abspath(__file__)] + argv,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.process.kill()
            raise RuntimeError(f"{argv[0]} did not start: {self.process.stderr.read()}")

    def signal(self, number: int) -> None:
        self.process.send_signal(number)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class NetworkLab:
    """The two namespaces, the link, the name server and the HTTPS service.
    `client_wrapper` is the command prefix that runs a program on the
    client's side."""

    DEVICE = "mlink0"

    def __init__(self, host: str, delay: float = 0.05, tag: str | None = None) -> None:
        self.host = host
        self.delay = delay
        tag = tag or str(os.getpid())
        self.client_ns = f"mtl-c{tag}"
        self.service_ns = f"mtl-s{tag}"
        self.folder = tempfile.mkdtemp(prefix="netlab-")
        self._helpers: dict[str, _Helper] = {}
        self._made: list[str] = []

    # Setting up -------------------------------------------------------------

    def __enter__(self) -> "NetworkLab":
        try:
            self.open()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def open(self) -> None:
        for namespace in (self.client_ns, self.service_ns):
            _run(["ip", "netns", "add", namespace])
            self._made.append(namespace)
            _run(["ip", "-n", namespace, "link", "set", "lo", "up"])
        self._make_certificates()
        self._write_client_files()
        self._helpers["link"] = _Helper(["delay-line", self.client_ns, self.service_ns, self.DEVICE,
                                         str(self.delay), self.path("syns")], None)
        self._configure_end(self.client_ns, CLIENT_ADDRESS, SERVICE_ADDRESS)
        self._configure_end(self.service_ns, SERVICE_ADDRESS, CLIENT_ADDRESS)
        self._helpers["dns"] = _Helper(["name-server", self.host, SERVICE_ADDRESS, self.path("dns")],
                                       self.service_ns)
        self.start_service()

    def _configure_end(self, namespace: str, address: str, peer: str) -> None:
        _run(["ip", "-n", namespace, "addr", "add", f"{address}/32", "peer", f"{peer}/32", "dev", self.DEVICE])
        _run(["ip", "-n", namespace, "link", "set", self.DEVICE, "up"])
        _run(["ip", "-n", namespace, "route", "add", "default", "dev", self.DEVICE])

    def _make_certificates(self) -> None:
        def openssl(*argv: str) -> None:
            _run(["openssl", *argv])
        ca_key, ca = self.path("ca.key"), self.path("ca.pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Mirtelo test CA",
                "-keyout", ca_key, "-out", ca)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={self.host}",
                "-keyout", self.path("service.key"), "-out", self.path("service.csr"))
        with open(self.path("service.ext"), "w") as ext:
            ext.write(f"subjectAltName=DNS:{self.host}\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", self.path("service.csr"), "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "2", "-extfile", self.path("service.ext"), "-out", self.path("service.pem"))

    def _write_client_files(self) -> None:
        etc = f"/etc/netns/{self.client_ns}"
        os.makedirs(f"{etc}/ssl/certs", exist_ok=True)
        with open(f"{etc}/resolv.conf", "w") as resolv:
            resolv.write(f"nameserver {SERVICE_ADDRESS}\noptions timeout:2 attempts:2\n")
        with open(f"{etc}/hosts", "w") as hosts:
            hosts.write("127.0.0.1 localhost\n::1 localhost\n")
        shutil.copy(self.path("ca.pem"), f"{etc}/ssl/certs/ca-certificates.crt")

    def close(self) -> None:
        for helper in self._helpers.values():
            helper.stop()
        self._helpers.clear()
        for namespace in self._made:
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=30)
        self._made.clear()
        shutil.rmtree(f"/etc/netns/{self.client_ns}", ignore_errors=True)
        shutil.rmtree(self.folder, ignore_errors=True)

    # Using it ---------------------------------------------------------------

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    @property
    def client_wrapper(self) -> list[str]:
        return ["ip", "netns", "exec", self.client_ns]

    @property
    def service_wrapper(self) -> list[str]:
        return ["ip", "netns", "exec", self.service_ns]

    def start_service(self) -> None:
        self._helpers["https"] = _Helper(["https-service", self.folder, SERVICE_ADDRESS], self.service_ns)

    def stop_service(self) -> None:
        """Nothing listens any more: connections are refused at once."""
        self._helpers.pop("https").stop()

    def set_service_mode(self, mode: str) -> None:
        with open(self.path("mode.tmp"), "w") as m:
            m.write(mode)
        os.rename(self.path("mode.tmp"), self.path("mode"))

    def cut_link(self) -> None:
        """Packets vanish on the way; neither side's interfaces change."""
        self._helpers["link"].signal(signal.SIGUSR1)

    def mend_link(self) -> None:
        self._helpers["link"].signal(signal.SIGUSR2)

    def take_link_down(self) -> None:
        """The client's interface goes down: its routes go with it, as when
        Wi-Fi drops."""
        _run(["ip", "-n", self.client_ns, "link", "set", self.DEVICE, "down"])

    def bring_link_up(self) -> None:
        _run(["ip", "-n", self.client_ns, "link", "set", self.DEVICE, "up"])
        _run(["ip", "-n", self.client_ns, "route", "replace", "default", "dev", self.DEVICE])

    def add_route(self, network: str) -> None:
        """A route appears on the client's side, as when a VPN comes up:
        the system reports a network change, the default route stays."""
        _run(["ip", "-n", self.client_ns, "route", "add", network, "dev", self.DEVICE])

    def remove_default_route(self) -> None:
        """The system reports no network, though the link and its own route
        to the service side still work."""
        _run(["ip", "-n", self.client_ns, "route", "del", "default"])

    def requests(self) -> list[tuple[float, str]]:
        return self._stamped("requests")

    def connection_attempts(self) -> list[float]:
        return [stamp for stamp, port in self._stamped("syns") if port == "443"]

    def name_lookups(self) -> list[float]:
        return [stamp for stamp, _ in self._stamped("dns")]

    def looked_up_names(self) -> set[str]:
        return {name for _, name in self._stamped("dns")}

    def _stamped(self, name: str) -> list[tuple[float, str]]:
        try:
            with open(self.path(name)) as log:
                return [(float(stamp), rest) for stamp, _, rest in (line.strip().partition(" ") for line in log)
                        if stamp]
        except OSError:
            return []


def main(argv: list[str]) -> None:
    role = argv[0]
    if role == "delay-line":
        delay_line(argv[1], argv[2], argv[3], float(argv[4]), argv[5])
    elif role == "name-server":
        name_server(argv[1], argv[2], argv[3])
    elif role == "https-service":
        https_service(argv[1], argv[2])
    else:
        raise SystemExit(f"unknown role {role}")


if __name__ == "__main__":
    main(sys.argv[1:])
