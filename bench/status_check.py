#!/usr/bin/python3
"""The mailbox check done with Python's standard library, as a yardstick for
`tallyfen --check`: log in, count the messages, fetch every header with
"TOP n 0", decode each subject and list those that carry the bug-report
marker. Same command line; the password is one line on standard input."""

import argparse
import datetime
import email.header
import email.parser
import poplib
import sys

MARKER = "BUG REPORT: "


def split_server(text):
    host, sep, port = text.rpartition(":")
    if sep and port.isdigit() and 1 <= len(port) <= 5 and 1 <= int(port) <= 65535:
        return host, int(port)
    return text, 110


def main():
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--check", action="store_true")
    arguments.add_argument("--server", required=True)
    arguments.add_argument("--user", required=True)
    options = arguments.parse_args()
    password = sys.stdin.readline().rstrip("\r\n")
    if not password:
        print("status_check.py: no password given", file=sys.stderr)
        return 2

    host, port = split_server(options.server)
    parser = email.parser.BytesHeaderParser()
    out = []
    try:
        session = poplib.POP3(host, port)
        try:
            session.user(options.user)
            session.pass_(password)
            count, _ = session.stat()
            now = datetime.datetime.now()
            out.append(f"{now:%x %X} {count} meldinger p\u00e5 server")
            for number in range(1, count + 1):
                try:
                    _, lines, _ = session.top(number, 0)
                except poplib.error_proto:
                    continue
                subject = parser.parsebytes(b"\r\n".join(lines)).get("Subject")
                if subject is None:
                    continue
                text = str(email.header.make_header(email.header.decode_header(subject)))[:255]
                if MARKER in text:
                    out.append(f"#{number}  {text}")
        finally:
            session.quit()
    except (OSError, poplib.error_proto) as failure:
        sys.stdout.write("".join(line + "\n" for line in out))
        print(f"status_check.py: {failure}", file=sys.stderr)
        return 1
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
