#pragma once
// Small pieces every dialog of Dispatra uses: UTF-8 texts, the digit-only port field, a
// message hook that tests replace (a message box would block them).
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QString>
#include <functional>
#include <string>

namespace kastrel::client {

inline QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
inline std::string S(const QString& s) {
    return s.toStdString();
}

// The port fields take the digits 0 to 9 and backspace; every other key is discarded.
inline void MakeDigitField(QLineEdit* edit) {
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
}

// The server address row of the add dialogs: address, ":", port.
inline QHBoxLayout* ServerRow(QLineEdit* ip, QLineEdit* port) {
    auto* row = new QHBoxLayout;
    row->addWidget(ip, 3);
    row->addWidget(new QLabel(":"));
    row->addWidget(port, 1);
    return row;
}

// The buttons at the foot of a dialog, right-aligned; the first is the default.
inline QHBoxLayout* ButtonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QPushButton* b : buttons) row->addWidget(b);
    (*buttons.begin())->setDefault(true);
    return row;
}

// How a dialog shows a refusal; the default is a warning box over the dialog.
using TMessageHook = std::function<void(QWidget* parent, const QString& text)>;
inline TMessageHook DefaultMessageHook() {
    return [](QWidget* parent, const QString& text) {
        QMessageBox::warning(parent, parent ? parent->windowTitle() : QString(), text);
    };
}

} // namespace kastrel::client
