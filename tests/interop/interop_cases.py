"""The cases every server gets, each with a fresh mailhost store.

A case returns a short note for the report, raises Failure with the reason,
or Skip when this server cannot take part. Subjects carry the case's name so
that a case counts only its own messages in the server's maildir.
"""
import email
import email.policy
import hashlib
import os
import re
import smtplib
import subprocess
import time

import interop_support as s

DELIVERY_LIMIT = 60  # seconds for one message to reach the maildir
SHORT_WAIT = 10  # --wait of a send that is expected to keep its message
BATCH = 500
RESTART_BATCH = 1000
DOWN_SECONDS = 20
ATTACHMENT_BYTES = 2 * 1024 * 1024
OVERSIZE_BYTES = 4 * 1024 * 1024  # past every server's SIZE_LIMIT once encoded
CONNECTIONS = 4  # the "Connections" setting of every case
TLS_CASES = ("starttls", "smtps", "auth-plain", "auth-login", "wrong-password")


class Case:
    def __init__(self, name, server, mailhost, home):
        self.name = name
        self.server = server
        self.mailhost = mailhost
        self.home = home
        self.log_start = server.log_size()

    def expect_logged(self, pattern, what):
        """Waits (bounded) for the server's log of this case to show pattern."""
        found = s.wait_until(lambda: re.search(pattern, self.server.log_text(self.log_start)), 5, step=0.2)
        s.check(found, "the server's log does not show %s (/%s/)" % (what, pattern))

    def subject(self, suffix=""):
        return "%s %s%s" % (self.server.name, self.name, suffix)

    def stored(self):
        return stored_subjects(self.server.mail_dir, self.subject())

    def wait_stored(self, count, limit=DELIVERY_LIMIT):
        return s.wait_until(lambda: sum(self.stored().values()) >= count, limit, step=0.3)

    def send_one(self, port, auth_type=0, password=s.PASSWORD, wait=60, extra=()):
        self.mailhost.configure(port, auth_type, password)
        started = time.monotonic()
        result = self.mailhost.run("send", "--to", s.RECIPIENT, "--subject", self.subject(),
                                   "--body", "interop %s\n" % self.name, "--wait", str(wait), *extra,
                                   limit=wait + 60)
        return result, time.monotonic() - started


def stored_messages(mail_dir, prefix):
    """(path, subject) of every stored message whose subject starts with prefix."""
    pattern = re.compile(rb"^Subject: ([^\r\n]*)", re.M)
    for parent, _, names in os.walk(mail_dir):
        if os.path.basename(parent) not in ("new", "cur"):
            continue
        for name in names:
            path = os.path.join(parent, name)
            try:
                with open(path, "rb") as data:
                    found = pattern.search(data.read(16384))
            except FileNotFoundError:
                continue  # moved from new/ to cur/ meanwhile
            subject = found.group(1).decode(errors="replace") if found else ""
            if subject.startswith(prefix):
                yield path, subject


def stored_subjects(mail_dir, prefix):
    """subject -> copies stored."""
    counts = {}
    for _, subject in stored_messages(mail_dir, prefix):
        counts[subject] = counts.get(subject, 0) + 1
    return counts


def expect_delivered(case, result, port_name):
    s.check(result.returncode == 0, "send over %s: exit %d: %s %s" % (port_name, result.returncode,
                                                                    result.stdout.strip(), result.stderr.strip()))
    s.check(case.wait_stored(1), "the server stored nothing within %d s" % DELIVERY_LIMIT)
    s.check(sum(case.stored().values()) == 1, "copies stored: %s" % case.stored())


def case_plain(case):
    result, _ = case.send_one(s.PLAIN_PORT)
    expect_delivered(case, result, "the plain port")
    return "delivered"


def case_starttls(case):
    result, _ = case.send_one(s.STARTTLS_PORT)
    expect_delivered(case, result, "STARTTLS")
    case.expect_logged(case.server.tls_evidence, "a TLS session")
    return "delivered over STARTTLS"


def case_smtps(case):
    result, _ = case.send_one(s.SMTPS_PORT)
    expect_delivered(case, result, "implicit TLS")
    case.expect_logged(case.server.tls_evidence, "a TLS session")
    return "delivered over implicit TLS on 465"


