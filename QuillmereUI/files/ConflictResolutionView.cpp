/*
 * Lays out two file rows and three buttons for a sync conflict and reports the choice through the
 * callbacks it was given. The rows fill in two passes: the constructor shows names taken from the
 * paths, then each show event starts refresh, which reads both files on a worker and passes the
 * facts to showFacts. A ticket drops the result of a read that a newer one has overtaken. Index 0
 * is the original path and 1 the conflict copy, an order shared by the rows, the facts arrays and
 * rowTexts.
 */
#include "QuillmereUI/files/ConflictResolutionView.hpp"

#include "QuillmereUI/kit/Formatters.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace qm::ui {

// Returns whatever can be learnt and reports no error: a missing file gives its name alone, and a
// folder or an empty file gives a name and an age but no size. The file system calls may block on
// a slow mount, so refresh runs this on a worker.
FileFacts readFileFacts(const QString& localPath) {
    const QFileInfo info(localPath);
    FileFacts facts;
    facts.name = info.fileName();
    if (!info.exists()) return facts;
    if (info.isFile() && info.size() > 0) facts.size = fileByteCount(info.size());
    const QDateTime changed = info.lastModified();
    if (changed.isValid()) {
        // Both clocks count from the Unix epoch, so Qt's milliseconds can be wrapped directly as a
        // time point.
        const auto then = std::chrono::system_clock::time_point(std::chrono::milliseconds(changed.toMSecsSinceEpoch()));
        facts.age = abbreviatedRelativeDate(then, std::chrono::system_clock::now());
    }
    return facts;
}

namespace {
// Plain text matters for file names: by default a QLabel guesses the format, and a name containing
// tags could be rendered as markup. The colour goes into WindowText, the palette role a label
// draws its text with.
QLabel* textLabel(QWidget* parent, const QFont& font, const QColor& colour) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, colour);
    l->setPalette(pal);
    return l;
}
}  // namespace

ConflictResolutionView::ConflictResolutionView(QString originalPath, QString conflictPath,
                                               std::function<void()> onKeepBoth, std::function<void()> onKeepRemote,
                                               std::function<void()> onKeepLocal, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("conflictResolutionView"));
    setMinimumWidth(400);
    setMaximumWidth(480);
    rows_[0].path = std::move(originalPath);
    rows_[1].path = std::move(conflictPath);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* warning = new QLabel(this);
    warning->setAccessibleName(tr("Warning"));
    // Taken from the font's line height, so the warning sign grows and shrinks with the title
    // style.
    const int warningSize = QFontMetrics(QMDesign::Typography::title2()).height();
    warning->setPixmap(
        symbolIcon("exclamationmark.triangle.fill", QColor(255, 149, 0)).pixmap(warningSize, warningSize));
    header->addWidget(warning, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = textLabel(this, QMDesign::Typography::headline(), QMDesign::textPrimary());
    title->setText(tr("Sync Conflict Detected"));
    auto* subtitle = textLabel(this, QMDesign::Typography::subhead(), QMDesign::textSecondary());
    subtitle->setText(tr("Two versions of this file exist. Choose which to keep."));
    subtitle->setWordWrap(true);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    layout->addLayout(header);
    layout->addWidget(makeDivider(this));

    auto* files = new QVBoxLayout;
    files->setSpacing(12);
    files->addWidget(makeRow(rows_[0], tr("Remote (server)"), "icloud.fill", QColor(0, 122, 255)), 0, Qt::AlignHCenter);
    files->addWidget(makeRow(rows_[1], tr("Local copy"), "macwindow", QMDesign::green()), 0, Qt::AlignHCenter);
    layout->addLayout(files);
    layout->addWidget(makeDivider(this));

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(10);
    // The reference capture is sound because the helper is used only inside this constructor. Each
    // callback is moved into its button's connection and lives as long as that connection.
    auto addButton = [&](const QString& text, const std::string& symbol, const QString& help,
                         std::function<void()> action) {
        auto* b = new QPushButton(symbolIcon(symbol, QMDesign::accent()), text, this);
        b->setToolTip(help);
        // Push buttons inside a QDialog are auto-default unless told otherwise, which would let
        // Enter press one of them.
        b->setAutoDefault(false);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(b, &QPushButton::clicked, this, [action = std::move(action)] {
            // Calling an empty std::function throws, so a choice without a callback does nothing
            // when clicked.
            if (action) action();
        });
        buttons->addWidget(b);
        return b;
    };
    keepBoth_ = addButton(tr("Keep Both"), "doc.on.doc", tr("Keeps both files in the folder"), std::move(onKeepBoth));
    keepRemote_ =
        addButton(tr("Keep Remote"), "icloud.and.arrow.down",
                  tr("Discards the local conflict copy and keeps the server version"), std::move(onKeepRemote));
    keepLocal_ = addButton(tr("Keep Local"), "arrow.up.to.line",
                           tr("Overwrites the server version with your local copy"), std::move(onKeepLocal));
    // No choice is the default: Enter in a window that hosts the dialog must not overwrite anything.
    layout->addLayout(buttons);
    // The names come from the paths alone; sizes and ages follow once the files were read.
    FileFacts names[2];
    for (int i = 0; i < 2; ++i) names[i].name = QFileInfo(rows_[i].path).fileName();
    // Both makeRow calls have to come first, because showFacts writes through the label pointers
    // they set.
    showFacts({names[0], names[1]});
}

