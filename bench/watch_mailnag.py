#!/usr/bin/python3
"""Helpers for running Mailnag beside `tallyfen --watch` on a private session bus.

  watch_mailnag.py store USER SERVER      the account's password, read from standard
                                          input, into the Secret Service where Mailnag
                                          looks it up
  watch_mailnag.py notifications          owns org.freedesktop.Notifications and writes
                                          the body of every Notify call as one line,
                                          flushed at once
"""
import hashlib
import sys

import gi


def store(user, server):
    gi.require_version("Secret", "1")
    from gi.repository import Secret

    # The schema and the id are Mailnag's own (Mailnag/common/secretstore.py
    # and accounts.py): the md5 of user, server and "True" for IMAP.
    schema = Secret.Schema.new(
        "com.github.pulb.mailnag", Secret.SchemaFlags.NONE, {"id": Secret.SchemaAttributeType.STRING}
    )
    account_id = hashlib.md5((user + server + "True").encode("utf-8")).hexdigest()
    password = sys.stdin.readline().rstrip("\n")
    Secret.password_store_sync(schema, {"id": account_id}, Secret.COLLECTION_DEFAULT, "mailnag", password, None)


def notifications():
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Server(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.last = 0

        @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
            self.last += 1
            # One line per notification: a body never holds a line break here.
            sys.stdout.write(" ".join(str(body).split()) + "\n")
            sys.stdout.flush()
            return self.last

        @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body"]

        @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ["bench", "tallyfen", "1", "1.2"]

        @dbus.service.method("org.freedesktop.Notifications", in_signature="u", out_signature="")
        def CloseNotification(self, number):
            pass

    name = dbus.service.BusName("org.freedesktop.Notifications", bus)
    server = Server()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "store":
        store(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 2 and sys.argv[1] == "notifications":
        notifications()
    else:
        sys.exit(__doc__)
