#pragma once
// A list column whose cells carry a percentage ("45", "Uploading 45%") is drawn as a progress
// bar with the cell's own text on it; any other text is drawn as usual.
#include <QStyledItemDelegate>

namespace kastrel {

class TProgressCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

} // namespace kastrel
