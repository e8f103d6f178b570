"""Usage: test_quorvel.py PROGRAM

Drives the built program from Linux. A PROGRAM ending in .exe is run under Wine.
"""
import contextlib
import errno
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from itertools import zip_longest
from pathlib import Path
from subprocess import DEVNULL, PIPE

PROGRAM = Path(sys.argv[1]).resolve()
WINDOWS = PROGRAM.suffix == ".exe"
COMMAND = ["wine", PROGRAM] if WINDOWS else [PROGRAM]
PATIENCE = 30  # seconds

# In hex, so that a look-alike letter in the program cannot be copied here unseen.
PHRASE = bytes.fromhex("20 D0B8 D0B7 D183 D187 D0B0 D0B5 D182 20 D18F D0B7 D18B D0BA 20")
LONG = "x" * 20_000  # Longer than usual buffers, but fits on a Windows command line.
SUCCESS = (0, b"")


def line(who, lang):
    return os.fsencode(who) + b" " + PHRASE + b" " + os.fsencode(lang) + b"\n"


def failure(posix_error, wine_reason=None):
    reason = wine_reason if WINDOWS else os.strerror(posix_error)
    return 1, f"quorvel: write error: {reason}\n".encode()


def start(texts, stdout, command=COMMAND, **options):
    return subprocess.Popen([*command, *texts], stdin=DEVNULL, stdout=stdout, stderr=PIPE, **options)


def finish(process):
    """Gives the exit status and standard error."""
    with process:
        try:
            _, stderr = process.communicate(timeout=PATIENCE)
        finally:
            process.kill()
    return process.returncode, stderr


def run(texts, stdout, **options):
    return finish(start(texts, stdout, **options))


@contextlib.contextmanager
def sockets(kind, capacity=4096):
    """A reader and a writer. With SOCK_SEQPACKET each write arrives as one message, and one
    larger than the capacity is refused."""
    reader, writer = socket.socketpair(type=kind)
    with reader, writer:
        reader.settimeout(PATIENCE)
        writer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, capacity)
        yield reader, writer


def receive_all(reader):
    return list(iter(lambda: reader.recv(1 << 20), b""))


def excerpt(write, at):
    if write is None:
        return "no such write"
    begin, end = max(at - 12, 0), at + 20
    before, after = "..." if begin else "", "..." if end < len(write) else ""
    return f"{before}{write[begin:end]!r}{after} ({len(write)} bytes)"


def assert_writes(writes, lines):
    """Shows only the first difference: assertEqual takes minutes to align many similar lines."""
    for number, (write, expected) in enumerate(zip_longest(writes, lines), 1):
        if write != expected:
            at = len(os.path.commonprefix([write or b"", expected or b""]))
            fault = "missing" if write is None else "extra" if expected is None else f"wrong at offset {at}"
            raise AssertionError(
                f"write {number} is {fault} (writes: {len(lines)} expected, {len(writes)} received)\n"
                f"  expected: {excerpt(expected, at)}\n"
                f"  received: {excerpt(write, at)}"
            )


def setUpModule():
    if not WINDOWS:
        return
    prefix = PROGRAM.parent / "wine-prefix"
    prefix.mkdir(exist_ok=True)
    os.environ.update(
        WINEPREFIX=str(prefix),
        WINEDEBUG="-all",
        # No downloads, menu entries, desktop or services. The services crash under QEMU.
        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,explorer.exe,services.exe=",
        LC_ALL="C.UTF-8",  # Otherwise Wine garbles non-ASCII arguments.
    )
    subprocess.run(["wineserver", "--kill"])  # An interrupted run may have left one.
    # Started by a test instead, the server would hold that test's pipes open.
    subprocess.run(["wineserver", "--persistent=60"], check=True)
    unittest.addModuleCleanup(subprocess.run, ["wineserver", "--kill"], check=True)
    subprocess.run(["wine", "wineboot", "--init"], check=True)
    # With no services running, Wine would boot again for every test.
    os.environ["WINEDLLOVERRIDES"] += ";wineboot.exe="


