"""What every interoperability case shares: the scratch folder, the private
network, the throw-away certificates, mailhost with its own settings, and the
server log checks.

Every wait here is bounded; a server or a mailhost run that overruns its
limit fails the case instead of hanging the suite.
"""
import ctypes
import json
import os
import re
import select
import shutil
import socket
import subprocess
import threading
import time

SKIPPED = 77
CLONE_NEWNET = 0x40000000  # from <sched.h>
OPENSSL_LIMIT = 30  # seconds for one openssl run
START_LIMIT = 30  # seconds for a server to listen
STOP_LIMIT = 20  # seconds for a server to go away

USER = "relay.user"
PASSWORD = "Relay-Pass-7"
SENDER = "sender@example.test"
RECIPIENT = "user@example.test"
REFUSED = "refused@example.test"
# Every server's message size limit: small, but room for the 2 MiB
# attachment once encoded.
SIZE_LIMIT = 3000000

# The ports every server listens on, inside the suite's own network
# namespace: no other program can hold them there. 465 is the implicit-TLS
# port, the only one mailhost opens with the handshake first.
PLAIN_PORT = 2525
STARTTLS_PORT = 2587
SMTPS_PORT = 465
AUTH_PORT = 2588
# The restart case's proxy in front of PLAIN_PORT, which counts connections.
PROXY_PORT = 2526

# What the servers' logs must not show. Each server names how it says each of
# these (its log_patterns); a check marked False would be read and reported
# without failing a case. They are switched here and nowhere else.
LOG_CHECKS = [
    ("improper command pipelining", True),
    ("synchronization error", True),
    ("lost connection", True),
    ("disconnect without quit", True),
    ("non-FQDN HELO", True),
]


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def enter_private_network():
    """Moves this process into a network namespace of its own with only lo up.

    Raises Skip when the machine does not allow it."""
    if os.geteuid() != 0:
        raise Skip("needs root: the servers start as root and drop to their own users")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise Skip("no private network namespace: %s" % os.strerror(ctypes.get_errno()))
    result = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True, timeout=10)
    if result.returncode != 0:
        raise Skip("cannot bring up lo in the private namespace: %s" % result.stderr.strip())


def listening(port):
    """True when something listens on 127.0.0.1:port (or any address) in this
    namespace. Read from /proc rather than by connecting, so that no probe
    session shows in a server's log."""
    wanted = ":%04X" % port
    try:
        with open("/proc/net/tcp") as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return False
    # Column 2 is the local address, column 4 the state; 0A is LISTEN.
    return any(row.split()[1].endswith(wanted) and row.split()[3] == "0A" for row in rows)


def wait_for_port(port, limit=START_LIMIT, process=None):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        if listening(port):
            return True
        time.sleep(0.1)
    return False


def wait_for_port_closed(port, limit=STOP_LIMIT):
    return wait_until(lambda: not listening(port), limit, step=0.1)


def run(argv, limit=60, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=limit, **kwargs)
    check(result.returncode == 0, "%s: exit %d: %s %s" % (argv[0], result.returncode, result.stdout, result.stderr))
    return result


