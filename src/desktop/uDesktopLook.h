#pragma once
// Building blocks the windows share: colours set through palettes, painted cards, plain-text
// labels and report lists that a refresh changes in place. No style sheets: a sheet restyles and
// lays out everything below it again on each change, which a window that changes its texts every
// few seconds pays for on its own thread.
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

class QTreeWidget;

namespace vaultrix {

// The house colours: dark header with a light line under the title, light panels, card frames.
inline const QColor kHeaderBack(0x1F, 0x2B, 0x3A);
inline const QColor kHeaderText(0xC5, 0xD0, 0xDC);
inline const QColor kPanelBack(0xEE, 0xF2, 0xF6);
inline const QColor kCardBorder(0xD3, 0xDA, 0xE3);
inline const QColor kCardValue(0x1F, 0x2B, 0x3A);
inline const QColor kHeading(0x3C, 0x4A, 0x5A);

void SetBackground(QWidget* widget, const QColor& colour);
void SetTextColour(QWidget* widget, const QColor& colour);

// A rounded card in its own colours; a new colour is a repaint, never a restyle.
class TCardFrame : public QFrame {
public:
    TCardFrame(QWidget* parent, const QColor& fill, const QColor& border);
    void SetColours(const QColor& fill, const QColor& border);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor FFill, FBorder;
};

// A one-line label that shortens a text too long for it with "..." and keeps the whole text as
// its tool tip and accessible name. Its width comes from the layout, never from the text: a long
// file name or message cannot push the window apart.
class TElidedLabel : public QLabel {
public:
    TElidedLabel(const QString& name, QWidget* parent, Qt::TextElideMode mode = Qt::ElideRight);
    void SetFullText(const QString& text);
    const QString& FullText() const { return FFullText; }
    // A text too wide at `pixelSize` is first drawn smaller, down to `minPixelSize`, and only
    // then shortened: a date on a card stays whole.
    void SetShrinkToFit(int pixelSize, int minPixelSize);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Elide();
    QString FFullText;
    Qt::TextElideMode FMode;
    int FPixelSize = 0;
    int FMinPixelSize = 0;
};

// `base` at `pixelSize` (0: as it is), semibold when asked.
QFont SizedFont(const QFont& base, int pixelSize, bool semibold);

// A label that shows its text as plain text, never as markup.
QLabel* MakeLabel(const QString& name, const QString& text, QWidget* parent);

// A read-only list of rows with the given column captions and widths; the last column stretches.
QTreeWidget* MakeReportList(const QString& name, const QString& accessibleName,
                            const std::vector<std::pair<QString, int>>& columns, QWidget* parent);

// The selection stays visible while another control has the focus.
void KeepSelectionVisible(QTreeWidget* list);

// Puts the rows into the list, changing only what differs, so that a refresh finding the same
// rows lays out and repaints nothing. Each row remembers its index (Qt::UserRole of column 0).
void SetRows(QTreeWidget* list, const std::vector<QStringList>& rows);

} // namespace vaultrix
