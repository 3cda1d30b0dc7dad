#pragma once
// Labelled input fields for forms: a caption above a single-line input and an optional hint below.
// The field owns no value of its own: every edit goes straight to `onEdit` (the caller's binding)
// and `setText` sets what it shows.

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace qm::ui {

class QMField : public QWidget {
    Q_OBJECT
public:
    QMField(const QString& label, const QString& placeholder, std::function<void(const QString&)> onEdit,
            const std::optional<QString>& helpText = std::nullopt, QWidget* parent = nullptr);

    QString text() const { return input_->text(); }
    void setText(const QString& text);
    QLineEdit* input() const { return input_; }
    QLabel* label() const { return label_; }
    QLabel* help() const { return help_; }  // null when there is no hint

signals:
    void edited(const QString& text);

protected:
    QLineEdit* input_;
    QLabel* label_;
    QLabel* help_ = nullptr;
};

// The same field with its characters masked.
class QMSecureField : public QMField {
    Q_OBJECT
public:
    QMSecureField(const QString& label, const QString& placeholder, std::function<void(const QString&)> onEdit,
                  const std::optional<QString>& helpText = std::nullopt, QWidget* parent = nullptr);
};

}  // namespace qm::ui