// Builds a card and stores its four labels in the given row, where showFacts and rowTexts find
// them later. The row's path is left as it is, and the size and age labels stay empty until facts
// arrive.
QWidget* ConflictResolutionView::makeRow(Row& row, const QString& label, const std::string& symbol,
                                         const QColor& tint) {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("fileInfoRow"));
    // The selector limits the style to the card itself; a bare rule would also apply to the labels
    // inside it.
    card->setStyleSheet(QStringLiteral("#fileInfoRow { background: palette(base); border-radius: 6px; }"));
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(12);
    auto* icon = new QLabel(card);
    icon->setPixmap(symbolIcon(symbol, tint).pixmap(22, 22));
    icon->setFixedWidth(24);
    h->addWidget(icon, 0, Qt::AlignVCenter);
    auto* v = new QVBoxLayout;
    v->setSpacing(2);
    row.label = textLabel(card, QMDesign::Typography::caption(), QMDesign::textSecondary());
    row.label->setText(label);
    row.name = textLabel(card, QMDesign::Typography::body(), QMDesign::textPrimary());
    row.name->setWordWrap(true);
    row.name->setMaximumWidth(300);
    auto* facts = new QHBoxLayout;
    facts->setSpacing(8);
    row.size = textLabel(card, QMDesign::Typography::caption2(), QMDesign::textTertiary());
    row.age = textLabel(card, QMDesign::Typography::caption2(), QMDesign::textTertiary());
    facts->addWidget(row.size);
    facts->addWidget(row.age);
    facts->addStretch(1);
    v->addWidget(row.label);
    v->addWidget(row.name);
    v->addLayout(facts);
    h->addLayout(v);
    return card;
}

void ConflictResolutionView::showEvent(QShowEvent* event) {
    // This only starts the read, so the dialog appears at once with the texts it already has.
    refresh();
    QWidget::showEvent(event);
}

void ConflictResolutionView::refresh() {
    // The files may lie in a mounted folder: they are read on a worker, and of two reads the later
    // one's facts are shown.
    const auto ticket = factsLoad_.begin();
    // The worker gets copies of the paths and so never reads the rows, which belong to the GUI
    // thread.
    const QString paths[2] = {rows_[0].path, rows_[1].path};
    runInBackground(
        this,
        [a = paths[0], b = paths[1]] {
            return std::array<FileFacts, 2>{readFileFacts(a), readFileFacts(b)};
        },
        [this, ticket](std::array<FileFacts, 2> facts) {
            // If the dialog is shown twice in quick succession and the first read finishes last,
            // its ticket is no longer current and its facts are dropped.
            if (ticket.isCurrent()) showFacts(facts);
        });
}

void ConflictResolutionView::showFacts(const std::array<FileFacts, 2>& all) {
    for (std::size_t i = 0; i < 2; ++i) {
        auto& row = rows_[i];
        const FileFacts& facts = all[i];
        // Two lines at most, the middle elided past that.
        const QFontMetrics fm(row.name->font());
        const int room = row.name->maximumWidth() * 2 - fm.averageCharWidth() * 4;
        row.name->setText(fm.horizontalAdvance(facts.name) > room ? fm.elidedText(facts.name, Qt::ElideMiddle, room)
                                                                   : facts.name);
        // As wide as the name up to the row's limit, and as tall as its wrapped lines.
        const int width = std::min(300, fm.horizontalAdvance(row.name->text()) + 2);
        // A text 180 wide gives a label of 182 on one line; one of 420 is held to 300 and wraps.
        row.name->setFixedWidth(width);
        // The height depends on both the text and the width, so it is computed after them.
        row.name->setFixedHeight(row.name->heightForWidth(width));
        row.size->setText(facts.size.value_or(QString()));
        // A hidden label takes no room in the layout, so without a size the age moves to the left
        // edge. The text is cleared as well, so no value from an earlier read remains.
        row.size->setVisible(facts.size.has_value());
        row.age->setText(facts.age.value_or(QString()));
        row.age->setVisible(facts.age.has_value());
    }
}

// The index is not checked and must be 0 or 1. The name is returned as displayed, elided if it was
// too long.
QStringList ConflictResolutionView::rowTexts(int index) const {
    const auto& row = rows_[index];
    // isVisibleTo asks whether the label would show if the dialog did, so the answer is right even
    // before the dialog is on screen; isVisible would be false then.
    return {row.label->text(), row.name->text(), row.size->isVisibleTo(this) ? row.size->text() : QString(),
            row.age->isVisibleTo(this) ? row.age->text() : QString()};
}

}  // namespace qm::ui
