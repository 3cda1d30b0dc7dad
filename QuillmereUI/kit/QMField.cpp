/*
 * Builds a form field as a vertical stack of caption, single-line input and optional hint, and
 * reports what the user types. An edit travels from the line edit through one lambda to the
 * caller's callback and then to the edited signal. The secure variant runs the same construction
 * and then changes only how the input echoes.
 */
#include "QuillmereUI/kit/QMField.hpp"

#include "QuillmereUI/kit/QMDesign.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace qm::ui {

QMField::QMField(const QString& label, const QString& placeholder, std::function<void(const QString&)> onEdit,
                 const std::optional<QString>& helpText, QWidget* parent)
    : QWidget(parent), input_(new QLineEdit(this)), label_(new QLabel(label, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(static_cast<int>(QMDesign::Spacing::xs));

    // Plain text keeps markup characters in a caller's label visible as typed instead of letting
    // QLabel detect rich text.
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(QMDesign::Typography::caption());
    label_->setForegroundRole(QPalette::PlaceholderText);
    label_->setBuddy(input_);
    layout->addWidget(label_);

    input_->setPlaceholderText(placeholder);
    input_->setFrame(false);
    input_->setTextMargins(10, 10, 10, 10);
    input_->setStyleSheet(QStringLiteral("QLineEdit { background: palette(base); border-radius: 8px; "
                                         "border: 1px solid rgba(128,128,128,64); }"));
    layout->addWidget(input_);
    // textEdited fires for user input but not for setText, so a caller may write a value back from
    // its callback without starting a loop. An empty callback is skipped and the signal still goes
    // out.
    connect(input_, &QLineEdit::textEdited, this, [this, onEdit = std::move(onEdit)](const QString& t) {
        if (onEdit) onEdit(t);
        emit edited(t);
    });

    if (helpText) {
        help_ = new QLabel(*helpText, this);
        help_->setTextFormat(Qt::PlainText);
        help_->setWordWrap(true);
        help_->setFont(QMDesign::Typography::caption2());
        help_->setForegroundRole(QPalette::PlaceholderText);
        help_->setContentsMargins(2, 0, 2, 0);
        layout->addWidget(help_);
    }
}

void QMField::setText(const QString& text) { input_->setText(text); }

QMSecureField::QMSecureField(const QString& label, const QString& placeholder,
                             std::function<void(const QString&)> onEdit, const std::optional<QString>& helpText,
                             QWidget* parent)
    : QMField(label, placeholder, std::move(onEdit), helpText, parent) {
    // The base constructor has already created the input by now. Masking affects the display
    // alone: text() and the callback still deliver the real characters.
    input_->setEchoMode(QLineEdit::Password);
}

}  // namespace qm::ui
