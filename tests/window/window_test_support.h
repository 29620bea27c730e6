#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/stack.h"
#include "platform/text/text_helpers.h"
#include "platform/vcl/application.h"
#include "window/form1.h"

// The memo's lines as the window shows them, in UTF-8: once it has processed
// its waiting events, as it does before it paints.
inline std::vector<std::string> ShownLines(const TForm1& form) {
  QCoreApplication::processEvents();
  const QString text = static_cast<QPlainTextEdit*>(form.Memo->Widget())->toPlainText();
  std::vector<std::string> lines;
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
  return lines;
}

inline QLineEdit* EditOf(const TLabeledEdit* edit) {
  return static_cast<QLineEdit*>(edit->Widget());
}

// Runs the Qt Test object `TestClass` inside a TApplication, on the offscreen
// platform with a desktop screen unless another platform is asked for.
#define TALLYFEN_WINDOW_TEST_MAIN(TestClass)              \
  int main(int argc, char** argv) {                       \
    setenv("QT_QPA_PLATFORM", TALLYFEN_TEST_PLATFORM, 0); \
    ChooseTextSearchMode();                               \
    InstallStackHooks();                                  \
    TApplication application(argc, argv);                 \
    TestClass test;                                       \
    return QTest::qExec(&test, argc, argv);               \
  }
