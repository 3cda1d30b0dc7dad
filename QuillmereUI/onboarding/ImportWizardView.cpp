/*
 * Shows the model's candidates as tickable rows, with a result line, two buttons and a layer that
 * covers everything while work is running. Showing the view starts a scan; the buttons and rows
 * only call the model, and the view changes when the model's signals come back. refresh() derives
 * the state of the existing widgets from the model, while rebuildRows() replaces the row widgets
 * after a scan and then calls refresh(). Row i stands for candidate i, which is what ties a click
 * to the right tick.
 */
#include "QuillmereUI/onboarding/ImportWizardView.hpp"

#include "QuillmereUI/onboarding/ImportWizardModel.hpp"
#include "QuillmereUI/onboarding/OnboardingKit.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"

#include <QHBoxLayout>
#include <QShowEvent>
#include <QStyleOptionButton>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// Dims what lies under it; holds the busy card.
class BusyLayer : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 64));
    }
};

// The style's own check box, ticked as its row.
class CheckMark : public QWidget {
public:
    // The box takes its fixed size from the current style's indicator metrics, so the style draws
    // it at its natural size.
    explicit CheckMark(QAbstractButton* row) : QWidget(row), row_(row) {
        QStyleOptionButton opt;
        opt.initFrom(this);
        const int w = style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, this);
        const int h = style()->pixelMetric(QStyle::PM_IndicatorHeight, &opt, this);
        setFixedSize(w, h);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QStyleOptionButton opt;
        opt.initFrom(this);
        opt.rect = rect();
        // The state is read from the row at paint time and no copy is kept here, so a change shows
        // once the box is repainted.
        opt.state |= row_->isChecked() ? QStyle::State_On : QStyle::State_Off;
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &opt, &p, this);
    }

private:
    QAbstractButton* row_;
};

}  // namespace

// The row is a checkable button with labels laid out inside it, so mouse and keyboard presses both
// arrive as clicked(). The accessible name is set by hand because the button has no text of its
// own.
ImportCandidateRow::ImportCandidateRow(const QMImportCandidate& candidate, QWidget* parent)
    : QAbstractButton(parent), box_(new CheckMark(this)) {
    setObjectName(QStringLiteral("candidateRow"));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QString::fromStdString(candidate.displayName));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(12);
    layout->addWidget(box_);

    // Names and hosts come from other applications' files: shown as typed, never as markup.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QFont medium = QMDesign::Typography::body();
    medium.setWeight(QFont::Medium);
    auto* name = plainLabel(QString::fromStdString(candidate.displayName), medium, this);
    name->setObjectName(QStringLiteral("name"));
    texts->addWidget(name);
    auto* details = new QHBoxLayout;
    details->setSpacing(4);
    QFont protocolFont = QMDesign::Typography::caption();
    protocolFont.setWeight(QFont::DemiBold);
    details->addWidget(
        plainLabel(QString::fromStdString(candidate.protocolType).toUpper(), protocolFont, this, QMDesign::accent()));
    auto* host = plainLabel(QString::fromStdString(candidate.host), QMDesign::Typography::caption(), this,
                            QMDesign::textSecondary());
    host->setObjectName(QStringLiteral("host"));
    details->addWidget(host);
    // The port is optional: 445 is shown as ":445", and without one no label is made.
    if (candidate.port) {
        auto* port = plainLabel(QStringLiteral(":%1").arg(*candidate.port), QMDesign::Typography::caption(), this,
                                QMDesign::textSecondary());
        port->setObjectName(QStringLiteral("port"));
        details->addWidget(port);
    }
    details->addStretch();
    texts->addLayout(details);
    layout->addLayout(texts, 1);
    // Presses on the labels and the box must fall through to the row, or only the gaps between
    // them would react. This has to stay after the last child is created, since it reaches only
    // those that exist by now.
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// A click has already flipped the button's checked state before the model hears of it; this call
// then sets it to what the model says. setChecked() doesn't emit clicked(), so a refresh can't
// loop back into toggle().
void ImportCandidateRow::setTicked(bool ticked) {
    setChecked(ticked);
    // setChecked() does nothing when the state already matches, so the box is asked to repaint
    // separately.
    box_->update();
}

