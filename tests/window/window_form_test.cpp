/*
 * Checks the main window on its own, with no server involved. It covers the designed geometry,
 * font and captions, where focus starts and how Tab moves, how the log memo wraps, appends and
 * scrolls, how the password is masked, and how texts pass between single-byte Windows-1252 strings
 * and the widgets' Unicode. It also checks the error box's title and text rules, that closing the
 * window ends Application->Run with status 0, and that a socket library that fails to load makes
 * the constructor throw without leaving a window or main form behind.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <memory>

#include "net/exceptions.h"
#include "platform/vcl/screen.h"
#include "platform/winsock/library.h"
#include "tests/window/window_test_support.h"

class WindowFormTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test starts from a newly built form.
  void init() { Form = std::make_unique<TForm1>(); }
  void cleanup() { Form.reset(); }

  void theWindowIsLaidOutAsDesigned() {
    QWidget* window = Form->Widget();
    QCOMPARE(Form->Caption(), std::string("Tallyfen 1.0"));
    // 504x413 is the window's outer size, frame included, as the focus test shows.
    QCOMPARE(window->size(), QSize(504, 413));
    QCOMPARE(window->font().family(), QString("MS Sans Serif"));
    QCOMPARE(window->font().pointSize(), 8);
    QCOMPARE(window->backgroundRole(), QPalette::Button);

    struct EditCase {
      TLabeledEdit* edit;
      const char* label;
      QRect box;
      std::string text;
    };
    // Passord starts empty, while the other two fields start with their default texts.
    const EditCase edits[] = {
        {Form->Brukernavn, "Brukernavn", QRect(232, 352, 121, 21), DefaultBrukernavn},
        {Form->Passord, "Passord", QRect(360, 352, 121, 21), ""},
        {Form->Postserver, "Postserver", QRect(16, 352, 209, 21), DefaultPostserver},
    };
    for (const EditCase& c : edits) {
      QCOMPARE(c.edit->Widget()->geometry(), c.box);
      QCOMPARE(c.edit->LabelCaption(), std::string(c.label));
      QCOMPARE(c.edit->Text(), c.text);
      const QRect label = c.edit->Label()->geometry();
      QCOMPARE(label.left(), c.box.left());
      QCOMPARE(label.top(), 336);
      // The label ends LabelSpacing pixels above its box, since bottom() + 1 is the first row
      // below the label.
      QCOMPARE(label.bottom() + 1 + TLabeledEdit::LabelSpacing, c.box.top());
    }
    QCOMPARE(Form->BitBtn1->Widget()->geometry(), QRect(16, 16, 75, 25));
    QCOMPARE(Form->BitBtn1->Caption(), std::string("Status"));
    // The button shows only its caption, with no icon.
    QVERIFY(static_cast<QPushButton*>(Form->BitBtn1->Widget())->icon().isNull());

    auto* memo = static_cast<QPlainTextEdit*>(Form->Memo->Widget());
    QCOMPARE(memo->geometry(), QRect(16, 48, 465, 273));
    // Long lines wrap at the box's width; the vertical scroll bar carries the rest.
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(!memo->isReadOnly());
    QVERIFY(memo->toPlainText().isEmpty());
  }

  void theFocusStartsInThePasswordAndTabRunsInItsOrder() {
    Form->Show();
    QVERIFY(QTest::qWaitForWindowActive(Form->Widget()));
    // Focus starts in Passord once the window is active.
    QVERIFY(Form->Passord->Focused());
    QCOMPARE(Form->Widget()->frameGeometry().topLeft(), QPoint(310, 234));
    // The designed size is the outer one: the frame fits around it.
    QCOMPARE(Form->Widget()->frameGeometry().size(), QSize(504, 413));
    // The frame margins are not empty, so the inner size is the designed size less the margins,
    // for example a width of 504 - left - right.
    const QMargins frame = Form->Widget()->windowHandle()->frameMargins();
    QVERIFY(!frame.isNull());
    QCOMPARE(Form->Widget()->size(),
             QSize(504 - frame.left() - frame.right(), 413 - frame.top() - frame.bottom()));

    Form->Brukernavn->SetFocus();
    const TControl* order[] = {Form->Brukernavn, Form->Passord, Form->Postserver,
                               Form->BitBtn1,    Form->Memo,    Form->Brukernavn};
    // Tab runs Brukernavn, Passord, Postserver, the button, the memo, and back to Brukernavn. Each
    // step is checked against the next entry.
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
      QVERIFY(order[i]->Focused());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QVERIFY2(order[i + 1]->Focused(), qPrintable(QString("after tab %1").arg(i + 1)));
    }
    // Tab left the memo without typing into it.
    QVERIFY(static_cast<QPlainTextEdit*>(Form->Memo->Widget())->toPlainText().isEmpty());
  }

  void aLongLogLineWrapsInsteadOfScrollingSideways() {
    Form->Show();
    QVERIFY(QTest::qWaitForWindowExposed(Form->Widget()));
    auto* memo = static_cast<QPlainTextEdit*>(Form->Memo->Widget());
    // 300 x characters with blanks at positions 100 and 200, giving the wrap places to break.
    const std::string subject =
        "#7  BUG REPORT: " + std::string(300, 'x').replace(100, 1, " ").replace(200, 1, " ");
    Form->Memo->AppendLine("short");
    Form->Memo->AppendLine(subject);
    // Lets the layout run before the line counts are read.
    QCoreApplication::processEvents();
    QCOMPARE(Form->Memo->Lines(), (std::vector<std::string>{"short", subject}));
    QCOMPARE(memo->document()->findBlockByNumber(0).layout()->lineCount(), 1);
    QVERIFY(memo->document()->findBlockByNumber(1).layout()->lineCount() > 1);
    QVERIFY(!memo->horizontalScrollBar()->isVisible());
    QVERIFY(memo->verticalScrollBar()->isVisible());
  }

  void linesAppendedTogetherShowAsSeparateLinesInOrder() {
    Form->Show();
    QVERIFY(QTest::qWaitForWindowExposed(Form->Widget()));
    auto* memo = static_cast<QPlainTextEdit*>(Form->Memo->Widget());
    Form->Memo->AppendLine("one");
    Form->Memo->AppendLine("");
    // AppendLineUtf8 takes UTF-8 and AppendLine takes single-byte text. ShownLines returns UTF-8
    // while Lines returns the single-byte form, as the next two comparisons show.
    Form->Memo->AppendLineUtf8("tr\xC3\xA9");
    QCOMPARE(ShownLines(*Form), (std::vector<std::string>{"one", "", "tr\xC3\xA9"}));
    // The empty line is kept as its own block, so there are three blocks.
    QCOMPARE(memo->blockCount(), 3);
    Form->Memo->AppendLine("four");
    QCOMPARE(Form->Memo->Lines(), (std::vector<std::string>{"one", "", "tr\xE9", "four"}));
    // The last line is in view, as each appended line is.
    QCOMPARE(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
  }

  void typedPasswordCharactersShowAsStars() {
    Form->Show();
    QVERIFY(QTest::qWaitForWindowActive(Form->Widget()));
    // Five characters typed give five stars, and PassordText returns them in single-byte form.
    QTest::keyClicks(EditOf(Form->Passord), "k\xC3\xA5l 9");
    QCOMPARE(Form->Passord->DisplayText(), std::string("*****"));
    QCOMPARE(Form->PassordText(), std::string("k\xE5l 9"));
  }

  void textsCrossTheLayerInWindows1252() {
    // "Ærø € 日 😀": the last two have no Windows-1252 form.
    EditOf(Form->Brukernavn)
        ->setText(QString::fromUtf8("\xC3\x86r\xC3\xB8 \xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80"));
    // The two characters that have no Windows-1252 form each become ?.
    QCOMPARE(Form->BrukernavnText(), std::string("\xC6r\xF8 \x80 ? ?"));
    // SetText takes single-byte text, and the widget holds its UTF-8 form.
    Form->Postserver->SetText("h\xF8st:2110");
    QCOMPARE(EditOf(Form->Postserver)->text(), QString::fromUtf8("h\xC3\xB8st:2110"));
    QCOMPARE(Form->PostserverText(), std::string("h\xF8st:2110"));

    Form->AppendLogLine("24.12.2023 13:45:07 3 meldinger p\xE5 server");
    QCOMPARE(ShownLines(*Form), std::vector<std::string>{"24.12.2023 13:45:07 3 meldinger p\xC3\xA5 server"});
    QCOMPARE(Form->Memo->Lines(), std::vector<std::string>{"24.12.2023 13:45:07 3 meldinger p\xE5 server"});
  }

  void theErrorBoxTitleAndTextRules() {
    const std::pair<std::string, std::string> titles[] = {
        {"/usr/bin/tallyfen", "Tallyfen"},
        {"TALLYFEN.EXE", "Tallyfen"},
        {"./my.prog.exe", "My"},
        {"tallyfen", "Tallyfen"},
    };
    // The title is the file name's part before its first dot, with the first letter raised and the
    // rest lowered: ./my.prog.exe gives My, and TALLYFEN.EXE gives Tallyfen.
    for (const auto& [path, title] : titles) QCOMPARE(TitleFromFileName(path), title);

    const std::pair<std::string, std::string> texts[] = {
        {"Already connected.", "Already connected."},
        {"-ERR go away", "-ERR go away."},
        {"-ERR 42", "-ERR 42."},
        {"", ""},
        {"ends in a blank ", "ends in a blank "},
        {"ends in a comma,", "ends in a comma,"},
        {"ends in a slash/", "ends in a slash/."},
        {"p\xE5", "p\xE5."},
    };
    // A period is added after a letter, a digit, a slash or a byte above ASCII. None is added
    // after a blank, a comma, an existing period, or to empty text.
    for (const auto& [message, shown] : texts) QCOMPARE(ErrorBoxText(message), shown);
  }

  void closingTheWindowEndsTheMessageLoopWithLinesInTheLog() {
    // Building a TForm1 makes it the main form.
    QCOMPARE(Application->MainForm(), static_cast<TForm*>(Form.get()));
    Form->AppendLogLine("a line that is not kept");
    // The zero-delay timer fires only after Run has started the loop, and the close then ends it
    // with status 0.
    QTimer::singleShot(0, Form->Widget(), [this] { Form->Close(); });
    QCOMPARE(Application->Run(), 0);
    QVERIFY(!Form->Widget()->isVisible());
  }

  void aSocketStackThatCannotStartMakesNoWindow() {
    // The fixture's form goes first, so the count of top-level widgets starts with none from this
    // test.
    Form.reset();
    const size_t windowsBefore = QApplication::topLevelWidgets().size();
    winsock::SetLibraryLoadFailsForTesting(true);
    std::string failure;
    try {
      TForm1 form;
    } catch (const EIdException& e) {
      failure = e.Message();
    }
    // The flag is cleared before the checks, so a failed QVERIFY returning early cannot leave
    // loading broken for later tests.
    winsock::SetLibraryLoadFailsForTesting(false);
    QVERIFY(!failure.empty());
    QCOMPARE(Application->MainForm(), nullptr);
    QCOMPARE(static_cast<size_t>(QApplication::topLevelWidgets().size()), windowsBefore);
    // The stack starts again once the library is there.
    TForm1 form;
    QCOMPARE(Application->MainForm(), &form);
  }

 private:
  std::unique_ptr<TForm1> Form;
};

TALLYFEN_WINDOW_TEST_MAIN(WindowFormTest)
#include "window_form_test.moc"