class Certificates:
    """A throw-away CA and a certificate for localhost and 127.0.0.1."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.ca = os.path.join(folder, "ca.pem")
        self.cert = os.path.join(folder, "localhost.pem")
        self.key = os.path.join(folder, "localhost.key")
        ca_key = os.path.join(folder, "ca.key")
        request = os.path.join(folder, "localhost.csr")
        extensions = os.path.join(folder, "localhost.ext")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["/usr/bin/openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", self.ca, "-days", "2",
             "-subj", "/CN=mailagent interop throw-away CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"], OPENSSL_LIMIT)
        with open(extensions, "w") as out:
            out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        # RSA for the server: OpenSMTPD 6.8's key process signs with RSA only.
        rsa = ["-newkey", "rsa:2048", "-nodes"]
        run(["/usr/bin/openssl", "req"] + rsa + ["-keyout", self.key, "-out", request, "-subj", "/CN=localhost"],
            OPENSSL_LIMIT)
        run(["/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", extensions], OPENSSL_LIMIT)
        os.chmod(self.cert, 0o644)
        os.chmod(self.key, 0o600)

    def key_for(self, folder, owner):
        """A copy of the key that only `owner` reads: some servers read it
        after dropping to their own user, some refuse a key others can read."""
        copy = os.path.join(folder, "localhost.key")
        shutil.copyfile(self.key, copy)
        os.chmod(copy, 0o600)
        shutil.chown(copy, owner, None)
        return copy


class MailHost:
    """mailhost with settings and queue of its own, trusting the suite's CA."""

    def __init__(self, binary, home, ca_file):
        self.binary = binary
        self.home = home
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_STATE_HOME=os.path.join(home, "state"), SSL_CERT_FILE=ca_file)
        self.log = os.path.join(home, "mailhost.log")

    def argv(self, *args):
        return [self.binary, "--log", self.log] + list(args)

    def run(self, *args, stdin=None, limit=120):
        try:
            return subprocess.run(self.argv(*args), env=self.env, input=stdin, capture_output=True, text=True,
                                  timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure("mailhost %s overran its %d s limit" % (" ".join(args), limit))

    def start(self, *args):
        return subprocess.Popen(self.argv(*args), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def set(self, name, value):
        if name == "Password":
            result = self.run("settings", "set", name, stdin=value + "\n")
        else:
            result = self.run("settings", "set", name, value)
        check(result.returncode == 0, "settings set %s: %s" % (name, result.stderr))

    def configure(self, port, auth_type=0, password=PASSWORD, connections=4):
        """The relay settings of a case; `connections` is the agent's default."""
        for name, value in [("Use Send Mailer", "true"), ("Server Name", "localhost"),
                            ("Server Port", str(port)), ("Send Mail From", SENDER),
                            ("Connections", str(connections)), ("Authentication Type", str(auth_type)),
                            ("User Name", USER if auth_type else "")]:
            self.set(name, value)
        if auth_type:
            self.set("Password", password)

    def log_text(self):
        return read_text(self.log)

    def queue(self):
        """The messages the queue still holds for a later attempt."""
        result = self.run("queue", "--json", limit=30)
        check(result.returncode == 0, "mailhost queue --json: %s" % result.stderr)
        return json.loads(result.stdout or "[]")


def batch_file(path, subjects, recipient=RECIPIENT):
    with open(path, "w") as out:
        for subject in subjects:
            out.write(json.dumps({"to": recipient, "subject": subject, "body": "interop %s\n" % subject}) + "\n")
    return path


def read_text(path, start=0):
    """The text of a log from byte offset `start`; empty when it is not there yet."""
    try:
        with open(path, "rb") as log:
            log.seek(start)
            return log.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def tail(path, lines=15):
    return "\n".join(read_text(path, max(0, file_size(path) - 8192)).splitlines()[-lines:])


def wait_until(condition, limit, step=0.2):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def stop_process(process, limit=STOP_LIMIT):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=limit)



class CountingProxy:
    """Relays 127.0.0.1:listen_port to target_port and counts the connections
    the target refused (each then closed at once), so that a case can tell
    how often mailhost tried a server that was down. Bounded: every wait has
    a time limit and stop() ends the threads."""

    def __init__(self, listen_port, target_port):
        self.target_port = target_port
        self.refused = 0
        self.refused_at = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = socket.create_server(("127.0.0.1", listen_port))
        self._server.settimeout(0.2)
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._server.accept()
            except socket.timeout:
                continue
            try:
                backend = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                with self._lock:
                    self.refused += 1
                    self.refused_at.append(time.monotonic())
                client.close()
                continue
            relay = threading.Thread(target=self._relay, args=(client, backend), daemon=True)
            relay.start()

    def _relay(self, client, backend):
        ends = [client, backend]
        try:
            while not self._stopping.is_set():
                readable, _, _ = select.select(ends, [], [], 0.2)
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (backend if end is client else client).sendall(data)
        except OSError:
            return
        finally:
            client.close()
            backend.close()

    def stop(self):
        self._stopping.set()
        self._threads[0].join(5)
        self._server.close()
