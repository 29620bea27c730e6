#pragma once

#include <sys/types.h>

#include <string>

// A D-Bus daemon of the test's own, listening at FOLDER/bus in a fresh
// folder, with no service folders: nothing is started on demand for a name
// nobody owns (not the desktop's keyring, not a notification daemon). It
// stops, and its folder is removed, when it goes.
class PrivateBus {
 public:
  // Raises std::runtime_error when the daemon is missing or does not start.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Folder() const { return FFolder; }
  // For DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS.
  std::string Address() const { return "unix:path=" + FFolder + "/bus"; }

 private:
  std::string FFolder;
  pid_t FDaemon = -1;
};
