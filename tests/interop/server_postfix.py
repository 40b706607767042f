"""Postfix with dovecot for SASL, from a configuration folder of its own.

The system's Postfix is installed with debconf's "No configuration" and never
started; this one has its own main.cf, master.cf, queue, data folder and
postlog file, and stores every message in one maildir.
"""
import grp
import os
import pwd
import shutil
import subprocess
import time

import interop_support as s

POSTFIX = "/usr/sbin/postfix"
DOVECOT = "/usr/sbin/dovecot"


class PostfixServer:
    name = "Postfix"
    smtps = True
    # How Postfix says each of the suite's log checks.
    log_patterns = {
        "improper command pipelining": r"improper command pipelining",
        "synchronization error": r"improper command pipelining after CONNECT",
        "lost connection": r"lost connection after",
        "disconnect without quit": r"disconnect from (?!.*\bquit=1\b)",
        "non-FQDN HELO": r"need fully-qualified hostname",
    }
    session_end = r"\bdisconnect from .*"
    accepted_pattern = r"postfix/cleanup\[\d+\]: \w+: message-id="
    tls_evidence = r"TLS connection established from"
    # %(upper)s is the mechanism, %(user)s the login.
    auth_evidence = r"sasl_method=%(upper)s, sasl_username=%(user)s"
    auth_failure_evidence = r"SASL (PLAIN|LOGIN) authentication failed"
    # A delivery asked for with NOTIFY=SUCCESS is reported to the sender.
    dsn_success_reports = True

    def __init__(self, work, certificates):
        self.work = work
        self.certificates = certificates
        self.conf = os.path.join(work, "conf")
        self.mail_dir = os.path.join(work, "mail")
        self.log_path = os.path.join(work, "log", "maillog")
        self.dovecot = None
        self.dovecot_log = os.path.join(work, "log", "dovecot.log")

    @staticmethod
    def missing():
        for program in (POSTFIX, DOVECOT):
            if not os.path.exists(program):
                return "%s is not installed (scripts/install-deps installs it)" % program
        return None

    def prepare(self):
        for folder in ("conf", "queue", "data", "log", "mail", "dovecot/run", "dovecot/state"):
            os.makedirs(os.path.join(self.work, folder), exist_ok=True)
        shutil.chown(os.path.join(self.work, "data"), "postfix", "postfix")
        shutil.chown(self.mail_dir, "postfix", "postfix")
        # postsuper writes to it directly, as postfix, when a start finds a
        # file that a stop cut short.
        open(self.log_path, "a").close()
        shutil.chown(self.log_path, "postfix", "postfix")
        self._write_dovecot()
        self._write_main()
        self._write_master()
        with open(os.path.join(self.conf, "refused"), "w") as out:
            out.write("%s 550 5.1.1 no such user here\n" % s.REFUSED)

    def _write_dovecot(self):
        root = os.path.join(self.work, "dovecot")
        with open(os.path.join(root, "users"), "w") as out:
            out.write("%s:{PLAIN}%s\n" % (s.USER, s.PASSWORD))
        os.chmod(os.path.join(root, "users"), 0o644)
        with open(os.path.join(root, "dovecot.conf"), "w") as out:
            out.write("""\
base_dir = {root}/run
state_dir = {root}/state
instance_name = mailagent-interop
log_path = {log}
protocols =
ssl = no
auth_mechanisms = plain login
disable_plaintext_auth = no
passdb {{
  driver = passwd-file
  args = {root}/users
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}}
service auth {{
  unix_listener {root}/auth-postfix {{
    mode = 0660
    user = postfix
    group = postfix
  }}
}}
""".format(root=root, log=self.dovecot_log))

    def _write_main(self):
        values = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(self.work, "queue"),
            "data_directory": os.path.join(self.work, "data"),
            "maillog_file": self.log_path,
            # Postfix writes its log only under a listed prefix.
            "maillog_file_prefixes": self.work,
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "myhostname": "relay.example.test",
            "mydomain": "example.test",
            "myorigin": "example.test",
            "mydestination": "",
            "mynetworks": "127.0.0.0/8",
            "alias_maps": "",
            "alias_database": "",
            "local_recipient_maps": "",
            "relayhost": "",
            "smtputf8_enable": "no",
            "biff": "no",
            "message_size_limit": str(s.SIZE_LIMIT),
            "virtual_mailbox_limit": "0",
            "virtual_mailbox_domains": "example.test",
            "virtual_mailbox_base": self.mail_dir,
            "virtual_mailbox_maps": "static:maildir/",
            "virtual_uid_maps": "static:%d" % pwd.getpwnam("postfix").pw_uid,
            "virtual_gid_maps": "static:%d" % grp.getgrnam("postfix").gr_gid,
            "virtual_minimum_uid": "1",
            "smtpd_helo_required": "yes",
            # Logged, not refused: the suite reads it as one of its checks.
            "smtpd_helo_restrictions": "warn_if_reject reject_non_fqdn_helo_hostname",
            "smtpd_recipient_restrictions":
                "check_recipient_access texthash:%s/refused, permit_mynetworks, permit_sasl_authenticated, reject"
                % self.conf,
            "smtpd_tls_cert_file": self.certificates.cert,
            "smtpd_tls_key_file": self.certificates.key,
            "smtpd_tls_security_level": "none",
            "smtpd_tls_loglevel": "1",
            "smtpd_sasl_type": "dovecot",
            "smtpd_sasl_path": os.path.join(self.work, "dovecot", "auth-postfix"),
            "smtpd_sasl_auth_enable": "no",
            "smtpd_client_connection_rate_limit": "0",
            "anvil_rate_time_unit": "60s",
            "maximal_backoff_time": "60s",
            "minimal_backoff_time": "30s",
            "queue_run_delay": "30s",
        }
        with open(os.path.join(self.conf, "main.cf"), "w") as out:
            for key, value in values.items():
                out.write("%s = %s\n" % (key, value))

    def _write_master(self):
        auth_only = ("-o smtpd_tls_security_level=encrypt -o smtpd_sasl_auth_enable=yes -o smtpd_tls_auth_only=yes "
                     "-o smtpd_recipient_restrictions=check_recipient_access,texthash:%s/refused,"
                     "permit_sasl_authenticated,reject -o smtpd_relay_restrictions=permit_sasl_authenticated,reject"
                     % self.conf)
        listeners = [
            (s.PLAIN_PORT, ""),
            (s.STARTTLS_PORT, "-o smtpd_tls_security_level=may"),
            (s.SMTPS_PORT, "-o smtpd_tls_wrappermode=yes -o smtpd_tls_security_level=encrypt"),
            (s.AUTH_PORT, auth_only),
        ]
        services = [
            "pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup", "qmgr unix n - n 300 1 qmgr",
            "tlsmgr unix - - n 1000? 1 tlsmgr", "rewrite unix - - n - - trivial-rewrite",
            "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce", "trace unix - - n - 0 bounce",
            "verify unix - - n - 1 verify", "flush unix n - n 1000? 0 flush", "proxymap unix - - n - - proxymap",
            "smtp unix - - n - - smtp", "showq unix n - n - - showq", "error unix - - n - - error",
            "retry unix - - n - - error", "discard unix - - n - - discard", "local unix - n n - - local",
            "virtual unix - n n - - virtual", "anvil unix - - n - 1 anvil", "scache unix - - n - 1 scache",
            "postlog unix-dgram n - n - 1 postlogd",
        ]
        with open(os.path.join(self.conf, "master.cf"), "w") as out:
            for port, options in listeners:
                out.write("127.0.0.1:%d inet n - n - - smtpd %s\n" % (port, options))
            for line in services:
                out.write(line + "\n")

    def start(self):
        if self.dovecot is None or self.dovecot.poll() is not None:
            self.dovecot = subprocess.Popen([DOVECOT, "-F", "-c", os.path.join(self.work, "dovecot", "dovecot.conf")],
                                            stdout=subprocess.DEVNULL, stderr=open(self.dovecot_log, "a"))
            auth_socket = os.path.join(self.work, "dovecot", "auth-postfix")
            s.check(s.wait_until(lambda: os.path.exists(auth_socket), s.START_LIMIT),
                    "dovecot did not make its auth socket: %s" % s.tail(self.dovecot_log))
        result = subprocess.run([POSTFIX, "-c", self.conf, "start"], capture_output=True, text=True,
                                timeout=s.START_LIMIT)
        s.check(result.returncode == 0, "postfix start: %s %s %s" % (result.stdout, result.stderr,
                                                                     s.tail(self.log_path)))
        for port in (s.PLAIN_PORT, s.STARTTLS_PORT, s.SMTPS_PORT, s.AUTH_PORT):
            s.check(s.wait_for_port(port), "Postfix does not listen on %d: %s" % (port, s.tail(self.log_path)))

    def stop(self):
        subprocess.run([POSTFIX, "-c", self.conf, "stop"], capture_output=True, timeout=s.STOP_LIMIT)
        s.wait_for_port_closed(s.PLAIN_PORT)
        # master's children may still hold the other listeners a moment.
        for port in (s.STARTTLS_PORT, s.SMTPS_PORT, s.AUTH_PORT):
            s.wait_for_port_closed(port)
        time.sleep(0.2)

    def shut_down(self):
        self.stop()
        s.stop_process(self.dovecot)

    def log_text(self, start=0):
        return s.read_text(self.log_path, start)

    def log_size(self):
        return s.file_size(self.log_path)

