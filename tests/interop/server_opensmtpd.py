"""OpenSMTPD, unpacked from Debian's package by scripts/unpack-servers, run in
the foreground (-d) with a configuration of its own.

smtpd has its spool, control socket, chroot and helpers at fixed paths under
/var and /usr/libexec; it runs in a mount namespace of its own where a
scratch folder is mounted over /var and one holding the unpacked helpers over
/usr/libexec, so nothing of the machine's is read or written.
"""
import os
import pwd
import shutil
import subprocess

import interop_support as s

USERS = ("opensmtpd", "opensmtpq")
DELIVERY_USER = "opensmtpq"


class OpenSmtpdServer:
    name = "OpenSMTPD"
    smtps = True
    log_patterns = {
        # OpenSMTPD takes pipelined commands without complaint; it only says
        # when a client talks before the greeting.
        "improper command pipelining": r"pipelining|command pipelining",
        "synchronization error": r"early talker|input sent without waiting",
        "lost connection": r"smtp disconnected .*reason=(io-error|timeout|disconnect)",
        "disconnect without quit": r"smtp disconnected (?!.*reason=quit)",
        # From the -T smtp trace: the client's EHLO or HELO with a single label.
        "non-FQDN HELO": r"<<< (?i:ehlo|helo) [^.\s]+\s*$",
    }
    session_end = r"smtp disconnected .*"
    accepted_pattern = r"smtp message msgid="
    tls_evidence = r"smtp tls ciphers="
    # It does not log the mechanism; %(user)s is the login.
    auth_evidence = r"smtp authentication user=%(user)s result=ok"
    auth_failure_evidence = r"smtp authentication user=\S+ result=permfail"

    def __init__(self, work, certificates, servers_dir):
        self.work = work
        self.certificates = certificates
        self.root = os.path.join(servers_dir, "root")
        self.binary = os.path.join(self.root, "usr", "sbin", "smtpd")
        self.config = os.path.join(work, "smtpd.conf")
        self.var = os.path.join(work, "var")
        self.libexec = os.path.join(work, "libexec")
        self.mail_dir = os.path.join(work, "mail")
        self.log_path = os.path.join(work, "smtpd.log")
        self.process = None

    def missing(self):
        if not os.path.exists(self.binary):
            return "OpenSMTPD is not unpacked in %s (scripts/unpack-servers puts it there)" % self.root
        for user in USERS:
            try:
                pwd.getpwnam(user)
            except KeyError:
                return "the user %s is missing (scripts/unpack-servers makes it)" % user
        if shutil.which("unshare") is None or shutil.which("mount") is None:
            return "unshare and mount are needed to give smtpd its own /var"
        return None

    def prepare(self):
        for folder in ("run", "spool", "lib/opensmtpd/empty", "tmp"):
            os.makedirs(os.path.join(self.var, folder), exist_ok=True)
        os.makedirs(self.libexec, exist_ok=True)
        # Copied, not linked: the delivery user may not traverse the build tree.
        helpers = os.path.join(self.libexec, "opensmtpd")
        if not os.path.exists(helpers):
            shutil.copytree(os.path.join(self.root, "usr", "libexec", "opensmtpd"), helpers, symlinks=True)
        os.makedirs(self.mail_dir, exist_ok=True)
        shutil.chown(self.mail_dir, DELIVERY_USER, DELIVERY_USER)
        credentials = os.path.join(self.work, "credentials")
        hashed = s.run(["/usr/bin/openssl", "passwd", "-6", s.PASSWORD], s.OPENSSL_LIMIT).stdout.strip()
        with open(credentials, "w") as out:
            out.write("%s %s\n" % (s.USER, hashed))
        os.chmod(credentials, 0o640)
        shutil.chown(credentials, "root", "opensmtpd")
        with open(self.config, "w") as out:
            out.write(CONFIG.format(
                cert=self.certificates.cert, key=self.certificates.key_for(self.work, "root"), credentials=credentials,
                refused=s.REFUSED, plain=s.PLAIN_PORT, starttls=s.STARTTLS_PORT, smtps=s.SMTPS_PORT,
                auth=s.AUTH_PORT, maildir=os.path.join(self.mail_dir, "maildir"), user=DELIVERY_USER,
                size_limit=s.SIZE_LIMIT))

    def start(self):
        script = 'mount --bind "$1" /var && mount --bind "$2" /usr/libexec && exec "$3" -d -T smtp -f "$4"'
        log = open(self.log_path, "a")
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "smtpd",
             self.var, self.libexec, self.binary, self.config],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for port in (s.PLAIN_PORT, s.STARTTLS_PORT, s.SMTPS_PORT, s.AUTH_PORT):
            s.check(s.wait_for_port(port, process=self.process),
                    "OpenSMTPD does not listen on %d: %s" % (port, s.tail(self.log_path)))

    def stop(self):
        s.stop_process(self.process)
        s.wait_for_port_closed(s.PLAIN_PORT)

    def shut_down(self):
        self.stop()

    def log_text(self, start=0):
        return s.read_text(self.log_path, start)

    def log_size(self):
        return s.file_size(self.log_path)


CONFIG = """\
pki localhost cert "{cert}"
pki localhost key "{key}"
table credentials file:{credentials}
table refused {{ "{refused}" }}
table everyone {{ "@" = "{user}" }}

smtp max-message-size {size_limit}

listen on 127.0.0.1 port {plain} hostname relay.example.test
listen on 127.0.0.1 port {starttls} tls pki localhost hostname relay.example.test
listen on 127.0.0.1 port {smtps} smtps pki localhost hostname relay.example.test
listen on 127.0.0.1 port {auth} tls-require pki localhost auth <credentials> hostname relay.example.test

action "store" maildir "{maildir}" virtual <everyone>

match from any for any rcpt-to <refused> reject
match from any auth for any action "store"
match from local for any action "store"
"""
