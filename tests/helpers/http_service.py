"""A small HTTP service on loopback, run as a program of its own (the node's service behind a
tunnel lives on another machine): it writes its port on a line and serves until it is killed.

In a process of its own it answers however busy the tests' interpreter is; served from a thread
of that interpreter, a request could wait past its timeout for the interpreter lock."""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()

    def do_GET(self):
        body = b"hello through the tunnel"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    sys.stdout.write(f"{server.server_address[1]}\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
