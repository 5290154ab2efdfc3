#!/usr/bin/python3
"""An HTTPS server on 127.0.0.1 with a certificate that nobody trusts: made
here, signed by itself. Writes its port to FOLDER/port once it listens and
appends the request line of every request it reads to FOLDER/requests, so a
test can tell whether any request ever got through the TLS handshake.

    impostor.py FOLDER
"""

import http.server
import os
import ssl
import subprocess
import sys


def main(folder: str) -> None:
    key = os.path.join(folder, "key.pem")
    certificate = os.path.join(folder, "certificate.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", certificate],
                   check=True, capture_output=True)
    requests = os.path.join(folder, "requests")
    open(requests, "w").close()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:  # noqa: N802 (the library's name)
            with open(requests, "a") as log:
                log.write(self.requestline + "\n")
            body = b"<!doctype html><p id='mark'>the impostor</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "port.tmp"), "w") as port:
        port.write(str(server.server_address[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1])