def case_auth(case, auth_type, mechanism):
    result, _ = case.send_one(s.AUTH_PORT, auth_type)
    expect_delivered(case, result, "AUTH %s" % mechanism)
    evidence = case.server.auth_evidence % {"upper": mechanism, "lower": mechanism.lower(),
                                            "user": re.escape(s.USER)}
    case.expect_logged(evidence, "the login with %s" % mechanism)
    return "logged in with %s, delivered" % mechanism


def expect_kept(case, result, elapsed):
    """The message is neither delivered nor lost: it waits in the queue."""
    s.check(result.returncode != 0, "send reported success: %s" % result.stdout.strip())
    time.sleep(1)
    s.check(not case.stored(), "delivered without the configured login: %s" % case.stored())
    waiting = case.mailhost.queue()
    s.check(len(waiting) == 1, "the queue holds %d messages, not the one sent" % len(waiting))
    last = waiting[0].get("last_response", "")
    return "kept (exit %d after %.1f s, %r); last response: %s" % (result.returncode, elapsed,
                                                               result.stdout.strip(), printable(last))


def case_wrong_password(case):
    result, elapsed = case.send_one(s.AUTH_PORT, 2, password="not-" + s.PASSWORD, wait=SHORT_WAIT)
    case.expect_logged(case.server.auth_failure_evidence, "the refused login")
    return expect_kept(case, result, elapsed)


def case_auth_not_offered(case):
    result, elapsed = case.send_one(s.PLAIN_PORT, 2, wait=SHORT_WAIT)
    return expect_kept(case, result, elapsed)


def case_refused_recipient(case):
    result, _ = case.send_one(s.PLAIN_PORT, extra=("--cc", s.REFUSED))
    s.check(case.wait_stored(1), "the accepted recipient's copy did not arrive")
    time.sleep(1)
    s.check(sum(case.stored().values()) == 1, "copies stored: %s" % case.stored())
    waiting = case.mailhost.queue()
    s.check(not waiting, "the refused recipient is retried: %s" % [w.get("last_response") for w in waiting])
    lines = [line for line in case.mailhost.log_text().splitlines() if s.REFUSED in line]
    s.check(lines, "mailhost logged nothing about %s" % s.REFUSED)
    return "user@ delivered, refused@ final; send said %r (exit %d); log: %s" % (
        result.stdout.strip(), result.returncode, printable(lines[-1].split("Agent ", 1)[-1])[:200])


def case_attachment(case):
    payload = os.urandom(ATTACHMENT_BYTES)
    path = os.path.join(case.home, "payload.bin")
    with open(path, "wb") as out:
        out.write(payload)
    result, _ = case.send_one(s.PLAIN_PORT, extra=("--attach", path))
    expect_delivered(case, result, "the plain port")
    files = [path for path, _ in stored_messages(case.server.mail_dir, case.subject())]
    with open(files[0], "rb") as data:
        message = email.message_from_binary_file(data, policy=email.policy.default)
    parts = [part for part in message.iter_attachments()]
    s.check(len(parts) == 1, "%d attachments in the stored message" % len(parts))
    stored = parts[0].get_payload(decode=True)
    s.check(stored == payload, "the stored attachment differs: %d bytes, sha256 %s, sent %s" %
            (len(stored or b""), hashlib.sha256(stored or b"").hexdigest()[:16],
             hashlib.sha256(payload).hexdigest()[:16]))
    return "2 MiB identical after decoding (%s, %d bytes on disk)" % (parts[0].get_filename(),
                                                                      os.path.getsize(files[0]))


def case_over_size_limit(case):
    """A message past the limit the server announces with SIZE is refused for
    good before MAIL FROM, so none of it is sent: not stored, not retried,
    and mailhost's log names both sizes."""
    path = os.path.join(case.home, "large.bin")
    with open(path, "wb") as out:
        out.write(os.urandom(OVERSIZE_BYTES))
    result, _ = case.send_one(s.PLAIN_PORT, wait=30, extra=("--attach", path))
    s.check(result.returncode != 0, "send reported success: %s" % result.stdout.strip())
    time.sleep(1)
    s.check(not case.stored(), "stored past the server's limit: %s" % case.stored())
    waiting = case.mailhost.queue()
    s.check(not waiting, "a refusal for size is retried: %s" % [w.get("last_response") for w in waiting])
    failed = [line for line in case.mailhost.log_text().splitlines()
              if re.search(r"message (failed|refused permanently) \(ID", line)]
    s.check(failed, "mailhost logged no failure")
    before_data = re.search(r"552 5\.3\.4 .*the message is \d+ bytes, the server takes at most %d\b" % s.SIZE_LIMIT,
                            failed[-1])
    s.check(before_data, "not refused before sending: %s" % printable(failed[-1]))
    return "refused for good (exit %d; %s); log: %s" % (result.returncode, result.stdout.strip(),
                                                      printable(failed[-1].split("got response: ", 1)[-1]))


