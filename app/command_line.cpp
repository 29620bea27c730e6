#include "app/command_line.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "app/json_view.h"
#include "app/new_messages.h"
#include "app/password_command.h"
#include "app/status_check.h"
#include "app/terminal_input.h"
#include "message/message.h"
#include "net/exceptions.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long a check waits for another one using the same --new file.
constexpr std::chrono::seconds kStateLockWait{120};

int UsageError(const std::string& what) {
  std::cerr << "tallyfen: " << what << "\nTry 'tallyfen --help'.\n";
  return kExitUsage;
}

int RunCheck(const TCommandLine& commandLine) {
  std::string password;
  if (!commandLine.HavePasswordCommand) {
    password = ReadPassword("Passord: ");
    if (password.empty()) {
      std::cerr << "tallyfen: empty password: nothing checked\n";
      return kExitUsage;
    }
  }
  const TProxySetting& proxy = commandLine.Proxy;
  std::string proxyPassword;
  if (proxy.HaveUser) {
    proxyPassword = ReadPassword("Proxy-passord: ");
    if (proxyPassword.empty()) {
      std::cerr << "tallyfen: empty proxy password: nothing checked\n";
      return kExitUsage;
    }
  }
  std::string failure;
  std::string resolverFailure;
  try {
    // Asked for only now, so that a token is as fresh as it can be; a failing
    // command fails the check.
    if (commandLine.HavePasswordCommand) password = RunPasswordCommand(commandLine.PasswordCommand);
    TIdPOP3 client(nullptr);
    client.AuthType = commandLine.Auth;
    // Until the connection to the proxy is being made, a lookup is the
    // proxy's name; after it only a SOCKS 4 target is looked up here.
    bool connecting = false;
    client.OnStatus = [&connecting](TComponent*, TIdStatus status, const std::string&) {
      if (status == stConnecting) connecting = true;
    };
    TSocksInfo* socks = client.SocksInfo();
    socks->Version = proxy.Version;
    socks->Host = proxy.Host;
    socks->Port = proxy.Port;
    if (proxy.HaveUser) {
      socks->Authentication = saUsernamePassword;
      socks->UserID = proxy.User;
      socks->Password = proxyPassword;
    }
    if (commandLine.TimeoutSeconds >= 0) {
      client.ConnectTimeout = commandLine.TimeoutSeconds * 1000;
      client.ReadTimeout = commandLine.TimeoutSeconds * 1000;
    }
    client.UseTLS = commandLine.TLS;
    client.Pipelining = commandLine.Pipelining;
    client.CAFile = commandLine.CAFile;
    client.Pin = commandLine.Pin;
    // The state of --new is held locked from before the check until its new
    // state is written.
    std::unique_ptr<TUidStateFile> state;
    std::unique_ptr<TNewMessages> newMessages;
    if (commandLine.HaveNewFile) {
      const TServerAddress server = SplitServerText(commandLine.Server);
      state = std::make_unique<TUidStateFile>(
          commandLine.NewFile, server.Host + ":" + std::to_string(server.Port), commandLine.User);
      state->Lock(kStateLockWait);
      state->Load();
      newMessages = std::make_unique<TNewMessages>(state->Known());
    }
    TIdMessage message(nullptr);
    std::unique_ptr<TCommandLineView> view;
    if (commandLine.Json) {
      view = std::make_unique<TJsonView>(commandLine.Server, commandLine.User, password);
    } else {
      view = std::make_unique<TTextView>(commandLine.Server, commandLine.User, password);
    }
    try {
      RunStatusCheck(*view, client, message, newMessages.get());
    } catch (const EIdSocketError& e) {
      const std::string& host = socks->ProxyConfigured() && !connecting ? socks->Host : client.Host;
      resolverFailure = ResolverFailureLine(e.SocketErrorCode(), host, isatty(STDERR_FILENO) == 1);
      throw;
    }
    // Only a check that succeeded moves the state on.
    if (state) state->Save(newMessages->AllUids());
    view->Finish();
    return 0;
  } catch (const Exception& e) {
    failure = e.Message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::fflush(stdout);
  std::cerr << (resolverFailure.empty() ? FailureLine(failure, isatty(STDERR_FILENO) == 1) : resolverFailure)
            << std::flush;
  return kExitFailure;
}

}  // namespace

int CommandLineMain(const std::vector<std::string>& arguments) {
  const TCommandLine commandLine = ParseCommandLine(arguments);
  switch (commandLine.Action) {
    case TCommandLine::caWindow:
    case TCommandLine::caHelp:
      std::cout << UsageText() << std::flush;
      return 0;
    case TCommandLine::caVersion:
      std::cout << VersionText() << std::flush;
      return 0;
    case TCommandLine::caError:
      return UsageError(commandLine.Error);
    case TCommandLine::caCheck:
      break;
  }
  return RunCheck(commandLine);
}
