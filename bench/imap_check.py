#!/usr/bin/python3
"""The IMAP mailbox check done with Python's standard library, as a yardstick
for `tallyfen --check` on an IMAP server: log in, EXAMINE the inbox, fetch the
header fields of every message with one FETCH, decode each subject and list
those that carry the bug-report marker. Same command line (--server
HOST:PORT); the password is one line on standard input."""

import argparse
import datetime
import email.header
import email.parser
import imaplib
import re
import sys

MARKER = "BUG REPORT: "
FIELDS = "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"


def split_server(text):
    text = text.removeprefix("imap://")
    host, sep, port = text.rpartition(":")
    if sep and port.isdigit() and 1 <= len(port) <= 5 and 1 <= int(port) <= 65535:
        return host, int(port)
    return text, 143


def main():
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--check", action="store_true")
    arguments.add_argument("--server", required=True)
    arguments.add_argument("--user", required=True)
    options = arguments.parse_args()
    password = sys.stdin.readline().rstrip("\r\n")
    if not password:
        print("imap_check.py: no password given", file=sys.stderr)
        return 2

    host, port = split_server(options.server)
    parser = email.parser.BytesHeaderParser()
    number_of = re.compile(rb"^(\d+) ")
    out = []
    try:
        session = imaplib.IMAP4(host, port)
        try:
            session.login(options.user, password)
            _, data = session.select("INBOX", readonly=True)
            count = int(data[0])
            now = datetime.datetime.now()
            out.append(f"{now:%x %X} {count} meldinger p\u00e5 server")
            if count:
                _, items = session.fetch("1:*", FIELDS)
                for item in items:
                    if not isinstance(item, tuple):
                        continue
                    match = number_of.match(item[0])
                    subject = parser.parsebytes(item[1]).get("Subject")
                    if match is None or subject is None:
                        continue
                    text = str(email.header.make_header(email.header.decode_header(subject)))[:255]
                    if MARKER in text:
                        out.append(f"#{int(match.group(1))}  {text}")
        finally:
            session.logout()
    except (OSError, imaplib.IMAP4.error) as failure:
        sys.stdout.write("".join(line + "\n" for line in out))
        print(f"imap_check.py: {failure}", file=sys.stderr)
        return 1
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
