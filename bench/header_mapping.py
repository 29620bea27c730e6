"""Maps header blocks to fields with Python's standard library, for comparison.

Reads NUL-separated header blocks (Latin-1 bytes) from the file named first,
maps each block ROUNDS times (the second argument) and prints the mean
CPU microseconds per block (process time, as the load on a shared machine
varies).
"""
import email.header
import email.parser
import email.utils
import sys
import time


def map_block(parser, text):
    msg = parser.parsestr(text)
    subject = str(email.header.make_header(email.header.decode_header(msg.get("Subject", ""))))
    date = msg.get("Date")
    when = email.utils.parsedate_tz(date) if date else None
    sender = email.utils.parseaddr(msg.get("From", ""))
    to = email.utils.getaddresses(msg.get_all("To", []))
    cc = email.utils.getaddresses(msg.get_all("Cc", []))
    return subject, when, sender, to, cc


def main():
    with open(sys.argv[1], "rb") as f:
        blocks = [b.decode("latin-1") for b in f.read().split(b"\0") if b]
    rounds = int(sys.argv[2])
    parser = email.parser.HeaderParser()
    for text in blocks:
        map_block(parser, text)
    start = time.process_time()
    for _ in range(rounds):
        for text in blocks:
            map_block(parser, text)
    elapsed = time.process_time() - start
    print(f"{elapsed / (rounds * len(blocks)) * 1e6:.3f}")


if __name__ == "__main__":
    main()
