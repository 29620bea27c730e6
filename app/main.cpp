/*
 * Sets up text search and the stack, then runs the command line on the remaining arguments.
 */
#include <string>
#include <vector>

#include "app/command_line.h"
#include "message/text_helpers.h"
#include "net/stack.h"

int main(int argc, char* argv[]) {
  ChooseTextSearchMode();
  InstallStackHooks();
  return CommandLineMain(std::vector<std::string>(argv + 1, argv + argc));
}
