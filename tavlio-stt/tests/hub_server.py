#!/usr/bin/env python3
"""A model hub for tests, on 127.0.0.1 only.

  hub_server.py ROOT PORT_FILE LOG_FILE

Serves ROOT's files at their paths. Beside a file FILE, a marker FILE.short
makes the server state a length 1000 bytes larger than the body and close
early; FILE.nolength sends the body without a length. Every request line is
appended to LOG_FILE (a proxied request shows its absolute address).
"""
import http.server
import os
import sys
import urllib.parse

root, port_file, log_file = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(self.requestline + "\n")
        path = urllib.parse.urlsplit(self.path).path
        local = os.path.join(root, path.lstrip("/"))
        if not os.path.isfile(local):
            body = b"Entry not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        data = open(local, "rb").read()
        self.send_response(200)
        if os.path.exists(local + ".short"):
            self.send_header("Content-Length", str(len(data) + 1000))
        elif os.path.exists(local + ".nolength"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        if os.path.exists(local + ".short"):
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
