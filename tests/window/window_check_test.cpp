/*
 * Drives the main window's Status check end to end against POP3 peers on loopback. The peers are
 * scripted ones that replay a Pop3Script and compare what the client sent with its transcript,
 * bare listeners that show whether any connection was made, a threaded peer that samples the
 * screen cursor in the middle of a check, and a DovecotServer harness. Each test gets a fresh
 * TForm1 with the user name filled in, and a hook that collects error boxes into Boxes instead of
 * showing them. The tests read the log, the boxes and the cursor right after Click, so the check
 * must finish inside the click.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/vcl/screen.h"
#include "pop3/pop3.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/idle_listener.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"
#include "tests/window/window_test_support.h"

namespace {

const char kUser[] = "bugs@example.com";
const char kPassword[] = "pw-window";
// The fixed end of the log's count line, in its UTF-8 form. The line starts with a timestamp, so
// tests match only the end, for example " 3" followed by this tail for three messages.
const char kCountTail[] = " meldinger p\xC3\xA5 server";

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size check runs first, so a tail longer than the text gives false before compare could be
  // handed a start offset below zero.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using Listener = IdleListener;

// A POP3 peer that notes the application's cursor while it holds back its
// reply to STAT, that is while the check waits for it.
class CursorWatchingPeer {
 public:
  // The thread starts at construction, so the listener is already bound and Port is valid before
  // the form connects.
  CursorWatchingPeer() {
    FThread = std::thread([this] { Run(); });
  }
  // The destructor waits until Run has returned, which happens after the client's Quit or once the
  // connection is closed.
  ~CursorWatchingPeer() { FThread.join(); }
  int Port() const { return FListener.port; }
  // Atomic because Run writes the value on the peer thread while the test reads it on the main
  // thread.
  TCursor CursorDuringStat() const { return FCursor.load(); }

 private:
  void Run() {
    // Serves only the first connection. A failed accept ends the thread without a store.
    const int fd = accept(FListener.fd, nullptr, nullptr);
    if (fd < 0) return;
    auto send_line = [fd](const std::string& line) {
      const std::string bytes = line + "\r\n";
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
    send_line("+OK ready");
    std::string pending;
    char buffer[256];
    for (;;) {
      // Buffers received bytes until a whole CRLF-ended line is present, then handles one line at
      // a time. This way a command split across reads, or several commands in one read, both work.
      // A recv result of zero or less ends the loop.
      const size_t end = pending.find("\r\n");
      if (end == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        continue;
      }
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (line == "STAT") {
        // The cursor is taken before the reply is sent. The client is blocked waiting for that
        // reply, so the value is the one shown during the check, and it is stored before the click
        // can return.
        FCursor.store(ScreenCursor());
        send_line("+OK 0 0");
      } else if (line == "Quit") {
        break;
      } else if (line == "CAPA") {
        // Refusing CAPA, and answering +OK to every other line, lets the login run through to
        // STAT.
        send_line("-ERR unknown command");
      } else {
        send_line("+OK");
      }
    }
    close(fd);
  }

  Listener FListener;
  // Keeps this initial value unless a STAT line arrives.
  std::atomic<TCursor> FCursor{static_cast<TCursor>(1)};
  std::thread FThread;
};

}  // namespace

class WindowCheckTest : public QObject {
  Q_OBJECT

 private slots:
  // The user name matches the scripts' Login steps. Passord stays empty unless a test fills it.
  void init() {
    Form = std::make_unique<TForm1>();
    Form->Brukernavn->SetText(kUser);
    Boxes.clear();
    // Boxes are collected in order instead of shown, so no modal window blocks the click.
    Application->SetErrorBoxHook([this](const TErrorBox& box) { Boxes.push_back(box); });
  }
  void cleanup() {
    // The hook is removed before the form is destroyed, since it captures this fixture. The cursor
    // is then reset for the next test.
    Application->SetErrorBoxHook(nullptr);
    Form.reset();
    SetScreenCursor(crDefault);
  }

  void anEmptyPasswordDoesNothing() {
    Listener listener;
    Form->Postserver->SetText("127.0.0.1:" + std::to_string(listener.port));
    // An hourglass set beforehand must still be there after the click, which shows that an empty
    // password stops the check before the cursor is touched.
    SetScreenCursor(crHourGlass);
    Click();
    // No pending connection on the listener means the click never connected.
    QVERIFY(!listener.Pending());
    QVERIFY(ShownLines(*Form).empty());
    QVERIFY(Boxes.empty());
    QCOMPARE(ScreenCursor(), crHourGlass);
  }

  void aScriptedCheckFillsTheLogAndTwoClicksAppendTwice() {
    // A password of one blank is a password.
    EditOf(Form->Passord)->setText(" ");
    // Two runs against two fresh peers. The log keeps both, so it ends with six lines: a count
    // line and two matching subjects, twice over.
    for (int run = 0; run < 2; ++run) {
      Pop3Script script;
      script.Greeting().Login(kUser, " ").Command("STAT", "+OK 3 900");
      // Subjects containing BUG REPORT are shown as #n with the message number, even after a Re:
      // prefix. Message 2 does not match and is left out.
      script.Top(1, {"From: a@example.com", "Subject: Re: BUG REPORT: the count is off"});
      script.Top(2, {"Subject: lunch"});
      // This subject is folded over two header lines and holds a raw byte outside ASCII. The log
      // shows it unfolded on one line, with the byte in its UTF-8 form.
      script.Top(3, {"Subject: BUG REPORT: h\xE5ndtering", " av feil"});
      script.Quit();
      RunAgainst(script);
    }
    const std::vector<std::string> lines = ShownLines(*Form);
    QCOMPARE(lines.size(), size_t(6));
    for (size_t first : {size_t(0), size_t(3)}) {
      // Only the tail is compared because the line starts with a timestamp. On failure the whole
      // line is printed.
      QVERIFY2(EndsWith(lines[first], std::string(" 3") + kCountTail), lines[first].c_str());
      QCOMPARE(lines[first + 1], std::string("#1  Re: BUG REPORT: the count is off"));
      QCOMPARE(lines[first + 2], std::string("#3  BUG REPORT: h\xC3\xA5ndtering av feil"));
    }
    QVERIFY(Boxes.empty());
    QCOMPARE(ScreenCursor(), crDefault);
    // The busy cursor must leave no application-wide override cursor behind.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
  }

  // Enter in any of the three fields presses "Status": the server sees the
  // login, and the log gets its count line.
  void enterInAFieldRunsTheCheck_data() {
    // Rows are named by label caption, which the test matches to choose the edit to press Return
    // in.
    QTest::addColumn<QString>("field");
    QTest::newRow("Postserver") << "Postserver";
    QTest::newRow("Brukernavn") << "Brukernavn";
    QTest::newRow("Passord") << "Passord";
  }
  void enterInAFieldRunsTheCheck() {
    QFETCH(QString, field);
    EditOf(Form->Passord)->setText(kPassword);
    Pop3Script script;
    script.Greeting().Login(kUser, kPassword).Command("STAT", "+OK 0 0").Quit();
    ScriptedPeer peer(script.Steps());
    UsePeer(peer.Port());
    TLabeledEdit* const edits[] = {Form->Postserver, Form->Brukernavn, Form->Passord};
    for (TLabeledEdit* edit : edits) {
      // Return goes only to the edit whose label caption equals the row's field.
      if (edit->LabelCaption() == field.toStdString()) QTest::keyClick(EditOf(edit), Qt::Key_Return);
    }
    peer.Finish();
    // Problems is empty when every scripted step was met, and Received must equal the transcript
    // byte for byte.
    QCOMPARE(peer.Problems(), std::string());
    QCOMPARE(peer.Received(), script.Transcript());
    const std::vector<std::string> lines = ShownLines(*Form);
    QCOMPARE(lines.size(), size_t(1));
    QVERIFY2(EndsWith(lines[0], std::string(" 0") + kCountTail), lines[0].c_str());
    QVERIFY(Boxes.empty());
  }

  void aPasswordCommandStandsInForThePassordField() {
    // The command's output, without its trailing line feed, becomes the password in the login, as
    // the script's Login step expects.
    Form->UsePasswordCommand("printf 'from command\\n'");
    // While a command is in use the field is disabled and shows its placeholder in Normal echo
    // mode, so it reads as text rather than stars.
    QVERIFY(!Form->Passord->Enabled());
    QCOMPARE(EditOf(Form->Passord)->echoMode(), QLineEdit::Normal);
    QCOMPARE(EditOf(Form->Passord)->text(), QString("(hentes med kommando)"));
    Pop3Script script;
    script.Greeting().Login(kUser, "from command").Command("STAT", "+OK 0 0").Quit();
    RunAgainst(script);
    QVERIFY(Boxes.empty());
    QCOMPARE(ShownLines(*Form).size(), size_t(1));

    // A failing command fails the check before anything is sent.
    Form->UsePasswordCommand("echo 'no token cached' >&2; exit 3");
    Listener listener;
    UsePeer(listener.port);
    Click();
    QVERIFY(!listener.Pending());
    // One box, whose text carries the command's standard error. The log keeps only the line from
    // the earlier successful run.
    QCOMPARE(Boxes.size(), size_t(1));
    QVERIFY2(Boxes[0].Text.find("The password command failed: no token cached") != std::string::npos,
             Boxes[0].Text.c_str());
    QCOMPARE(ShownLines(*Form).size(), size_t(1));
    QCOMPARE(ScreenCursor(), crDefault);
  }

  // A signed-in account's access token stands in for Passord as a password
  // command does: asked for before each check, and a failure to get one
  // (the sign-in ended) is the error box, with nothing sent.
  void anAccessTokenStandsInForThePassordField() {
    int asked = 0;
    // Counts calls, because each check must ask for exactly one token.
    Form->UseAccessToken([&asked] {
      ++asked;
      return std::string("token from the sign-in");
    });
    QVERIFY(!Form->Passord->Enabled());
    QCOMPARE(EditOf(Form->Passord)->text(), QString("(OAuth 2-innlogging)"));
    Pop3Script script;
    script.Greeting().Login(kUser, "token from the sign-in").Command("STAT", "+OK 0 0").Quit();
    RunAgainst(script);
    QCOMPARE(asked, 1);
    QVERIFY(Boxes.empty());

    // This provider throws. Its message must reach the box, and the listener must see no
    // connection.
    Form->UseAccessToken([]() -> std::string {
      throw Exception("the sign-in for work has ended; run tallyfen --sign-in --account work again");
    });
    Listener listener;
    UsePeer(listener.port);
    Click();
    QVERIFY(!listener.Pending());
    QCOMPARE(Boxes.size(), size_t(1));
    QVERIFY2(Boxes[0].Text.find("run tallyfen --sign-in --account work again") != std::string::npos,
             Boxes[0].Text.c_str());
    QCOMPARE(ScreenCursor(), crDefault);
  }

  // The window pipelines as the check does by default: the three TOP
  // commands arrive before any reply is sent.
  void theWindowPipelinesWhenTheServerOffersIt() {
    EditOf(Form->Passord)->setText(kPassword);
    // The CAPA reply offers TOP, USER and PIPELINING. The script expects CAPA both before and
    // after the login.
    const std::string capa = "+OK\r\nTOP\r\nUSER\r\nPIPELINING\r\n.\r\n";
    Pop3Script script;
    script.GreetingOnly().CommandRaw("CAPA", capa).Login(kUser, kPassword).CommandRaw("CAPA", capa);
    // TOP 1 and TOP 2 get empty replies, so nothing is sent until TOP 3 arrives, and then all
    // three replies go at once. A client that waited for each reply before sending the next
    // command would stall here.
    script.Command("STAT", "+OK 3 900").CommandRaw("TOP 1 0", "").CommandRaw("TOP 2 0", "");
    // The middle reply is -ERR, so message 2 is left out of the log without an error box.
    script.CommandRaw("TOP 3 0", TopReply({"Subject: BUG REPORT: one"}) + "-ERR gone\r\n" +
                                     TopReply({"Subject: BUG REPORT: three"}));
    script.Quit();
    RunAgainst(script);
    QVERIFY(Boxes.empty());
    const std::vector<std::string> lines = ShownLines(*Form);
    QCOMPARE(lines.size(), size_t(3));
    QCOMPARE(lines[1], std::string("#1  BUG REPORT: one"));
    QCOMPARE(lines[2], std::string("#3  BUG REPORT: three"));
  }

  void theLogShowsSubjectsInAnyScript() {
    EditOf(Form->Passord)->setText(kPassword);
    Pop3Script script;
    script.Greeting().Login(kUser, kPassword).Command("STAT", "+OK 3 900");
    // Subjects given as encoded words in several charsets, plus one raw byte. The log must show
    // each one decoded.
    script.Top(1, {"Subject: BUG REPORT: =?UTF-8?B?6ZSZ6K+v5oql5ZGK77ya5ZCv5Yqo5pe25bSp5rqD?="});
    script.Top(2, {"Subject: BUG REPORT: =?ISO-2022-JP?B?GyRCJVAlMEpzOXAbKEI=?=",
                   " =?KOI8-R?Q?=EF=DB=C9=C2=CB=C1?="});
    script.Top(3, {"Subject: BUG REPORT: bl\xE5 skjerm"});
    script.Quit();
    RunAgainst(script);
    QVERIFY(Boxes.empty());
    // Reads the widget's text directly as a QString, so the lines are compared as Unicode rather
    // than through ShownLines.
    const QString text = static_cast<QPlainTextEdit*>(Form->Memo->Widget())->toPlainText();
    const QStringList lines = text.split('\n');
    // Four lines: the count line and all three subjects, since each one matches.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[1], QString::fromUtf8(
                           "#1  BUG REPORT: \u9519\u8BEF\u62A5\u544A\uFF1A\u542F\u52A8\u65F6\u5D29\u6E83"));
    QCOMPARE(lines[2], QString::fromUtf8(
                           "#2  BUG REPORT: \u30D0\u30B0\u5831\u544A\u041E\u0448\u0438\u0431\u043A\u0430"));
    QCOMPARE(lines[3], QString::fromUtf8("#3  BUG REPORT: bl\u00E5 skjerm"));
  }

  // Text from outside is shown as text: a line feed in a subject does not
  // start a line of the log, and markup in a reply is not rendered in the
  // error box (the real one, read while it is open).
  void theLogAndTheErrorBoxShowTextNotMarkup() {
    EditOf(Form->Passord)->setText(kPassword);
    Pop3Script script;
    script.Greeting().Login(kUser, kPassword).Command("STAT", "+OK 1 100");
    // The decoded subject holds a line feed. The log shows it as ? in place, so the entry stays on
    // one line and the forged #99 never starts a line of its own.
    script.Top(1, {"Subject: =?utf-8?q?BUG_REPORT:_real=0A#99__BUG_REPORT:_forged?="});
    script.Quit();
    RunAgainst(script);
    const std::vector<std::string> lines = ShownLines(*Form);
    QCOMPARE(lines.size(), size_t(2));
    QCOMPARE(lines[1], std::string("#1  BUG REPORT: real?#99  BUG REPORT: forged"));

    // The field labels use plain text, so markup in a caption would be shown as written.
    for (const TLabeledEdit* edit : {Form->Brukernavn, Form->Passord, Form->Postserver}) {
      QCOMPARE(edit->Label()->textFormat(), Qt::PlainText);
    }

    const std::string reply = "-ERR <a href=\"http://example.com/\"><h1>Click here</h1></a>";
    // The peer greets with -ERR carrying HTML, then expects Quit.
    ScriptedPeer peer({script::Send(reply + "\r\n"), script::ExpectBytes("Quit\r\n"), script::Drain()});
    UsePeer(peer.Port());
    // Without the hook the real QMessageBox opens and the click blocks in its modal loop. The
    // timer therefore polls every 10 ms to find the box and read it.
    Application->SetErrorBoxHook(nullptr);
    bool seen = false;
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    std::vector<Qt::TextFormat> labelFormats;
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      // Records the box's format and text, and the format of the label showing that text, then
      // accepts the box so the click can return.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      watcher.stop();
      seen = true;
      format = box->textFormat();
      text = box->text();
      for (const QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() == text) labelFormats.push_back(label->textFormat());
      }
      box->accept();
    });
    watcher.start();
    Click();
    watcher.stop();
    peer.Finish();
    QVERIFY(seen);
    QCOMPARE(format, Qt::PlainText);
    // The shown text is the reply with a period added after its closing >.
    QCOMPARE(text, QString::fromStdString(reply + "."));
    QCOMPARE(labelFormats, std::vector<Qt::TextFormat>{Qt::PlainText});
  }

  void theCursorIsBusyDuringTheCheckAndDefaultAfter() {
    EditOf(Form->Passord)->setText(kPassword);
    // Run stores the cursor before sending the STAT reply, so the value is there once the click
    // returns.
    CursorWatchingPeer peer;
    UsePeer(peer.Port());
    Click();
    QCOMPARE(peer.CursorDuringStat(), crHourGlass);
    QCOMPARE(ScreenCursor(), crDefault);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(ShownLines(*Form).size(), size_t(1));
  }

  void failuresShowTheErrorBoxAndLeaveTheWindowUsable() {
    EditOf(Form->Passord)->setText(kPassword);
    // Every box's title comes from the running binary's file name.
    const std::string expectedTitle =
        TitleFromFileName(QCoreApplication::applicationFilePath().toStdString());

    // Nothing listens.
    UsePeer(ScriptedPeer::UnusedPort());
    Click();
    // A reply line ending in a letter.
    {
      // A greeting of -ERR ends the check, and the client still sends Quit.
      ScriptedPeer peer({script::Send("-ERR go away\r\n"), script::ExpectBytes("Quit\r\n"), script::Drain()});
      UsePeer(peer.Port());
      Click();
      peer.Finish();
    }
    // The client is still connected from elsewhere.
    {
      Pop3Script script;
      script.Greeting().Login(kUser, kPassword).Quit();
      ScriptedPeer peer(script.Steps());
      UsePeer(peer.Port());
      // Opens IdPOP31 directly against the peer, so the click finds it open and fails with Already
      // connected. The scripted login and Quit belong to this direct Open and Close.
      Form->IdPOP31->Host = "127.0.0.1";
      Form->IdPOP31->Port = peer.Port();
      Form->IdPOP31->UserId = kUser;
      Form->IdPOP31->Password = kPassword;
      Form->IdPOP31->Open();
      Click();
      Form->IdPOP31->Close();
      peer.Finish();
      QCOMPARE(peer.Problems(), std::string());
    }
    // Box texts in the order they appear. The second gains a period because it ends in a letter,
    // and the others already end with one.
    const std::string texts[] = {"Socket Error # 10061\r\nConnection refused.", "-ERR go away.",
                                 "Already connected."};
    QCOMPARE(Boxes.size(), std::size(texts));
    for (size_t i = 0; i < Boxes.size(); ++i) {
      QCOMPARE(Boxes[i].Text, texts[i]);
      QCOMPARE(Boxes[i].Title, expectedTitle);
    }
    QCOMPARE(ScreenCursor(), crDefault);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // Failed checks add no line to the log.
    QVERIFY(ShownLines(*Form).empty());

    // The window goes on working.
    Pop3Script script;
    script.Greeting().Login(kUser, kPassword).Command("STAT", "+OK 0 0").Quit();
    ScriptedPeer peer(script.Steps());
    UsePeer(peer.Port());
    Click();
    peer.Finish();
    QCOMPARE(peer.Problems(), std::string());
    // A successful check adds one log line and no box.
    QCOMPARE(Boxes.size(), std::size(texts));
    QCOMPARE(ShownLines(*Form).size(), size_t(1));
  }

  // A server elsewhere (the peer on loopback stands for one) that offers no
  // TLS gets no password from the window either: the error box says why.
  void aServerElsewhereWithoutTlsGetsNoPassword() {
    EditOf(Form->Passord)->setText(kPassword);
    // Every host counts as not loopback, so the local peer stands for a remote server.
    Form->IdPOP31->IsLoopback = [](const std::string&) { return false; };
    ScriptedPeer peer({script::Send("+OK ready\r\n"), script::ExpectLine("CAPA"),
                       script::Send("+OK\r\nUSER\r\n.\r\n"), script::ExpectLine("Quit"), script::Drain()});
    UsePeer(peer.Port());
    Click();
    peer.Finish();
    QCOMPARE(peer.Problems(), std::string());
    // Only CAPA and Quit reached the peer, so no user name or password was sent.
    QCOMPARE(peer.Received(), std::string("CAPA\r\nQuit\r\n"));
    QCOMPARE(Boxes.size(), size_t(1));
    QCOMPARE(Boxes[0].Text, std::string(NoTLSOffered));
    QVERIFY(ShownLines(*Form).empty());
  }

  void aCheckAgainstDovecotListsTheBugReports() {
    const std::string password = "dovecot-window";
    DovecotServer server(kUser, password);
    MailboxBuilder mailbox(5);
    mailbox.Add(subjects::Plain("BUG REPORT: crash on start"));
    mailbox.Add(subjects::Plain("weekly minutes"));
    mailbox.Add(subjects::Folded({"Fwd: BUG REPORT: the log", "loses lines"}));
    mailbox.Add(subjects::Encoded("BUG REPORT: \xC3\xA6\xC3\xB8\xC3\xA5 i emnet", 'Q', Charset::kIso88591));
    mailbox.Add(subjects::Plain("bug report: lower case does not count"));
    // The maildir is written before Start, so the server finds all five messages.
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();

    EditOf(Form->Passord)->setText(QString::fromStdString(password));
    UsePeer(server.Port());
    Click();
    QVERIFY(Boxes.empty());
    const std::vector<std::string> lines = ShownLines(*Form);
    // The builder's expected listing holds three of the five subjects. The log must be the count
    // line followed by exactly those, in order.
    const std::vector<std::string> listing = mailbox.ExpectedListing();
    QCOMPARE(listing.size(), size_t(3));
    QCOMPARE(lines.size(), listing.size() + 1);
    QVERIFY2(EndsWith(lines[0], std::string(" 5") + kCountTail), lines[0].c_str());
    for (size_t i = 0; i < listing.size(); ++i) QCOMPARE(lines[i + 1], listing[i]);
    QCOMPARE(ScreenCursor(), crDefault);
  }

 private:
  // Points the server field at loopback in host:port form.
  void UsePeer(int port) { Form->Postserver->SetText("127.0.0.1:" + std::to_string(port)); }
  // A real mouse click on the Status button, so the check runs the same way a user's click would.
  void Click() { QTest::mouseClick(Form->BitBtn1->Widget(), Qt::LeftButton); }
  // Clicks "Status" against a peer that plays `script`, which must run as written.
  void RunAgainst(const Pop3Script& script) {
    // Finish waits for the peer to end. An empty Problems and a Received equal to the transcript
    // mean the client sent exactly the script's commands.
    ScriptedPeer peer(script.Steps());
    UsePeer(peer.Port());
    Click();
    peer.Finish();
    QCOMPARE(peer.Problems(), std::string());
    QCOMPARE(peer.Received(), script.Transcript());
  }

  // Made in init and destroyed in cleanup, so each test starts from a fresh form.
  std::unique_ptr<TForm1> Form;
  // Error boxes caught by the hook, in the order they were raised.
  std::vector<TErrorBox> Boxes;
};

TALLYFEN_WINDOW_TEST_MAIN(WindowCheckTest)
#include "window_check_test.moc"
