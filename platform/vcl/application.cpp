#include "platform/vcl/application.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/rtl/exception.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/text.h"

TApplication* Application = nullptr;

std::string TitleFromFileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  name = name.substr(0, name.find('.'));
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    name[i] = static_cast<char>(i == 0 ? std::toupper(byte) : std::tolower(byte));
  }
  return name;
}

namespace {
void ShowMessageBox(const TErrorBox& box) {
  QMessageBox messageBox(QMessageBox::Critical, ToQString(box.Title), QString(), QMessageBox::Ok);
  // A server's reply is shown as the text it is: markup in it is no link to
  // click and no heading.
  messageBox.setTextFormat(Qt::PlainText);
  messageBox.setText(ToQString(box.Text));
  messageBox.exec();
}
}  // namespace

namespace {

// While the toolkit starts: its program name, and what it said that tells
// most (about the display, or else the first thing).
std::string StartingProgram;
std::string StartingTrouble;

// The toolkit ends the program with a fatal message of its own (and abort)
// when it cannot open the display that DISPLAY or WAYLAND_DISPLAY name: say
// instead what went wrong and what to do, and exit with status 1.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    const bool aboutDisplay = message.contains(QLatin1String("display"), Qt::CaseInsensitive);
    if (StartingTrouble.empty() || (aboutDisplay && StartingTrouble.find("display") == std::string::npos))
      StartingTrouble = message.toStdString();
    return;
  }
  std::string where;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      where += std::string(where.empty() ? "" : ", ") + name + "=" + value;
  }
  std::string line = StartingProgram + ": cannot open the window on the display";
  if (!where.empty()) line += " (" + where + ")";
  std::string trouble = StartingTrouble.substr(0, StartingTrouble.find('\n'));
  while (!trouble.empty() && trouble.back() == ' ') trouble.pop_back();
  if (!trouble.empty()) line += ": " + trouble;
  line += "; use --check to run from a terminal\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::unique_ptr<QApplication> StartToolkit(int& argc, char** argv) {
  const std::string path = argc > 0 ? argv[0] : "";
  StartingProgram = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  StartingTrouble.clear();
  const QtMessageHandler previous = qInstallMessageHandler(StartupMessageHandler);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  return application;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv)
    : FApp(StartToolkit(argc, argv)),
      FTitle(TitleFromFileName(argc > 0 ? argv[0] : "")),
      FErrorBoxHook(ShowMessageBox) {
  Application = this;
  QApplication::setApplicationName(ToQString(FTitle));
}

TApplication::~TApplication() {
  if (Application == this) Application = nullptr;
}

void TApplication::SetIcon(const std::string& file) {
  QApplication::setWindowIcon(QIcon(QString::fromStdString(file)));
}

void TApplication::SetMainForm(TForm* form) {
  FMainForm = form;
}

int TApplication::Run() {
  if (FMainForm != nullptr) FMainForm->Show();
  return QApplication::exec();
}

void TApplication::HandleException(std::exception_ptr failure) {
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const EAbort&) {
    return;
  } catch (const Exception& e) {
    message = e.Message();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown failure";
  }
  const TErrorBox box{FTitle, ErrorBoxText(message)};
  try {
    FErrorBoxHook(box);
  } catch (...) {
    // The box is the last stop: nothing is left to report a failure of its own to.
  }
}

TApplication::TErrorBoxHook TApplication::SetErrorBoxHook(TErrorBoxHook hook) {
  TErrorBoxHook old = FErrorBoxHook;
  FErrorBoxHook = hook ? std::move(hook) : TErrorBoxHook(ShowMessageBox);
  return old;
}

namespace {
// Drops the user's input to the application's windows.
class TInputFilter : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::InputMethod:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::TabletMove:
        return watched->isWidgetType() || watched->isWindowType();
      default:
        return false;
    }
  }
};
}  // namespace

class TInputBlock::TFilter : public TInputFilter {};

void TApplication::ProcessMessagesExceptInput() {
  // The window system counts a close request (the frame's button) as the
  // user's input: holding the input back would hold the close back too, until
  // the work in progress ended. So everything is processed and the input is
  // dropped on its way.
  if (qApp == nullptr) return;
  TInputFilter dropInput;
  qApp->installEventFilter(&dropInput);
  QCoreApplication::processEvents();
  qApp->removeEventFilter(&dropInput);
}

TInputBlock::TInputBlock() : FFilter(std::make_unique<TFilter>()) {
  if (qApp != nullptr) qApp->installEventFilter(FFilter.get());
}

TInputBlock::~TInputBlock() {
  if (qApp == nullptr) return;
  // Input held back while the block lasted arrives now, and the filter drops it.
  QCoreApplication::processEvents();
  qApp->removeEventFilter(FFilter.get());
}

void DispatchEvent(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    if (Application != nullptr) Application->HandleException(std::current_exception());
  }
}
