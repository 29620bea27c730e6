// Where the window opens: at its stored place where it fits, else moved onto
// the screen, here a 1280x800 screen at 150% scale, where the stored place
// would leave the fields below the screen's edge.

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/window/window_test_support.h"

Q_DECLARE_METATYPE(QRect)

class WindowPlaceTest : public QObject {
  Q_OBJECT

 private slots:
  void aWindowIsMovedOnlyAsFarAsItMustBe_data() {
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("placed");
    const QRect desktop(0, 0, 1280, 1024);
    const QRect scaled(0, 0, 853, 533);
    // A screen right of another, below a panel 30 pixels high.
    const QRect second(1280, 30, 1024, 738);
    QTest::newRow("fits where it is") << QRect(310, 234, 504, 413) << desktop << QPoint(310, 234);
    QTest::newRow("touches the right and bottom edges")
        << QRect(776, 611, 504, 413) << desktop << QPoint(776, 611);
    QTest::newRow("below the edge at 150%") << QRect(310, 234, 504, 413) << scaled << QPoint(310, 120);
    QTest::newRow("right of the edge") << QRect(1000, 100, 504, 413) << desktop << QPoint(776, 100);
    QTest::newRow("above and left of the screen") << QRect(-40, -10, 504, 413) << desktop << QPoint(0, 0);
    QTest::newRow("higher than the screen") << QRect(100, 50, 504, 600) << scaled << QPoint(100, 0);
    QTest::newRow("wider than the screen") << QRect(100, 50, 900, 413) << scaled << QPoint(0, 50);
    QTest::newRow("on a second screen, under its panel")
        << QRect(1400, 10, 504, 413) << second << QPoint(1400, 30);
    QTest::newRow("past a second screen's corner")
        << QRect(2200, 600, 504, 413) << second << QPoint(1800, 355);
  }
  void aWindowIsMovedOnlyAsFarAsItMustBe() {
    QFETCH(QRect, window);
    QFETCH(QRect, screen);
    QFETCH(QPoint, placed);
    QCOMPARE(PlaceOnScreen(window, screen), placed);
  }

  // At 150% the 1280x800 screen is 853x533 of the window's pixels: the
  // window, frame and all, opens on it, and so do its fields and the button.
  void atOneAndAHalfTimesTheWindowOpensOnASmallScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    QCOMPARE(screen->geometry(), QRect(0, 0, 853, 533));
    TForm1 form;
    form.Show();
    QVERIFY(QTest::qWaitForWindowExposed(form.Widget()));
    const QRect shown = screen->availableGeometry();
    const QRect frame = form.Widget()->frameGeometry();
    QVERIFY2(shown.contains(frame), qPrintable(QString("frame at %1,%2 %3x%4")
                                                   .arg(frame.x())
                                                   .arg(frame.y())
                                                   .arg(frame.width())
                                                   .arg(frame.height())));
    // As far right as stored, moved up only as far as it must.
    QCOMPARE(frame.topLeft(), QPoint(310, shown.bottom() + 1 - frame.height()));
    for (const TControl* control :
         {static_cast<const TControl*>(form.Brukernavn), static_cast<const TControl*>(form.Passord),
          static_cast<const TControl*>(form.Postserver), static_cast<const TControl*>(form.BitBtn1)}) {
      const QWidget* widget = control->Widget();
      QVERIFY(shown.contains(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())));
    }
  }
};

// A 1280x800 screen at 150% scale, on the offscreen platform.
int main(int argc, char** argv) {
  char config[] = "/tmp/tallyfen-screen-XXXXXX";
  const int fd = mkstemp(config);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(config) << R"({"windowFrameMargins": true, "screens": [{"name": "small", "x": 0, "y": 0,
    "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  setenv("QT_QPA_PLATFORM", (std::string("offscreen:configfile=") + config).c_str(), 1);
  setenv("QT_SCALE_FACTOR", "1.5", 1);
  ChooseTextSearchMode();
  InstallStackHooks();
  int status;
  {
    TApplication application(argc, argv);
    WindowPlaceTest test;
    status = QTest::qExec(&test, argc, argv);
  }
  std::remove(config);
  return status;
}

#include "window_place_test.moc"