def offers_dsn(port):
    with smtplib.SMTP("localhost", port, timeout=10) as probe:
        probe.ehlo("probe.example.test")
        return probe.has_extn("dsn")


def stored_containing(mail_dir, *texts):
    """Paths of the stored messages whose bytes hold every one of `texts`."""
    found = []
    for parent, _, names in os.walk(mail_dir):
        if os.path.basename(parent) not in ("new", "cur"):
            continue
        for name in names:
            try:
                with open(os.path.join(parent, name), "rb") as data:
                    content = data.read()
            except FileNotFoundError:
                continue  # moved from new/ to cur/ meanwhile
            if all(text.encode() in content for text in texts):
                found.append(os.path.join(parent, name))
    return found


def case_dsn_request(case):
    """mailhost sendmail -N success,failure -R hdrs -V: a server offering DSN
    gets the request (a server that sends success reports then reports the
    delivery with the envelope id and the original recipient); one that does
    not offer DSN gets none of it and takes the message."""
    envelope_id = "interop-%d+dsn=1" % os.getpid()
    case.mailhost.configure(s.PLAIN_PORT)
    message = "From: %s\nTo: %s\nSubject: %s\n\ninterop %s\n" % (s.SENDER, s.RECIPIENT, case.subject(), case.name)
    result = case.mailhost.run("sendmail", "-N", "success,failure", "-R", "hdrs", "-V", envelope_id, s.RECIPIENT,
                               stdin=message, limit=60)
    s.check(result.returncode == 0, "sendmail: exit %d: %s" % (result.returncode, result.stderr.strip()))
    s.check(case.wait_stored(1), "the server stored nothing within %d s" % DELIVERY_LIMIT)
    if not offers_dsn(s.PLAIN_PORT):
        return "no DSN offered: none of the request sent, delivered"
    if not getattr(case.server, "dsn_success_reports", False):
        return "DSN offered: the request taken, delivered"
    # The report is itself a message to the sender, in the same maildir.
    reports = lambda: stored_containing(case.server.mail_dir, "Action: delivered", envelope_id)
    s.check(s.wait_until(reports, DELIVERY_LIMIT, step=0.5), "no success report names the envelope id %s"
            % envelope_id)
    with open(reports()[0], "rb") as data:
        report = data.read().decode(errors="replace")
    for field in ("Original-Envelope-Id: %s" % envelope_id, "Original-Recipient: rfc822;%s" % s.RECIPIENT,
                  "Action: delivered", "text/rfc822-headers"):
        s.check(field in report, "the success report lacks %r" % field)
    case.expect_logged(r"sender delivery status notification", "the success report")
    return "DSN offered: the server reported the delivery with ENVID %s, ORCPT and RET=HDRS" % envelope_id


def send_batch(case, count, wait, port=s.PLAIN_PORT):
    subjects = [case.subject(" %04d" % i) for i in range(count)]
    path = s.batch_file(os.path.join(case.home, "batch.jsonl"), subjects)
    case.mailhost.configure(port)
    return subjects, case.mailhost.start("send", "--batch", path, "--wait", str(wait))


def finish(process, limit):
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise s.Failure("mailhost send --batch overran its %d s limit" % limit)
    return process.returncode, out, err


def check_all_stored(case, subjects):
    """Every subject stored; returns subject -> copies of those stored twice or more."""
    s.wait_until(lambda: set(case.stored()) >= set(subjects), DELIVERY_LIMIT, step=0.5)
    stored = case.stored()
    lost = [subject for subject in subjects if subject not in stored]
    s.check(not lost, "%d of %d never arrived, e.g. %s" % (len(lost), len(subjects), lost[:3]))
    s.check(not case.mailhost.queue(), "messages still wait in the queue")
    return {subject: n for subject, n in stored.items() if n > 1}


