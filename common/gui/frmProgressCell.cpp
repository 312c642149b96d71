/*
 * Draws a cell as a progress bar when ProgressOfText finds a percentage in its display text, and
 * leaves other cells to the base delegate.
 */
#include "common/gui/frmProgressCell.h"

#include <QApplication>
#include <QStyleOptionProgressBar>

#include "common/uProgressText.h"

namespace kastrel {

void TProgressCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    const QString text = index.data(Qt::DisplayRole).toString();
    int percent = 0;
    if (!ProgressOfText(text.toStdString(), percent)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    // One pixel is left free on each side, so bars in neighbouring rows do not touch.
    bar.rect = option.rect.adjusted(1, 1, -1, -1);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = percent;
    bar.text = text;
    bar.textVisible = true;
    // Styles read the bar's direction from this flag.
    bar.state = option.state | QStyle::State_Horizontal;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}

} // namespace kastrel
