/*
 * Finds the program's own folder through /proc/self/exe and builds the places a private module may
 * lie. It then loads the first of them that exists and looks one symbol up in it.
 */
#include "check/private_module.h"

#include <dlfcn.h>
#include <unistd.h>

std::vector<std::string> PrivateModuleCandidates(const std::string& fileName) {
  std::string folder;
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    folder.assign(path, static_cast<size_t>(length));
    // Drops the file name after the last slash, so "/opt/x/bin/prog" leaves "/opt/x/bin". When
    // readlink fails, the folder stays empty and every candidate starts at "/".
    folder.erase(folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
  }
  const std::string name = "/" + fileName;
  return {folder + "/" TALLYFEN_INSTALLED_MODULE_DIR + name, folder + "/" TALLYFEN_BUILT_MODULE_DIR + name};
}

void* LoadPrivateModule(const std::string& fileName, const char* symbol, std::string& problem) {
  const std::vector<std::string> candidates = PrivateModuleCandidates(fileName);
  problem = "no " + candidates.front();
  for (const std::string& candidate : candidates) {
    // Only a missing file moves on to the next candidate. One that exists but fails to load or
    // lacks the symbol ends the search.
    if (access(candidate.c_str(), F_OK) != 0) continue;
    // Never closed: a module's exit handlers (the toolkit's, GLib's) run from
    // it when the program ends.
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      problem = why != nullptr ? why : candidate;
      return nullptr;
    }
    void* found = dlsym(module, symbol);
    if (found == nullptr) problem = "no " + std::string(symbol) + " in " + candidate;
    return found;
  }
  return nullptr;
}
