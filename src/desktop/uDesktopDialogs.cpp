/*
 * Routes each message box and file or folder picker through a handler stored in a function-local
 * static; while a handler is set it answers in place of the real Qt dialog, and clearing it brings
 * the dialog back. ShowMessage is the single path that the Show and AskYesNo helpers share, and it
 * turns "\r\n" into "\n" before either the handler or the box sees the text.
 */
#include "desktop/uDesktopDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace vaultrix {

namespace {

TMessageHandler& MessageHandler() {
    static TMessageHandler handler;
    return handler;
}

TFolderPickHandler& FolderPickHandler() {
    static TFolderPickHandler handler;
    return handler;
}

// Any value outside the four kinds falls through to a box without an icon.
QMessageBox::Icon IconOf(TMessageKind kind) {
    switch (kind) {
    case TMessageKind::Information:
        return QMessageBox::Information;
    case TMessageKind::Warning:
        return QMessageBox::Warning;
    case TMessageKind::Error:
        return QMessageBox::Critical;
    case TMessageKind::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

} // namespace

TMessageAnswer ShowMessage(QWidget* parent, TMessageKind kind, const QString& text, const QString& caption) {
    // The text is rewritten here, before the handler check, so a test handler sees exactly what
    // the box would show.
    TMessageRequest request{kind, caption,
                            QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))};
    if (MessageHandler())
        return MessageHandler()(request);
    QMessageBox box(IconOf(kind), request.Caption, request.Text, QMessageBox::NoButton, parent);
    // Messages carry plan names, paths and server answers: text, never markup.
    box.setTextFormat(Qt::PlainText);
    // Yes is the default button, so Enter confirms. Any result other than Yes, including closing
    // the box, counts as No.
    if (kind == TMessageKind::Question) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        return box.exec() == QMessageBox::Yes ? TMessageAnswer::Yes : TMessageAnswer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return TMessageAnswer::Ok;
}

void ShowInformation(QWidget* parent, const QString& text) {
    ShowMessage(parent, TMessageKind::Information, text);
}
void ShowWarning(QWidget* parent, const QString& text) {
    ShowMessage(parent, TMessageKind::Warning, text);
}
void ShowError(QWidget* parent, const QString& text) {
    ShowMessage(parent, TMessageKind::Error, text);
}

bool AskYesNo(QWidget* parent, const QString& text) {
    return ShowMessage(parent, TMessageKind::Question, text) == TMessageAnswer::Yes;
}

// A set handler gets only the title; the start folder is not passed to it.
QString PickExistingFolder(QWidget* parent, const QString& title, const QString& startFolder) {
    if (FolderPickHandler())
        return FolderPickHandler()(title);
    return QFileDialog::getExistingDirectory(parent, title, startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

// Reuses the folder handler's signature, since a test only needs the title to answer either
// picker.
static TFolderPickHandler& FilePickHandler() {
    static TFolderPickHandler handler;
    return handler;
}

QString PickExistingFile(QWidget* parent, const QString& title, const QString& startFolder) {
    if (FilePickHandler())
        return FilePickHandler()(title);
    return QFileDialog::getOpenFileName(parent, title, startFolder, QString(), nullptr,
                                        QFileDialog::DontResolveSymlinks);
}

static TSavePickHandler& SavePickHandler() {
    static TSavePickHandler handler;
    return handler;
}

QString PickSaveFile(QWidget* parent, const QString& title, const QString& proposedName,
                     const QString& defaultSuffix) {
    // The handler gets the title and proposed name but not the suffix, so any suffix must already
    // be in its answer.
    if (SavePickHandler())
        return SavePickHandler()(title, proposedName);
    QFileDialog dialog(parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontResolveSymlinks);
    if (!defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(defaultSuffix);
    dialog.selectFile(proposedName);
    // A cancelled dialog and an accepted one with no selection both come back as an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

// Passing an empty function restores the real dialog; the same holds for each setter below.
void SetSavePickHandler(TSavePickHandler handler) {
    SavePickHandler() = std::move(handler);
}

void SetFilePickHandler(TFolderPickHandler handler) {
    FilePickHandler() = std::move(handler);
}

void SetMessageHandler(TMessageHandler handler) {
    MessageHandler() = std::move(handler);
}
void SetFolderPickHandler(TFolderPickHandler handler) {
    FolderPickHandler() = std::move(handler);
}

} // namespace vaultrix
