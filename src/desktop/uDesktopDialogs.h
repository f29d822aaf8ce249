#pragma once
// Message boxes and the folder picker of the desktop windows go through one seam, so that tests
// can answer them without a person and see exactly what a user would have been shown.
#include <QString>
#include <functional>

class QWidget;

namespace vaultrix {

// The caption of the program's own message boxes.
inline constexpr const char* kAppCaption = "Korvane Bulut Yedekleme";

enum class TMessageKind { Information, Warning, Error, Question };
enum class TMessageAnswer { Ok, Yes, No };

struct TMessageRequest {
    TMessageKind Kind = TMessageKind::Information;
    QString Caption;
    QString Text; // line breaks already made from "\r\n"
};

// Shows a message box with the kind's icon; a question has Yes/No and answers Yes or No, every other
// kind a single OK. A lone "\r\n" in the text becomes a line break.
TMessageAnswer ShowMessage(QWidget* parent, TMessageKind kind, const QString& text,
                           const QString& caption = QString::fromUtf8(kAppCaption));
void ShowInformation(QWidget* parent, const QString& text);
void ShowWarning(QWidget* parent, const QString& text);
void ShowError(QWidget* parent, const QString& text);
bool AskYesNo(QWidget* parent, const QString& text);

// An existing folder chosen by the user, or empty when the picker was cancelled.
// The picker starts in `startFolder` when it is given.
QString PickExistingFolder(QWidget* parent, const QString& title, const QString& startFolder = QString());

// An existing file chosen by the user, or empty when the picker was cancelled.
QString PickExistingFile(QWidget* parent, const QString& title, const QString& startFolder);

// A file to save under, or empty when cancelled. The dialog proposes `proposedName`, adds
// `defaultSuffix` (without its dot) to a name typed without one, asks before an existing file is
// replaced and accepts only existing folders.
QString PickSaveFile(QWidget* parent, const QString& title, const QString& proposedName,
                     const QString& defaultSuffix);

// Test seam: while set, no box or picker is shown; the handler answers instead.
using TMessageHandler = std::function<TMessageAnswer(const TMessageRequest&)>;
using TFolderPickHandler = std::function<QString(const QString& title)>;
void SetMessageHandler(TMessageHandler handler);
void SetFolderPickHandler(TFolderPickHandler handler);
// Answers the file picker (the title given) while set.
void SetFilePickHandler(TFolderPickHandler handler);
// Answers the save picker (title, proposed name) while set.
using TSavePickHandler = std::function<QString(const QString& title, const QString& proposedName)>;
void SetSavePickHandler(TSavePickHandler handler);

// Qt text from the core's UTF-8 text and back.
inline QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
inline std::string S(const QString& text) {
    return text.toStdString();
}

} // namespace vaultrix
