/*
 * Shared look helpers for the desktop windows: palette colouring, a rounded card frame, sized
 * fonts, plain-text labels, a label that shrinks and elides its text to fit, and a flat report
 * list. SetRows updates such a list in place and reuses its rows, so a list refilled on every
 * refresh keeps its items instead of rebuilding them.
 */
#include "desktop/uDesktopLook.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QTreeWidget>
#include <algorithm>
#include <memory>

namespace vaultrix {

void SetBackground(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    // Without auto-fill the Window colour in the palette is never painted behind the widget.
    widget->setAutoFillBackground(true);
}

void SetTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

TCardFrame::TCardFrame(QWidget* parent, const QColor& fill, const QColor& border) : QFrame(parent) {
    SetColours(fill, border);
}

void TCardFrame::SetColours(const QColor& fill, const QColor& border) {
    // Skipping unchanged colours avoids a repaint when a caller sets the same state again on each
    // refresh.
    if (fill == FFill && border == FBorder)
        return;
    FFill = fill;
    FBorder = border;
    // For tests and tools that ask what the card shows.
    setProperty("background", FFill);
    update();
}

// An invalid border colour draws only the fill, with no outline.
void TCardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(FBorder.isValid() ? QPen(FBorder, 1) : QPen(Qt::NoPen));
    painter.setBrush(FFill);
    // Moving the rectangle in by half a pixel puts the 1-pixel border on pixel centres, inside the
    // widget, so it is not clipped at the edges. The corner radius is 6.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

QFont SizedFont(const QFont& base, int pixelSize, bool semibold) {
    QFont font = base;
    // A size of zero or less keeps the base font's size.
    if (pixelSize > 0)
        font.setPixelSize(pixelSize);
    if (semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

QLabel* MakeLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Plan names, paths and messages come from files others may write: never read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

TElidedLabel::TElidedLabel(const QString& name, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(parent), FMode(mode) {
    setObjectName(name);
    setTextFormat(Qt::PlainText);
    // An ignored horizontal policy stops the full text from widening the layout; the label takes
    // the width it is given and elides to fit it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TElidedLabel::SetFullText(const QString& text) {
    // An empty text is never skipped, so setting it again still runs Elide and clears the shown
    // text and tooltip.
    if (text == FFullText && !text.isEmpty())
        return;
    FFullText = text;
    setAccessibleName(text);
    Elide();
}

void TElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Elide();
}

void TElidedLabel::SetShrinkToFit(int pixelSize, int minPixelSize) {
    FPixelSize = pixelSize;
    FMinPixelSize = minPixelSize;
    Elide();
}

void TElidedLabel::Elide() {
    const int width = std::max(0, contentsRect().width());
    if (FPixelSize > 0) {
        QFont fitted = font();
        int size = FPixelSize;
        fitted.setPixelSize(size);
        // Steps down one pixel at a time. For example, with 20 and 14 it tries 20, 19 and so on
        // until the text fits, and stops at 14 even if the text is still too wide. The elision
        // below then cuts what remains.
        while (size > FMinPixelSize && QFontMetrics(fitted).horizontalAdvance(FFullText) > width)
            fitted.setPixelSize(--size);
        if (fitted != font())
            setFont(fitted);
    }
    const QString shown = fontMetrics().elidedText(FFullText, FMode, width);
    if (text() != shown)
        setText(shown);
    // The tooltip holds the full text only while part of it is hidden.
    setToolTip(shown == FFullText ? QString() : FFullText);
}

QTreeWidget* MakeReportList(const QString& name, const QString& accessibleName,
                            const std::vector<std::pair<QString, int>>& columns, QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(name);
    list->setAccessibleName(accessibleName);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setAllColumnsShowFocus(true);
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList captions;
    for (const auto& [caption, width] : columns)
        captions << caption;
    list->setHeaderLabels(captions);
    for (size_t i = 0; i < columns.size(); ++i)
        list->header()->resizeSection(static_cast<int>(i), columns[i].second);
    // The last column stretches to fill the space left after the fixed widths given for the other
    // columns.
    list->header()->setStretchLastSection(true);
    return list;
}

void KeepSelectionVisible(QTreeWidget* list) {
    QPalette palette = list->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    list->setPalette(palette);
}

void SetRows(QTreeWidget* list, const std::vector<QStringList>& rows) {
    while (list->topLevelItemCount() > static_cast<int>(rows.size()))
        std::unique_ptr<QTreeWidgetItem>(list->takeTopLevelItem(list->topLevelItemCount() - 1));
    for (size_t i = 0; i < rows.size(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(static_cast<int>(i));
        if (!item)
            item = new QTreeWidgetItem(list);
        for (int column = 0; column < rows[i].size(); ++column)
            if (item->text(column) != rows[i][column])
                item->setText(column, rows[i][column]);
        // Column 0 stores the row's index in rows, so a selected item can be mapped back to its
        // source entry.
        item->setData(0, Qt::UserRole, static_cast<int>(i));
    }
}

} // namespace vaultrix
