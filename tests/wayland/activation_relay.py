"""A relay between Wayland clients and a compositor that adds the one
protocol the compositor lacks: xdg-activation-v1, which Weston 10 does not
offer. Everything else passes through untouched, file descriptors included,
so the client still talks to the real Weston for its window, its buffers
and its input; only the activation requests end here, where the test can
read them.

How the added objects stay invisible to Weston: a Wayland server insists
that a client numbers its new objects without gaps, so every object the
client makes on the added interfaces is made on Weston too, as the callback
of a wl_display.sync. Weston answers that callback at once and forgets it;
the relay swallows the answer and the id's release, and tells the client
that the id is free only when the client destroys its object.

Wire format (wayland.xml): each message is the object id (u32), then the
size in bytes (high 16 bits) and the opcode (low 16 bits), then the
arguments, strings as a length (u32, with the NUL) and bytes padded to 4.
"""

from __future__ import annotations

import array
import os
import selectors
import socket
import struct
import threading

ACTIVATION = b"xdg_activation_v1"
# A global name far above Weston's own, which count from 1.
GLOBAL_NAME = 0xACE0
DISPLAY_ID = 1
# wl_display requests and events
SYNC, GET_REGISTRY = 0, 1
DELETE_ID = 1
# wl_registry
BIND, GLOBAL = 0, 0
# xdg_activation_v1
ACTIVATION_DESTROY, GET_TOKEN, ACTIVATE = 0, 1, 2
# xdg_activation_token_v1
TOKEN_SET_APP_ID, TOKEN_COMMIT, TOKEN_DESTROY = 1, 3, 4
TOKEN_DONE = 0
CALLBACK_DONE = 0
MAX_FDS = 28


def message(object_id: int, opcode: int, payload: bytes = b"") -> bytes:
    return struct.pack("<II", object_id, ((8 + len(payload)) << 16) | opcode) + payload


def string(text: bytes) -> bytes:
    data = text + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def read_string(payload: bytes, at: int) -> tuple[bytes, int]:
    (length,) = struct.unpack_from("<I", payload, at)
    text = payload[at + 4:at + 4 + length - 1]
    return text, at + 4 + length + (-length % 4)


class Connection:
    """One client and its own connection to the compositor."""

    def __init__(self, relay: "ActivationRelay", client: socket.socket, server: socket.socket) -> None:
        self.relay = relay
        self.client = client
        self.server = server
        self.registries: set[int] = set()
        self.activations: set[int] = set()
        self.tokens: dict[int, bytes] = {}
        # Callbacks that Weston made for the relay's objects: their answer
        # and their release are not the client's business.
        self.hidden: set[int] = set()
        self.pending_to_client = b""
        # Bytes of a message not yet complete, and descriptors not yet
        # passed on, per direction.
        self.partial = {"client": b"", "server": b""}
        self.fds: dict[str, list[int]] = {"client": [], "server": []}

    def from_client(self, data: bytes) -> bytes:
        """The bytes to pass on to the compositor; answers for the client
        go straight back to it."""
        out = b""
        for object_id, opcode, payload, raw in self._split(data, "client"):
            if object_id == DISPLAY_ID and opcode == GET_REGISTRY:
                (registry,) = struct.unpack_from("<I", payload)
                self.registries.add(registry)
                out += raw
                self._to_client(message(registry, GLOBAL, struct.pack("<I", GLOBAL_NAME) + string(ACTIVATION)
                                        + struct.pack("<I", 1)))
            elif object_id in self.registries and opcode == BIND and struct.unpack_from("<I", payload)[0] == GLOBAL_NAME:
                _, at = read_string(payload, 4)
                (new_id,) = struct.unpack_from("<I", payload, at + 4)
                self.activations.add(new_id)
                out += self._stand_in(new_id)
            elif object_id in self.activations:
                if opcode == GET_TOKEN:
                    (new_id,) = struct.unpack_from("<I", payload)
                    self.tokens[new_id] = b""
                    out += self._stand_in(new_id)
                elif opcode == ACTIVATE:
                    token, at = read_string(payload, 0)
                    (surface,) = struct.unpack_from("<I", payload, at)
                    self.relay.record(("activate", token.decode(), surface))
                elif opcode == ACTIVATION_DESTROY:
                    self.activations.discard(object_id)
                    self._release(object_id)
            elif object_id in self.tokens:
                if opcode == TOKEN_SET_APP_ID:
                    self.tokens[object_id], _ = read_string(payload, 0)
                elif opcode == TOKEN_COMMIT:
                    token = self.relay.issue()
                    self.relay.record(("token", token, self.tokens[object_id].decode()))
                    self._to_client(message(object_id, TOKEN_DONE, string(token.encode())))
                elif opcode == TOKEN_DESTROY:
                    del self.tokens[object_id]
                    self._release(object_id)
            else:
                out += raw
        return out

    def from_server(self, data: bytes) -> bytes:
        out = b""
        for object_id, opcode, payload, raw in self._split(data, "server"):
            if object_id in self.hidden and opcode == CALLBACK_DONE:
                continue
            if object_id == DISPLAY_ID and opcode == DELETE_ID and struct.unpack_from("<I", payload)[0] in self.hidden:
                self.hidden.discard(struct.unpack_from("<I", payload)[0])
                continue
            out += raw
        return out

    def _stand_in(self, new_id: int) -> bytes:
        self.hidden.add(new_id)
        return message(DISPLAY_ID, SYNC, struct.pack("<I", new_id))

    def _release(self, object_id: int) -> None:
        self._to_client(message(DISPLAY_ID, DELETE_ID, struct.pack("<I", object_id)))

    def _to_client(self, data: bytes) -> None:
        self.pending_to_client += data

    def _split(self, data: bytes, side: str):
        buffer = self.partial[side] + data
        while len(buffer) >= 8:
            object_id, word = struct.unpack_from("<II", buffer)
            size = word >> 16
            if size < 8 or len(buffer) < size:
                break
            yield object_id, word & 0xFFFF, buffer[8:size], buffer[:size]
            buffer = buffer[size:]
        self.partial[side] = buffer


