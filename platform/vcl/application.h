#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

class QApplication;
class TForm;

// What the default error box shows. Texts are bytes in the ANSI code page.
struct TErrorBox {
  std::string Title;
  std::string Text;
};

// The title an application takes from its program file's name: the name up
// to its first dot, its first letter upper case (program files here are
// named in lower case) and the rest lower case.
std::string TitleFromFileName(const std::string& path);

// The application: the message loop, the main window, and the default error
// box for a failure that leaves an event handler.
class TApplication {
 public:
  // `argc` and `argv` must outlive the application, as the toolkit keeps them.
  TApplication(int& argc, char** argv);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& title) { FTitle = title; }

  // The picture every window of the application shows as its icon.
  void SetIcon(const std::string& file);

  // The main form is the one Run shows: the first form made.
  void SetMainForm(TForm* form);
  TForm* MainForm() const { return FMainForm; }

  // Shows the main form and processes window messages until it is closed;
  // gives the loop's exit code.
  int Run();

  // Processes the window messages waiting now (repaints, timers, the window
  // manager's requests, its close among them) but not the user's input,
  // which is discarded: nothing typed or clicked meanwhile acts.
  void ProcessMessagesExceptInput();

  // Shows the error box for the failure in flight or given; an EAbort shows
  // nothing.
  void HandleException(std::exception_ptr failure);

  // Replaces how the error box is shown (tests capture it); an empty hook
  // puts the message box back. Gives the hook it replaced.
  using TErrorBoxHook = std::function<void(const TErrorBox&)>;
  TErrorBoxHook SetErrorBoxHook(TErrorBoxHook hook);

 private:
  std::unique_ptr<QApplication> FApp;
  std::string FTitle;
  TForm* FMainForm = nullptr;
  TErrorBoxHook FErrorBoxHook;
};

// The one application of the process, while it exists.
extern TApplication* Application;

// While it exists, the user's input to the application's windows (keys, mouse
// buttons and moves, wheel, touch) is discarded; input still queued when it
// ends is discarded too, so that nothing typed or clicked meanwhile acts later.
class TInputBlock {
 public:
  TInputBlock();
  ~TInputBlock();
  TInputBlock(const TInputBlock&) = delete;
  TInputBlock& operator=(const TInputBlock&) = delete;

 private:
  class TFilter;
  std::unique_ptr<TFilter> FFilter;
};

// Runs an event handler: a failure that leaves it goes to the application's
// error box and never further (the toolkit's event loop cannot carry it).
void DispatchEvent(const std::function<void()>& handler);
