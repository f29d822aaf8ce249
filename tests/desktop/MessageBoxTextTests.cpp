// The program's message boxes show their text as it is: plan names, file names and messages come
// from files and servers others control, and must never be read as markup.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include "desktop/uDesktopDialogs.h"

namespace vaultrix {
namespace {

TEST(MessageBoxText, MarkupInAMessageIsShownAsPlainText) {
    Qt::TextFormat format = Qt::RichText;
    QString shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        format = box->textFormat();
        shown = box->text();
        box->accept();
    });
    poll.start(10);
    ShowMessage(nullptr, TMessageKind::Error,
                QStringLiteral("Gorev calistirilamadi: <a href=\"http://x.test\">tikla</a>\r\nikinci satir"));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shown.toStdString(),
              "Gorev calistirilamadi: <a href=\"http://x.test\">tikla</a>\nikinci satir");
}

} // namespace
} // namespace vaultrix