class EverySystem(unittest.TestCase):
    def test_each_pair_is_one_exact_write(self):
        cases = {
            "no texts": ([], []),
            "one text": (["T1"], []),
            "one pair": (["T1", "T2"], [b"T1 " + PHRASE + b" T2\n"]),
            "unpaired last text": (list("abcde"), [line("a", "b"), line("c", "d")]),
            "empty texts": (["", "", "a", "", "", "b"], [line("", ""), line("a", ""), line("", "b")]),
            "blanks": ([" a  b ", " c "], [line(" a  b ", " c ")]),
            "options": (["--help", "-n", "--", "/?"], [line("--help", "-n"), line("--", "/?")]),
            "formats and wildcards": (["%s%n", "*"], [line("%s%n", "*")]),
            "quotes and backslashes": (['"a\\" b', "c \\n\\"], [line('"a\\" b', "c \\n\\")]),
            "control characters": (["a\nb\r\n", "\t\x1a\x1b"], [line("a\nb\r\n", "\t\x1a\x1b")]),
            "non-ASCII": (["Иван e\u0301😀", "日本語"], [line("Иван e\u0301😀", "日本語")]),
            "long, then short": ([LONG, "a", "b", "c"], [line(LONG, "a"), line("b", "c")]),
            "many pairs": (map(str, range(2000)), [line(f"{n}", f"{n + 1}") for n in range(0, 2000, 2)]),
        }
        if not WINDOWS:
            cases["not UTF-8"] = ([b"\xff\xc0", b"\xd0"], [line(b"\xff\xc0", b"\xd0")])
            cases["over 64 KiB"] = ([LONG * 5, "a"], [line(LONG * 5, "a")])
        for name, (texts, lines) in cases.items():
            with self.subTest(name), sockets(socket.SOCK_SEQPACKET, 200_000) as (reader, writer):
                process = start(texts, writer)
                writer.close()
                writes = receive_all(reader)
                self.assertEqual(finish(process), SUCCESS)
                assert_writes(writes, lines)

    def test_pipe_gets_utf8(self):
        result = subprocess.run([*COMMAND, "Иван", "😀"], capture_output=True, timeout=PATIENCE)
        self.assertEqual((result.returncode, result.stderr), SUCCESS)
        self.assertEqual(result.stdout, line("Иван", "😀"))

    def test_closed_output_is_silent(self):
        self.assertEqual(run("abcd", None, preexec_fn=lambda: os.close(1)), SUCCESS)

    def test_pipe_without_reader_is_silent(self):
        reader, writer = os.pipe()
        self.addCleanup(os.close, writer)
        os.close(reader)
        self.assertEqual(run("abcd", writer), SUCCESS)

    def test_walk_goes_on_without_reader(self):
        # The second line is refused for its size, reader or not, which shows that it was tried.
        with sockets(socket.SOCK_SEQPACKET) as (reader, writer):
            reader.close()
            result = run(["a", "b", LONG, "c"], writer)
        self.assertEqual(result, failure(errno.EMSGSIZE, "General failure."))

    def test_full_disk_is_reported_once(self):
        with open("/dev/full", "wb") as full:
            self.assertEqual(run("abcd", full), failure(errno.ENOSPC, "Disk full."))

    def test_failure_is_reported_though_later_lines_get_through(self):
        with sockets(socket.SOCK_SEQPACKET) as (reader, writer):
            result = run([LONG, "a", "b", "c"], writer)
            writer.close()
            assert_writes(receive_all(reader), [line("b", "c")])
        self.assertEqual(result, failure(errno.EMSGSIZE, "General failure."))

    def test_size_limit_inside_the_last_line_is_reported(self):
        def limit_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (40, 40))
            if WINDOWS:  # The signal would end Wine, and a Windows program cannot prevent that.
                signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGXFSZ])

        with tempfile.TemporaryFile() as file:
            result = run("abcd", file, preexec_fn=limit_size)
            file.seek(0)
            self.assertEqual(file.read(), (line("a", "b") + line("c", "d"))[:40])
        self.assertEqual(result, failure(errno.EFBIG, "General failure."))


