#!/usr/bin/python3
"""Loopback server for the gateway's server link.

A small stand-in for the central server: it accepts the gateway's TLS WebSocket,
prints every message it receives and acknowledges it as the protocol says
(AUTH -> "AUTH <serial>;<seconds>", START -> "START OK", DB/HIS -> "DB OK",
PROD -> "PROD OK", EMERG -> "EMERG OK", IDLE -> "IDLE OK", every other queued
message -> "CMD OK"; answers to the server's own requests get no answer).

Output lines (flushed at once):
    PORT <n>          listening (first line)
    CONNECT           a gateway connected
    RECV <text>       one received message (line feeds shown as \\n)
    ERRSENT           the message just received was refused (an ERR word)
    DROP              the connection is closed instead of answering it
    CLOSED            the connection ended

Lines on standard input are sent to the connected gateway as they stand, except:
    !binary <n>       a binary frame of n bytes
    !big <n>          a text frame of n 'x' characters
    !empty            an empty text frame
    !fragments <k> <text>   the text as one message in k fragments
    !zipbomb <mib>    "CONFIG_S;x;" + Base64 of zlib-compressed <mib> MiB of zeros
    !flood <n> <text> the text n times
    !close            close the connection
    !frame <b0> <n> <pos> <byte>  one raw frame, first byte b0 (hex: FIN, RSV, opcode),
                      payload of n 'x' with the byte (hex) at pos (pos -1: none);
                      the frame bypasses the library's checks (hostile frames)
    !raw <hex>        raw bytes on the connection as they stand
    !mode <m>         ack | random | silent | err
    !authcode <n>     answer AUTH with "ERR AUTH;<n>" (0 accepts again, -1 no answer)
    !closeon <prefix> close the connection on every received text that starts with
                      the prefix, as a server does on a text it cannot take
    !sync             print "SYNC": every control line written before it is taken

Run with /usr/bin/python3 (Debian's python3-websockets).
"""
import argparse
import asyncio
import base64
import os
import random
import ssl
import sys
import zlib

import websockets

DIRECT_ANSWERS = {"PONG", "CONFIG", "NETSTAT", "VPNSTAT", "CONFIG_S"}
ACK_WORDS = {
    "START": ("START OK", "START ERR"),
    "DB": ("DB OK", "DB ERR"),
    "HIS": ("DB OK", "DB ERR"),
    "PROD": ("PROD OK", "PROD ERR"),
    "EMERG": ("EMERG OK", "EMERG ERR"),
    "IDLE": ("IDLE OK", "IDLE ERR"),
}


LABEL = ""


def raw_frame(first, payload):
    """An unmasked frame as a server writes it, with any first byte."""
    n = len(payload)
    if n < 126:
        head = bytes([first, n])
    elif n < 65536:
        head = bytes([first, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, 127]) + n.to_bytes(8, "big")
    return head + payload


def out(line):
    sys.stdout.write(LABEL + line + "\n")
    sys.stdout.flush()