void ImportCandidateRow::paintEvent(QPaintEvent*) {
    // The highlight is the only thing the row paints itself; without hover or focus its children
    // stand on the plain background.
    if (!underMouse() && !hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QMDesign::accentFill());
    p.drawRoundedRect(rect(), 6, 6);
}

// Builds every widget once, then connects the model and fills the rows. A model created here is a
// child of the view and goes with it; a given one stays the caller's.
ImportWizardView::ImportWizardView(QWidget* parent, ImportWizardModel* model)
    : QWidget(parent), model_(model ? model : new ImportWizardModel(this)) {
    setObjectName(QStringLiteral("ImportWizardView"));
    setMinimumSize(480, 360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    layout->addWidget(plainLabel(tr("Import from other apps"), QMDesign::Typography::headline(), this));
    auto* note = plainLabel(tr("Passwords are not imported for security — you'll re-enter them on first connect."),
                            QMDesign::Typography::caption(), this, QMDesign::textSecondary());
    note->setWordWrap(true);
    layout->addWidget(note);

    // refresh() picks the pages by number, so the list has to be added first (0) and the empty
    // notice second (1).
    listOrEmpty_ = new QStackedWidget(this);
    auto* scroll = new QScrollArea(listOrEmpty_);
    scroll->setObjectName(QStringLiteral("candidateList"));
    scroll->setMinimumHeight(160);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::StyledPanel);
    rowsHolder_ = new QWidget(scroll);
    rows_ = new QVBoxLayout(rowsHolder_);
    rows_->setContentsMargins(4, 4, 4, 4);
    rows_->setSpacing(0);
    // The stretch stays last, because rows are inserted before it; it takes up the spare height
    // and keeps a short list at the top.
    rows_->addStretch();
    scroll->setWidget(rowsHolder_);
    listOrEmpty_->addWidget(scroll);

    auto* empty = new QWidget(listOrEmpty_);
    empty->setObjectName(QStringLiteral("noAppsDetected"));
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch();
    QFont emptyTitle = QMDesign::Typography::title3();
    emptyTitle.setBold(true);
    emptyLayout->addLayout(pageHeading(tr("No apps detected"), emptyTitle,
                                       tr("Mountain Duck, Transmit, ExpanDrive, and CloudMounter were not found."),
                                       QMDesign::Typography::body(), empty,
                                       symbolImage("tray", QMDesign::textSecondary(), 40, empty)));
    emptyLayout->addStretch();
    listOrEmpty_->addWidget(empty);
    layout->addWidget(listOrEmpty_, 1);

    result_ = new QWidget(this);
    result_->setObjectName(QStringLiteral("importResult"));
    auto* resultLayout = new QHBoxLayout(result_);
    resultLayout->setContentsMargins(0, 0, 0, 0);
    resultLayout->setSpacing(6);
    resultSymbol_ = new QLabel(result_);
    resultLayout->addWidget(resultSymbol_);
    resultText_ = plainLabel(QString(), QMDesign::Typography::caption(), result_);
    resultText_->setObjectName(QStringLiteral("resultText"));
    resultLayout->addWidget(resultText_, 1);
    layout->addWidget(result_);

    auto* buttons = new QHBoxLayout;
    selectAll_ = new QPushButton(tr("Select All"), this);
    selectAll_->setObjectName(QStringLiteral("selectAll"));
    selectAll_->setFlat(true);
    buttons->addWidget(selectAll_);
    buttons->addStretch();
    import_ = new QPushButton(tr("Import Selected"), this);
    import_->setObjectName(QStringLiteral("importSelected"));
    import_->setDefault(true);
    buttons->addWidget(import_);
    layout->addLayout(buttons);

    // The layer is in no layout, as it has to lie over the other widgets; resizeEvent() gives it
    // its size.
    busy_ = new BusyLayer(this);
    busy_->setObjectName(QStringLiteral("busyLayer"));
    auto* busyLayout = new QVBoxLayout(busy_);
    auto* card = roundedCard(QMDesign::backgroundPrimary(), QMDesign::Radius::md, busy_);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(24, 24, 24, 24);
    cardLayout->setSpacing(12);
    auto* progress = new QProgressBar(card);
    // An equal minimum and maximum of 0 makes the bar show activity without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(120, 8);
    cardLayout->addWidget(progress, 0, Qt::AlignHCenter);
    busyText_ = plainLabel(QString(), QMDesign::Typography::caption(), card, QMDesign::textSecondary());
    busyText_->setObjectName(QStringLiteral("busyText"));
    cardLayout->addWidget(busyText_, 0, Qt::AlignHCenter);
    busyLayout->addWidget(card, 0, Qt::AlignCenter);

    connect(selectAll_, &QPushButton::clicked, model_, &ImportWizardModel::selectAll);
    connect(import_, &QPushButton::clicked, model_, &ImportWizardModel::importSelected);
    // After a scan, changed() arrives before scanFinished(), so refresh() runs once with the new
    // candidates and the old rows. It therefore loops over the rows it has: going from 3 to 5
    // candidates, it updates 3 rows, and then rebuildRows() makes all 5.
    connect(model_, &ImportWizardModel::scanFinished, this, &ImportWizardView::rebuildRows);
    connect(model_, &ImportWizardModel::changed, this, &ImportWizardView::refresh);
    // A given model may already hold candidates, ticks or a result, so the first state is drawn
    // without waiting for a signal.
    rebuildRows();
}

void ImportWizardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Every appearance looks again.
    if (!event->spontaneous()) model_->scan();
}

void ImportWizardView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    busy_->setGeometry(rect());
}

void ImportWizardView::rebuildRows() {
    // Rows are deleted at once, which also takes them out of the layout and drops their
    // connections. That requires this method not to be called from a row's own click; toggle()
    // emits only changed(), which leads to refresh().
    for (auto* row : rowWidgets_) delete row;
    rowWidgets_.clear();
    const auto& candidates = model_->candidates();
    for (int i = 0; i < static_cast<int>(candidates.size()); ++i) {
        auto* row = new ImportCandidateRow(candidates[i], rowsHolder_);
        // The index is captured by value and stays right because the rows are rebuilt after each
        // scan.
        connect(row, &QAbstractButton::clicked, model_, [this, i] { model_->toggle(i); });
        rows_->insertWidget(i, row);
        rowWidgets_.push_back(row);
    }
    refresh();
}

void ImportWizardView::refresh() {
    const auto& m = *model_;
    const bool hasCandidates = !m.candidates().empty();
    // During a scan the list page is shown even when it is empty, so "No apps detected" appears
    // only once no scan is running and nothing was found.
    listOrEmpty_->setCurrentIndex(hasCandidates || m.isScanning() ? 0 : 1);
    for (int i = 0; i < static_cast<int>(rowWidgets_.size()); ++i) rowWidgets_[i]->setTicked(m.selected().count(i) > 0);

    // Hidden until a first import has ended; after that the last result stays visible through
    // later scans.
    result_->setVisible(m.importDone());
    const QColor colour = m.importPartialFailure() ? QMDesign::red() : QMDesign::green();
    setSymbol(resultSymbol_, m.importPartialFailure() ? "xmark.circle.fill" : "checkmark.circle.fill", colour, 14);
    resultText_->setText(m.importResult());
    setTextColour(resultText_, colour);

    selectAll_->setVisible(hasCandidates);
    import_->setEnabled(m.canImport());

    const bool busy = m.isScanning() || m.isImporting();
    // When a scan and an import overlap, the scanning text wins, and the layer stays until both
    // are over.
    busyText_->setText(m.isScanning() ? tr("Scanning for apps…") : tr("Importing…"));
    busy_->setVisible(busy);
    if (busy) busy_->raise();
}

MountWizardView* mountWizardWithImport(OnboardingCoordinator& coordinator, QWidget* parent) {
    auto* wizard = new MountWizardView(coordinator, 0, parent);
    // The content is given as a function, so each call builds a new view with its own model, which
    // scans when that view is shown.
    wizard->setImportContent([] { return new ImportWizardView; });
    return wizard;
}

}  // namespace qm::ui
