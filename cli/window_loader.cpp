#include "cli/window_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "cli/text_view.h"

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

TWindowStart WindowStartOf(const TCommandLine& commandLine) {
  TWindowStart start;
  start.Server = commandLine.Server;
  start.HaveServer = commandLine.HaveServer;
  start.User = commandLine.User;
  start.HaveUser = commandLine.HaveUser;
  start.TLS = commandLine.TLS;
  start.CAFile = commandLine.CAFile;
  start.Pin = commandLine.Pin;
  start.Auth = commandLine.Auth;
  start.PasswordCommand = commandLine.PasswordCommand;
  start.HavePasswordCommand = commandLine.HavePasswordCommand;
  return start;
}

std::vector<std::string> WindowModuleCandidates() {
  std::string folder;
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    folder.assign(path, static_cast<size_t>(length));
    folder.erase(folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
  }
  const std::string name = "/" TALLYFEN_WINDOW_MODULE;
  return {folder + "/" TALLYFEN_INSTALLED_MODULE_DIR + name, folder + "/" TALLYFEN_BUILT_MODULE_DIR + name};
}

int RunWindowModule(int& argc, char** argv, const TWindowStart& start) {
  const std::vector<std::string> candidates = WindowModuleCandidates();
  std::string problem = "no " + candidates.front();
  void* module = nullptr;
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), F_OK) != 0) continue;
    // Never closed: the toolkit's exit handlers run from the module when the
    // program ends.
    module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* why = module == nullptr ? dlerror() : nullptr;
    problem = why != nullptr ? why : candidate;
    break;
  }
  auto* windowMain =
      module != nullptr ? reinterpret_cast<TWindowMainFunction*>(dlsym(module, kWindowMainSymbol)) : nullptr;
  if (module != nullptr && windowMain == nullptr)
    problem = "no " + std::string(kWindowMainSymbol) + " in " + problem;
  if (windowMain == nullptr) {
    std::cerr << "tallyfen: cannot load the window (" << TerminalSafeUtf8(problem)
              << "); use --check to run from a terminal\n"
              << std::flush;
    return 1;
  }
  return windowMain(argc, argv, start);
}