class Posix(unittest.TestCase):
    def wait_until_blocked(self, process):
        deadline = time.monotonic() + PATIENCE
        while Path(f"/proc/{process.pid}/stat").read_text().rpartition(") ")[2][0] != "S":
            self.assertIsNone(process.poll(), "the program ended before its write blocked")
            self.assertLess(time.monotonic(), deadline, "the write never blocked")
            time.sleep(0.01)

    def test_suspended_write_is_finished(self):
        with sockets(socket.SOCK_STREAM) as (reader, writer):
            # The first suspension cuts the write short. The second finds it with nothing
            # written, which on a socket with a time limit gives EINTR.
            writer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", PATIENCE, 0))
            process = start([LONG, "a", "b", "c"], writer)
            writer.close()
            reader.recv(1, socket.MSG_PEEK)
            for _ in range(2):
                self.wait_until_blocked(process)
                process.send_signal(signal.SIGSTOP)
                os.waitpid(process.pid, os.WUNTRACED)
                process.send_signal(signal.SIGCONT)
            output = b"".join(receive_all(reader))
        self.assertEqual(finish(process), SUCCESS)
        self.assertEqual(output, line(LONG, "a") + line("b", "c"))

    def test_reader_leaving_a_blocked_socket_is_silent(self):
        with sockets(socket.SOCK_STREAM) as (reader, writer):
            process = start("ab" * 1000, writer)
            writer.close()
            reader.recv(1, socket.MSG_PEEK)
            self.wait_until_blocked(process)
        self.assertEqual(finish(process), SUCCESS)

    def test_first_failure_is_the_one_reported(self):
        # The short lines fill the socket and fail with EAGAIN.
        with sockets(socket.SOCK_SEQPACKET) as (_, writer):
            writer.setblocking(False)
            self.assertEqual(run([LONG, "a", *"bc" * 1000], writer), failure(errno.EMSGSIZE))

    def test_read_only_output_is_not_taken_for_closed(self):
        with open(os.devnull, "rb") as read_only:
            self.assertEqual(run("ab", read_only), failure(errno.EBADF))


class Windows(unittest.TestCase):
    def test_console_gets_characters(self):
        texts = ["Иван", "é日本語"]
        cases = {
            "inherited": [*COMMAND, *texts],
            "write-only": ["wine", "cmd", "/c", PROGRAM.name, *texts, ">CON"],
        }
        for name, command in cases.items():
            with self.subTest(name):
                screen, terminal = os.openpty()  # Wine makes a console of a terminal.
                self.addCleanup(os.close, screen)
                # Standard error says nothing here: Wine's cmd complains there of any `>CON`.
                status, _ = run([], terminal, command=command, cwd=PROGRAM.parent)
                os.close(terminal)
                shown = b""
                with contextlib.suppress(OSError):  # A terminal ends with EIO.
                    while chunk := os.read(screen, 4096):
                        shown += chunk
                self.assertEqual(status, 0)
                self.assertIn(line(*texts), re.sub(rb"\x1b\[[?\d;]*[a-zA-Z]|\r", b"", shown))

    def test_is_32_bit_console_program_needing_only_system_dlls(self):
        headers = subprocess.check_output(["i686-w64-mingw32-objdump", "-p", PROGRAM], text=True)
        self.assertIn("file format pei-i386", headers)
        self.assertIn("(Windows CUI)", headers)
        dlls = set(re.findall(r"dll name: (\S+)", headers.lower()))
        self.assertEqual(dlls, {"kernel32.dll", "msvcrt.dll", "shell32.dll"})


if __name__ == "__main__":
    groups = ["EverySystem", "Windows" if WINDOWS else "Posix"]
    unittest.main(argv=sys.argv[:1], defaultTest=groups, verbosity=2)
