"""Exim 4, unpacked from Debian's packages by scripts/unpack-servers, run in
the foreground from a configuration, spool and log folder of its own.

One daemon listens on all four ports; the port a session came in on decides
what it is offered (STARTTLS, AUTH) and whether it must log in.
"""
import os
import pwd
import shutil
import subprocess

import interop_support as s

EXIM_USER = "Debian-exim"


class EximServer:
    name = "Exim"
    smtps = True
    log_patterns = {
        "improper command pipelining": r"SMTP protocol synchronization error .*(pipelin|next input)",
        "synchronization error": r"synchronization error",
        "lost connection": r"SMTP connection from .* lost|unexpected disconnection",
        "disconnect without quit": r"SMTP connection from .*(lost|closed)(?! by QUIT)",
        "non-FQDN HELO": r"non-FQDN HELO",
    }
    session_end = r"SMTP connection from .*(closed by QUIT|lost.*|closed.*)|unexpected disconnection.*"
    accepted_pattern = r" <= "
    tls_evidence = r"X=TLS1\.[23]"
    # %(lower)s is the authenticator's name, %(user)s the login.
    auth_evidence = r"A=%(lower)s:%(user)s"
    auth_failure_evidence = r"authenticator failed for"

    def __init__(self, work, certificates, servers_dir):
        self.work = work
        self.certificates = certificates
        self.binary = os.path.join(servers_dir, "root", "usr", "sbin", "exim4")
        self.config = os.path.join(work, "exim.conf")
        self.mail_dir = os.path.join(work, "mail")
        self.log_path = os.path.join(work, "log", "mainlog")
        self.reject_log = os.path.join(work, "log", "rejectlog")
        self.process = None

    def missing(self):
        if not os.path.exists(self.binary):
            return "Exim is not unpacked in %s (scripts/unpack-servers puts it there)" % os.path.dirname(self.binary)
        try:
            pwd.getpwnam(EXIM_USER)
        except KeyError:
            return "the user %s is missing (scripts/unpack-servers makes it)" % EXIM_USER
        return None

    def prepare(self):
        for folder in ("spool", "log", "mail"):
            path = os.path.join(self.work, folder)
            os.makedirs(path, exist_ok=True)
            shutil.chown(path, EXIM_USER, EXIM_USER)
        ports = [s.PLAIN_PORT, s.STARTTLS_PORT, s.SMTPS_PORT, s.AUTH_PORT]
        with open(self.config, "w") as out:
            out.write(_fill(CONFIG, {
                "binary": self.binary, "spool": os.path.join(self.work, "spool"),
                "log": os.path.join(self.work, "log"), "ports": " : ".join(str(p) for p in ports),
                "smtps": s.SMTPS_PORT, "starttls_port": s.STARTTLS_PORT, "auth_port": s.AUTH_PORT,
                "cert": self.certificates.cert, "key": self.certificates.key_for(self.work, EXIM_USER),
                "mail": os.path.join(self.mail_dir, "maildir"), "user": EXIM_USER, "refused": s.REFUSED,
                "login_user": s.USER, "login_password": s.PASSWORD, "size_limit": s.SIZE_LIMIT}))
        os.chmod(self.config, 0o644)

    def start(self):
        log = open(os.path.join(self.work, "log", "daemon.out"), "a")
        self.process = subprocess.Popen([self.binary, "-C", self.config, "-bdf", "-q15s"],
                                        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for port in (s.PLAIN_PORT, s.STARTTLS_PORT, s.SMTPS_PORT, s.AUTH_PORT):
            s.check(s.wait_for_port(port, process=self.process),
                    "Exim does not listen on %d: %s" % (port, s.tail(os.path.join(self.work, "log", "paniclog"))
                                                        + s.tail(os.path.join(self.work, "log", "daemon.out"))))

    def stop(self):
        s.stop_process(self.process)
        s.wait_for_port_closed(s.PLAIN_PORT)

    def shut_down(self):
        self.stop()

    def log_text(self, start=0):
        return s.read_text(self.log_path, start)

    def log_size(self):
        return s.file_size(self.log_path)


# $auth1..3 hold the parts of the login; server_set_id names the user in the log.
CONFIG = r"""
exim_path = @binary@
keep_environment =
primary_hostname = relay.example.test
qualify_domain = example.test
spool_directory = @spool@
pid_file_path = @spool@/exim.pid
log_file_path = @log@/%slog
log_selector = +smtp_connection +smtp_protocol_error +smtp_syntax_error +tls_cipher +pipelining +received_recipients
daemon_smtp_ports = @ports@
local_interfaces = 127.0.0.1
tls_on_connect_ports = @smtps@
tls_certificate = @cert@
tls_privatekey = @key@
tls_advertise_hosts = ${if or {{=={$received_port}{@starttls_port@}}{=={$received_port}{@auth_port@}}} {*}{}}
auth_advertise_hosts = ${if =={$received_port}{@auth_port@} {*}{}}
host_lookup =
rfc1413_hosts =
message_size_limit = @size_limit@
# Deliver every message at once, not from the next queue run after ten per connection.
smtp_accept_queue_per_connection = 0
acl_smtp_helo = check_helo
acl_smtp_rcpt = check_rcpt

begin acl

check_helo:
  warn condition = ${if match{$sender_helo_name}{\N\.\N} {no}{yes}}
       log_message = non-FQDN HELO $sender_helo_name
  accept

check_rcpt:
  deny recipients = @refused@
       message = <@refused@>: no such user here
  accept condition = ${if =={$received_port}{@auth_port@}}
         authenticated = *
  deny condition = ${if =={$received_port}{@auth_port@}}
       message = authentication required
  accept hosts = 127.0.0.1
  deny

begin routers

store:
  driver = accept
  transport = maildir

begin transports

maildir:
  driver = appendfile
  directory = @mail@
  maildir_format
  create_directory
  user = @user@
  group = @user@

begin authenticators

plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${if and {{eq{$auth2}{@login_user@}}{eq{$auth3}{@login_password@}}}}
  server_set_id = $auth2
  server_advertise_condition = ${if def:tls_in_cipher}

login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = <| Username: | Password:
  server_condition = ${if and {{eq{$auth1}{@login_user@}}{eq{$auth2}{@login_password@}}}}
  server_set_id = $auth1
  server_advertise_condition = ${if def:tls_in_cipher}
"""


def _fill(template, values):
    for key, value in values.items():
        template = template.replace("@%s@" % key, str(value))
    return template
