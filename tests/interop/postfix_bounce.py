#!/usr/bin/python3
"""Has Postfix write its bounce for the failure the notice tests describe,
for the rule-by-rule comparison with ours.

usage: postfix_bounce.py OUT.eml

Inside a private network namespace (root): a throw-away Postfix with its own
configuration (myhostname box.example.org) takes a message from
root@example.org to bob@example.com and alice@example.org over SMTP;
bob@example.com's exchanger, a server on 127.0.0.1:2600, refuses him with
the reply below, alice@example.org goes into a maildir, and so does Postfix's
bounce to root@example.org, which is copied to OUT.eml without the
fields the maildir delivery put in front of it. Every wait is bounded.
"""
import asyncio
import glob
import os
import pwd
import grp
import shutil
import smtplib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_support as s  # noqa: E402

POSTFIX = "/usr/sbin/postfix"
PORT = 2525
REFUSING_PORT = 2600
REPLY = "550 5.1.1 <bob@example.com>: Recipient address rejected: User unknown in virtual mailbox table"
BOUNCE_LIMIT = 60
MESSAGE = (
    "From: root@example.org\r\nTo: bob@example.com, alice@example.org\r\n"
    "Subject: Cron <root@box> /usr/local/bin/backup\r\nDate: Thu, 31 Dec 2026 07:00:00 +0000\r\n"
    "Message-ID: <orig.1@box.example.org>\r\n\r\nThe backup finished.\r\n"
)


def refusing_server():
    """aiosmtpd on 127.0.0.1:REFUSING_PORT refusing bob@example.com."""
    from aiosmtpd.controller import Controller

    class Refuse:
        async def handle_RCPT(self, server, session, envelope, address, options):
            return REPLY

    controller = Controller(Refuse(), hostname="127.0.0.1", port=REFUSING_PORT)
    controller.start()
    return controller


def write_config(work):
    for folder in ("conf", "queue", "data", "log", "mail"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    shutil.chown(os.path.join(work, "data"), "postfix", "postfix")
    shutil.chown(os.path.join(work, "mail"), "postfix", "postfix")
    log = os.path.join(work, "log", "maillog")
    open(log, "a").close()
    shutil.chown(log, "postfix", "postfix")
    values = {
        "compatibility_level": "3.6", "queue_directory": os.path.join(work, "queue"),
        "data_directory": os.path.join(work, "data"), "maillog_file": log, "maillog_file_prefixes": work,
        "mail_owner": "postfix", "setgid_group": "postdrop", "inet_interfaces": "127.0.0.1",
        "inet_protocols": "ipv4", "myhostname": "box.example.org", "mydomain": "example.org",
        "myorigin": "example.org", "mydestination": "", "mynetworks": "127.0.0.0/8", "alias_maps": "",
        "alias_database": "", "relayhost": "", "smtputf8_enable": "no", "biff": "no",
        "virtual_mailbox_domains": "example.org", "virtual_mailbox_base": os.path.join(work, "mail"),
        "virtual_mailbox_maps": "static:maildir/",
        "virtual_uid_maps": "static:%d" % pwd.getpwnam("postfix").pw_uid,
        "virtual_gid_maps": "static:%d" % grp.getgrnam("postfix").gr_gid, "virtual_minimum_uid": "1",
        "transport_maps": "inline:{example.com=smtp:[127.0.0.1]:%d}" % REFUSING_PORT,
        "smtpd_recipient_restrictions": "permit_mynetworks, reject",
        "smtp_host_lookup": "native", "disable_dns_lookups": "yes",
    }
    with open(os.path.join(work, "conf", "main.cf"), "w") as out:
        for key, value in values.items():
            out.write("%s = %s\n" % (key, value))
    services = [
        "127.0.0.1:%d inet n - n - - smtpd" % PORT,
        "pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup", "qmgr unix n - n 300 1 qmgr",
        "rewrite unix - - n - - trivial-rewrite", "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce",
        "trace unix - - n - 0 bounce", "verify unix - - n - 1 verify", "flush unix n - n 1000? 0 flush",
        "proxymap unix - - n - - proxymap", "smtp unix - - n - - smtp", "showq unix n - n - - showq",
        "error unix - - n - - error", "retry unix - - n - - error", "discard unix - - n - - discard",
        "virtual unix - n n - - virtual", "anvil unix - - n - 1 anvil", "scache unix - - n - 1 scache",
        "postlog unix-dgram n - n - 1 postlogd", "tlsmgr unix - - n 1000? 1 tlsmgr",
    ]
    with open(os.path.join(work, "conf", "master.cf"), "w") as out:
        out.write("\n".join(services) + "\n")
    return log


# What the maildir delivery adds in front; the notice is compared as it
# leaves its writer.
DELIVERY_FIELDS = (b"Return-Path:", b"X-Original-To:", b"Delivered-To:")


def without_delivery_fields(text):
    lines = text.split(b"\n")
    while lines and lines[0].startswith(DELIVERY_FIELDS):
        lines.pop(0)
    return b"\n".join(lines)


def bounce_in(maildir):
    for path in glob.glob(os.path.join(maildir, "new", "*")):
        with open(path, "rb") as f:
            text = f.read()
        if b"report-type=delivery-status" in text:
            return without_delivery_fields(text)
    return None


def main(out_path):
    s.enter_private_network()
    work = tempfile.mkdtemp(prefix="postfix-bounce-")
    os.chmod(work, 0o755)
    log = write_config(work)
    conf = os.path.join(work, "conf")
    server = refusing_server()
    try:
        s.run([POSTFIX, "-c", conf, "start"], limit=s.START_LIMIT)
        s.check(s.wait_for_port(PORT), "Postfix does not listen: %s" % s.tail(log))
        with smtplib.SMTP("127.0.0.1", PORT, timeout=30) as client:
            client.sendmail("root@example.org", ["bob@example.com", "alice@example.org"], MESSAGE)
        maildir = os.path.join(work, "mail", "maildir")
        s.check(s.wait_until(lambda: bounce_in(maildir) is not None, BOUNCE_LIMIT),
                "no bounce arrived: %s" % s.tail(log))
        with open(out_path, "wb") as out:
            out.write(bounce_in(maildir))
    finally:
        subprocess.run([POSTFIX, "-c", conf, "stop"], capture_output=True, timeout=s.STOP_LIMIT)
        server.stop()
        if os.environ.get("KEEP_POSTFIX_WORK") is None:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
