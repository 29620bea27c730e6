// The window during a check: it stays drawn, shows each log line as it comes,
// takes no input, and closing it ends the check and the program.

#include <qpa/qwindowsysteminterface.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <memory>

#include "platform/vcl/screen.h"
#include "pop3/pop3.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"
#include "tests/window/window_test_support.h"

namespace {

using std::chrono::milliseconds;

const char kUser[] = "bugs@example.com";
const char kPassword[] = "pw-alive";

// What the window looked like at one moment while a check ran.
struct Snapshot {
  size_t lines = 0;
  int paintsOfLog = 0;  // repaints of the log so far
  TCursor cursor = crDefault;
};

// Counts the repaints of a widget.
class PaintCounter : public QObject {
 public:
  int Paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++Paints;
    return false;
  }
};

// The session up to the reply to the first TOP.
Pop3Script FirstHeader() {
  Pop3Script script;
  script.Greeting().Login(kUser, kPassword).Command("STAT", "+OK 3 900");
  script.Top(1, {"Subject: BUG REPORT: first"});
  return script;
}

// A session that answers the first TOP at once and each later one only after
// `pause`: the check spends most of its time waiting for the server.
std::vector<PeerStep> SlowSession(milliseconds pause) {
  std::vector<PeerStep> steps = FirstHeader().Steps();
  for (const auto& [number, subject] : {std::pair{2, "Subject: lunch"}, {3, "Subject: BUG REPORT: third"}}) {
    steps.push_back(script::ExpectLine("TOP " + std::to_string(number) + " 0"));
    steps.push_back(script::Pause(pause));
    steps.push_back(script::Send(TopReply({subject})));
  }
  steps.push_back(script::ExpectBytes("Quit\r\n"));
  steps.push_back(script::Drain());
  return steps;
}

const std::string kSlowTranscript = FirstHeader().Transcript() + "TOP 2 0\r\nTOP 3 0\r\nQuit\r\n";

}  // namespace

class WindowAliveTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    Form = std::make_unique<TForm1>();
    Form->Brukernavn->SetText(kUser);
    EditOf(Form->Passord)->setText(kPassword);
    Boxes.clear();
    Application->SetErrorBoxHook([this](const TErrorBox& box) { Boxes.push_back(box); });
    Form->Show();
    QVERIFY(QTest::qWaitForWindowExposed(Form->Widget()));
  }
  void cleanup() {
    Application->SetErrorBoxHook(nullptr);
    Form.reset();
    SetScreenCursor(crDefault);
  }

  // The log's lines show while the check still waits for the server, the log
  // is repainted meanwhile, and the busy cursor stays.
  void theLogGrowsAndIsRepaintedWhileTheCheckRuns() {
    ScriptedPeer peer(SlowSession(milliseconds(300)));
    UsePeer(peer.Port());
    PaintCounter paints;
    auto* log = static_cast<QPlainTextEdit*>(Form->Memo->Widget());
    log->viewport()->installEventFilter(&paints);
    // The repaints counted when the second line was added.
    int paintsAtSecondLine = -1;
    QObject::connect(log, &QPlainTextEdit::blockCountChanged, [&](int blocks) {
      if (blocks == 2) paintsAtSecondLine = paints.Paints;
    });
    std::vector<Snapshot> during;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      during.push_back({ShownLines(*Form).size(), paints.Paints, ScreenCursor()});
    });
    watch.start(20);
    Click();
    watch.stop();
    peer.Finish();
    QCOMPARE(peer.Problems(), std::string());
    QCOMPARE(peer.Received(), kSlowTranscript);
    QVERIFY(Boxes.empty());
    QCOMPARE(ShownLines(*Form).size(), size_t(3));

    // Some moment of the check showed the count line and the first report
    // but not yet the third, after the log had been repainted with them.
    QVERIFY(paintsAtSecondLine >= 0);
    bool partShown = false;
    for (const Snapshot& moment : during) {
      QCOMPARE(moment.cursor, crHourGlass);
      if (moment.lines == 2 && moment.paintsOfLog > paintsAtSecondLine) partShown = true;
    }
    QVERIFY2(partShown, ("moments seen during the check: " + std::to_string(during.size())).c_str());
    QCOMPARE(ScreenCursor(), crDefault);
  }

  // Clicks and keys given while the check runs are dropped, not kept for
  // later: the check runs once, and the password field is unchanged.
  void inputDuringTheCheckDoesNothing() {
    ScriptedPeer peer(SlowSession(milliseconds(200)));
    UsePeer(peer.Port());
    int attempts = 0;
    QTimer during;
    QObject::connect(&during, &QTimer::timeout, [&] {
      // Only while the check runs (its busy cursor shows).
      if (ScreenCursor() != crHourGlass) return;
      ++attempts;
      QTest::mouseClick(Form->BitBtn1->Widget(), Qt::LeftButton);
      QTest::mouseClick(Form->Widget()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                        Form->BitBtn1->Widget()->geometry().center());
      QTest::keyClicks(EditOf(Form->Passord), "typed");
      QTest::keyClick(Form->Widget(), Qt::Key_Tab);
    });
    during.start(50);
    Click();
    during.stop();
    peer.Finish();
    QVERIFY(attempts > 0);
    QCOMPARE(peer.Problems(), std::string());
    QCOMPARE(peer.Received(), kSlowTranscript);
    QVERIFY(Boxes.empty());
    QCOMPARE(EditOf(Form->Passord)->text(), QString(kPassword));
    const std::vector<std::string> lines = ShownLines(*Form);
    QCOMPARE(lines.size(), size_t(3));
    QCOMPARE(lines[1], std::string("#1  BUG REPORT: first"));
    QCOMPARE(lines[2], std::string("#3  BUG REPORT: third"));

    // Once the check is over the window takes input again.
    QTest::keyClicks(EditOf(Form->Passord), "x");
    QCOMPARE(EditOf(Form->Passord)->text(), QString(kPassword) + "x");
  }

  // Closed while the check waits for a reply (the server is silent, or
  // sends it a byte at a time), the window ends the check at once: "Quit" is
  // sent without waiting for that reply, the connection is closed, no error
  // box shows, and the message loop ends. The close may come from the
  // program or, as the frame's button sends it, from the window system.
  void closingTheWindowDuringTheCheckEndsIt_data() {
    QTest::addColumn<bool>("trickling");
    QTest::addColumn<bool>("fromWindowSystem");
    QTest::newRow("silent server, closed by the program") << false << false;
    QTest::newRow("silent server, closed by the window system") << false << true;
    QTest::newRow("trickling server, closed by the program") << true << false;
    QTest::newRow("trickling server, closed by the window system") << true << true;
  }
  void closingTheWindowDuringTheCheckEndsIt() {
    QFETCH(bool, trickling);
    QFETCH(bool, fromWindowSystem);
    const Pop3Script script = FirstHeader();
    std::vector<PeerStep> steps = script.Steps();
    steps.push_back(script::ExpectLine("TOP 2 0"));
    if (trickling) {
      // Longer than the test waits for the loop to end: the check must not
      // wait for the reply's end.
      const std::string reply = TopReply({"Subject: " + std::string(400, 'x')});
      steps.push_back(script::SendInPieces(reply, std::vector<size_t>(reply.size(), 1), milliseconds(50)));
    }
    steps.push_back(script::ExpectBytes("Quit\r\n"));
    steps.push_back(script::Drain());
    ScriptedPeer peer(steps, std::chrono::seconds(30));
    UsePeer(peer.Port());

    QTimer closeWhenListed;
    QObject::connect(&closeWhenListed, &QTimer::timeout, [&] {
      if (ShownLines(*Form).size() == 2) {
        closeWhenListed.stop();
        if (fromWindowSystem) {
          QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
              Form->Widget()->windowHandle());
        } else {
          Form->Close();
        }
      }
    });
    closeWhenListed.start(10);
    QTimer::singleShot(0, Form->Widget(), [this] { Click(); });
    // Should the loop not end, this ends it with a status the test rejects.
    QTimer::singleShot(15000, qApp, [] { QCoreApplication::exit(99); });
    const int loopStatus = QCoreApplication::exec();
    const bool connectedAfter = Form->IdPOP31->IsConnected();
    peer.Finish();

    QCOMPARE(loopStatus, 0);
    QVERIFY(Form->Closed());
    QVERIFY(!Form->Widget()->isVisible());
    // The trickling server writes on after the client has gone.
    const bool onlyLateSends = trickling && peer.Problems().rfind("send failed", 0) == 0;
    QVERIFY2(peer.Problems().empty() || onlyLateSends, peer.Problems().c_str());
    QCOMPARE(peer.Received(), script.Transcript() + "TOP 2 0\r\nQuit\r\n");
    QVERIFY(!connectedAfter);
    QVERIFY(Boxes.empty());
    QCOMPARE(ShownLines(*Form).size(), size_t(2));
    QCOMPARE(ScreenCursor(), crDefault);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
  }

 private:
  void UsePeer(int port) { Form->Postserver->SetText("127.0.0.1:" + std::to_string(port)); }
  void Click() { QTest::mouseClick(Form->BitBtn1->Widget(), Qt::LeftButton); }

  std::unique_ptr<TForm1> Form;
  std::vector<TErrorBox> Boxes;
};

TALLYFEN_WINDOW_TEST_MAIN(WindowAliveTest)
#include "window_alive_test.moc"