def explain_duplicates(case, duplicates):
    """Splits the extra copies by cause, from mailhost's own log: an attempt
    cut after the text went out (SMTP's known duplicate: the agent cannot
    know the server kept it) or none at all, when the server itself stored
    a message twice (a relay stopped between its local delivery and the
    removal from its queue delivers again when it starts). A message the
    agent reports delivered twice is the agent's fault."""
    log = case.mailhost.log_text()
    delivered = {}
    for found in re.finditer(r"successfully delivered \(ID: (\d+), .*Subject: ([^)]*)\)", log):
        delivered.setdefault(found.group(2), []).append(found.group(1))
    twice = {subject: ids for subject, ids in delivered.items() if len(ids) > 1}
    s.check(not twice, "mailhost reports messages delivered twice: %s" % list(twice.items())[:3])
    cut = set(re.findall(r"message failed \(ID: (\d+),[^\n]*more than once", log))
    after_cut = sum(n - 1 for subject, n in duplicates.items() if set(delivered.get(subject, [])) & cut)
    by_server = sum(n - 1 for n in duplicates.values()) - after_cut
    return after_cut, by_server


def case_batch(case):
    started = time.monotonic()
    subjects, process = send_batch(case, BATCH, 240)
    code, out, err = finish(process, 300)
    elapsed = time.monotonic() - started
    s.check(code == 0, "send --batch: exit %d: %s %s" % (code, out.strip()[-300:], err.strip()[-300:]))
    duplicates = check_all_stored(case, subjects)
    s.check(not duplicates, "stored more than once: %s" % list(duplicates.items())[:3])
    return "%d of %d stored once each, send took %.1f s" % (BATCH, BATCH, elapsed)


def case_restart(case):
    accepted = re.compile(case.server.accepted_pattern, re.M)
    log_start = case.server.log_size()
    proxy = s.CountingProxy(s.PROXY_PORT, s.PLAIN_PORT)
    try:
        subjects, process = send_batch(case, RESTART_BATCH, 280, port=s.PROXY_PORT)
        s.check(s.wait_until(lambda: len(accepted.findall(case.server.log_text(log_start))) >= 100, 60, 0.05),
                "the server did not accept 100 messages within 60 s")
        case.server.stop()
        stopped_at = time.monotonic()
        done_before = process.poll() is not None
        time.sleep(DOWN_SECONDS)
        case.server.start()
        back_at = time.monotonic()
        code, out, err = finish(process, 300)
        ended_after = time.monotonic() - stopped_at
    finally:
        proxy.stop()
    s.check(not done_before, "the batch was over before the server stopped")
    s.check(code == 0, "send --batch: exit %d: %s %s" % (code, out.strip()[-300:], err.strip()[-300:]))
    after_cut, by_server = explain_duplicates(case, check_all_stored(case, subjects))
    # At most one attempt per connection can be under way when the server stops.
    s.check(after_cut <= CONNECTIONS, "%d copies from attempts cut at the end of data" % after_cut)
    log = case.mailhost.log_text()
    unreachable = len(re.findall(r" unreachable \(", log))
    answers = len(re.findall(r" answers again", log))
    failed_lines = len(re.findall(r"message failed \(ID", log))
    s.check(unreachable == 1 and answers == 1,
            "the server's state told %d times down and %d times back, once each expected" % (unreachable, answers))
    # Sessions whose connection the stop broke each reconnect once within
    # their attempt; after that one probe a retry wait (60 s).
    down_span = back_at - stopped_at
    s.check(proxy.refused <= CONNECTIONS + int(down_span // 60),
            "%d connections refused while the server was down %.0f s" % (proxy.refused, down_span))
    return ("%d of %d stored; extra copies: %d after cut attempts, %d stored twice by the server itself; "
            "send ended %.0f s after the stop; %d connections tried while down; server told down %d, back %d; "
            "%d 'message failed' log lines" %
            (RESTART_BATCH, RESTART_BATCH, after_cut, by_server, ended_after, proxy.refused, unreachable,
             answers, failed_lines))


CASES = [
    ("plain", case_plain),
    ("starttls", case_starttls),
    ("smtps", case_smtps),
    ("auth-plain", lambda case: case_auth(case, 2, "PLAIN")),
    ("auth-login", lambda case: case_auth(case, 1, "LOGIN")),
    ("wrong-password", case_wrong_password),
    ("auth-not-offered", case_auth_not_offered),
    ("refused-recipient", case_refused_recipient),
    ("attachment-2mb", case_attachment),
    ("over-size-limit", case_over_size_limit),
    ("dsn-request", case_dsn_request),
    ("batch-500", case_batch),
    ("restart-20s", case_restart),
]


def printable(text):
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) for c in text)