class ActivationRelay:
    """Listens at `path` and relays each client to the compositor's socket
    at `compositor`, in a thread of its own. `events` lists what the
    clients asked of xdg-activation: ("activate", token, surface id) and
    ("token", issued token, app id)."""

    def __init__(self, path: str, compositor: str) -> None:
        self.path = path
        self.compositor = compositor
        self.events: list[tuple] = []
        self._lock = threading.Lock()
        self._issued = 0
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(8)
        self._stop_read, self._stop_write = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def record(self, event: tuple) -> None:
        with self._lock:
            self.events.append(event)

    def issue(self) -> str:
        with self._lock:
            self._issued += 1
            return f"relay-token-{self._issued}"

    def recorded(self) -> list[tuple]:
        with self._lock:
            return list(self.events)

    def close(self) -> None:
        os.write(self._stop_write, b"x")
        self._thread.join(timeout=10)
        self._listener.close()
        os.close(self._stop_read)
        os.close(self._stop_write)
        if os.path.exists(self.path):
            os.unlink(self.path)

    def _run(self) -> None:
        selector = selectors.DefaultSelector()
        selector.register(self._listener, selectors.EVENT_READ, ("listen", None))
        selector.register(self._stop_read, selectors.EVENT_READ, ("stop", None))
        fds_for = {}
        while True:
            for key, _ in selector.select():
                kind, connection = key.data
                if kind == "stop":
                    for sock in list(fds_for):
                        sock.close()
                    return
                if kind == "listen":
                    client, _ = self._listener.accept()
                    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    server.connect(self.compositor)
                    connection = Connection(self, client, server)
                    fds_for[client] = fds_for[server] = connection
                    selector.register(client, selectors.EVENT_READ, ("client", connection))
                    selector.register(server, selectors.EVENT_READ, ("server", connection))
                    continue
                source = connection.client if kind == "client" else connection.server
                target = connection.server if kind == "client" else connection.client
                try:
                    data, fds = self._receive(source)
                except OSError:
                    data, fds = b"", []
                if not data:
                    for sock in (connection.client, connection.server):
                        selector.unregister(sock)
                        fds_for.pop(sock, None)
                        sock.close()
                    for fd in connection.fds["client"] + connection.fds["server"]:
                        os.close(fd)
                    continue
                passed = connection.from_client(data) if kind == "client" else connection.from_server(data)
                # A descriptor travels with the bytes of its message, or
                # with the next bytes that do go through.
                connection.fds[kind].extend(fds)
                if passed:
                    self._send(target, passed, connection.fds[kind])
                    for fd in connection.fds[kind]:
                        os.close(fd)
                    connection.fds[kind] = []
                if connection.pending_to_client:
                    self._send(connection.client, connection.pending_to_client, [])
                    connection.pending_to_client = b""

    @staticmethod
    def _receive(sock: socket.socket) -> tuple[bytes, list[int]]:
        fds = array.array("i")
        data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_LEN(MAX_FDS * fds.itemsize))
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
        return data, list(fds)

    @staticmethod
    def _send(sock: socket.socket, data: bytes, fds: list[int]) -> None:
        if not data:
            return
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        sent = sock.sendmsg([data], ancillary)
        if sent < len(data):
            sock.sendall(data[sent:])
