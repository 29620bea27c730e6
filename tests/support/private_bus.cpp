/*
 * Starts a private dbus-daemon in a fresh /tmp folder from a generated config and waits for its
 * socket to appear; the destructor stops the process and deletes the folder.
 */
#include "tests/support/private_bus.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/waiting.h"

PrivateBus::PrivateBus() {
  char name[] = "/tmp/tallyfen_bus_XXXXXX";
  FFolder = mkdtemp(name);
  const std::string daemon = FindProgram("dbus-daemon");
  if (daemon.empty()) throw std::runtime_error("dbus-daemon is not installed (Debian package dbus)");
  // The config allows every send, eavesdrop and name ownership and lists no service folders; the
  // file is readable only by its owner.
  WriteWholeFile(FFolder + "/bus.conf",
                 "<busconfig><type>session</type><listen>" + Address() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                     "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                     "own=\"*\"/></policy></busconfig>\n",
                 0600);
  FDaemon =
      StartProcess({daemon, "--nofork", "--config-file=" + FFolder + "/bus.conf"}, FFolder + "/daemon.log");
  struct stat info {};
  // Startup is judged by the socket file appearing; on timeout, the daemon's log goes into the
  // error message.
  if (!WaitFor([this, &info] { return stat((FFolder + "/bus").c_str(), &info) == 0; }))
    throw std::runtime_error("dbus-daemon did not start: " + ReadWholeFile(FFolder + "/daemon.log"));
}

PrivateBus::~PrivateBus() {
  Stop(FDaemon);
  RunProcess({"/bin/rm", "-rf", FFolder}, "");
}