class Server:
    def __init__(self, args):
        self.args = args
        self.mode = args.mode
        self.auth_code = args.auth_code
        self.rng = random.Random(args.seed)
        self.current = None
        self.close_on = None

    def answer_for(self, text):
        """Returns the answer text, None for no answer, or False to close."""
        head = text.split(";", 1)[0]
        word = head.split(" ", 1)[0]
        if word == "AUTH":
            serial = head[len("AUTH "):] if head.startswith("AUTH ") else ""
            if self.auth_code < 0:
                return None
            if self.auth_code:
                return "ERR AUTH;%d" % self.auth_code
            return "AUTH %s;%d" % (serial, self.args.state_timeout)
        if word in DIRECT_ANSWERS or text.startswith("CONFIG_S"):
            return None
        if self.close_on is not None and text.startswith(self.close_on):
            return False
        ok, err = ACK_WORDS.get(word, ("CMD OK", "CMD ERR"))
        if word == "START":
            return ok
        if self.mode == "silent":
            return None
        if self.mode == "err":
            return err
        if self.mode == "random":
            r = self.rng.random()
            if r < self.args.ok_share:
                return ok
            if r < self.args.ok_share + self.args.err_share:
                return err
            return False
        return ok

    async def handler(self, ws, path=None):
        self.current = ws
        out("CONNECT")
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    out("RECV-BINARY %d" % len(message))
                    continue
                if not self.args.quiet:
                    out("RECV " + message.replace("\n", "\\n"))
                answer = self.answer_for(message)
                if answer is False:
                    out("DROP")
                    await ws.close()
                    break
                if answer:
                    if answer.endswith("ERR") and not self.args.quiet:
                        out("ERRSENT")
                    await ws.send(answer)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.current is ws:
                self.current = None
            out("CLOSED")

    async def control(self, line):
        ws = self.current
        if line.startswith("!mode "):
            self.mode = line.split()[1]
            return
        if line.startswith("!authcode "):
            self.auth_code = int(line.split()[1])
            return
        if line.startswith("!closeon "):
            self.close_on = line[len("!closeon "):]
            return
        if line == "!sync":
            out("SYNC")
            return
        if ws is None:
            out("NOCONN")
            return
        try:
            if line.startswith("!binary "):
                await ws.send(b"\x01" * int(line.split()[1]))
            elif line.startswith("!big "):
                await ws.send("x" * int(line.split()[1]))
            elif line == "!empty":
                await ws.send("")
            elif line.startswith("!fragments "):
                _, count, text = line.split(" ", 2)
                k = max(1, int(count))
                size = max(1, (len(text) + k - 1) // k)
                await ws.send(iter([text[i:i + size] for i in range(0, len(text), size)]))
            elif line.startswith("!zipbomb "):
                mib = int(line.split()[1])
                packed = zlib.compress(b"\0" * (mib * 1024 * 1024), 9)
                await ws.send("CONFIG_S;x;" + base64.b64encode(packed).decode())
            elif line.startswith("!flood "):
                _, count, text = line.split(" ", 2)
                for _ in range(int(count)):
                    await ws.send(text)
            elif line.startswith("!frame "):
                _, b0, n, pos, byte = line.split()
                payload = bytearray(b"x" * int(n))
                if int(pos) >= 0:
                    payload[int(pos)] = int(byte, 16)
                ws.transport.write(raw_frame(int(b0, 16), bytes(payload)))
            elif line.startswith("!raw "):
                ws.transport.write(bytes.fromhex(line.split()[1]))
            elif line == "!close":
                await ws.close()
            else:
                await ws.send(line)
            out("SENT")
        except websockets.ConnectionClosed:
            out("NOCONN")


async def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="certificate chain (PEM); without it plain ws")
    parser.add_argument("--key", help="private key (PEM)")
    parser.add_argument("--mode", default="ack", choices=["ack", "random", "silent", "err"])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--ok-share", type=float, default=0.8)
    parser.add_argument("--err-share", type=float, default=0.1)
    parser.add_argument("--auth-code", type=int, default=0)
    parser.add_argument("--state-timeout", type=int, default=900)
    parser.add_argument("--quiet", action="store_true", help="do not print received texts")
    parser.add_argument("--exit-on-eof", action="store_true",
                        help="end when standard input closes")
    parser.add_argument("--parent-pid", type=int, default=0,
                        help="end when this process has ended")
    parser.add_argument("--label", default="", help="prefix of every output line")
    args = parser.parse_args()
    global LABEL
    LABEL = args.label

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    server = Server(args)
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    async with websockets.serve(server.handler, args.host, args.port, ssl=context,
                                max_size=64 * 1024 * 1024, ping_interval=None,
                                compression=None) as ws_server:
        port = ws_server.sockets[0].getsockname()[1]
        out("PORT %d" % port)

        pending = b""
        lines = asyncio.Queue()

        async def worker():
            # One line at a time, so the gateway sees them in the order written.
            while True:
                await server.control(await lines.get())

        worker_task = asyncio.ensure_future(worker())

        def on_input():
            nonlocal pending
            try:
                chunk = os.read(sys.stdin.fileno(), 1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                loop.remove_reader(sys.stdin.fileno())
                if args.exit_on_eof and not done.done():
                    done.set_result(None)
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("utf-8", "replace").rstrip("\r")
                lines.put_nowait(text)

        try:
            loop.add_reader(sys.stdin.fileno(), on_input)
        except (OSError, ValueError, NotImplementedError):
            pass
        async def watch_parent():
            while True:
                await asyncio.sleep(0.5)
                try:
                    os.kill(args.parent_pid, 0)
                except ProcessLookupError:
                    if not done.done():
                        done.set_result(None)
                    return
                except PermissionError:
                    pass

        if args.parent_pid:
            asyncio.ensure_future(watch_parent())
        await done
        worker_task.cancel()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
