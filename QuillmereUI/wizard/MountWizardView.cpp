/*
 * Builds the wizard's four pages once and then keeps them showing the model's state. Input goes
 * one way round: a widget's handler calls the model, the model emits changed, and refresh() writes
 * the state back into the widgets, so pages hold no rules of their own. Writes made by refresh()
 * must therefore not reach the model again, which is why it compares texts, blocks signals or
 * relies on signals that fire for user actions alone. The frame has to be built before the first
 * refresh, since refresh() uses the page widgets without checking them. Esc takes its own path and
 * may ask before it cancels.
 */
#include "QuillmereUI/wizard/MountWizardView.hpp"

#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/QMField.hpp"
#include "QuillmereUI/wizard/StepIndicator.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/wizard/TailscalePeerPickerView.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <map>

namespace qm::ui {

namespace {

using Field = MountWizardModel::Field;
using TestKind = MountWizardModel::TestState::Kind;

// Placeholder of the passphrase and secret key fields: eight bullets whatever was entered, so it
// says nothing about the length of a stored value.
const QString kBullets = QString(8, QChar(0x2022));

// Plain text is forced because these labels also show run-time messages (test outcome, URL
// problem, save error); with QLabel's automatic format a message that looks like markup would be
// rendered instead of shown as it is.
QLabel* label(const QString& text, const QFont& font, QWidget* parent, bool bold = false) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = font;
    f.setBold(bold);
    l->setFont(f);
    l->setAlignment(Qt::AlignHCenter);
    l->setWordWrap(true);
    return l;
}

QLabel* pageTitle(const QString& text, QWidget* parent) {
    auto* l = label(text, QMDesign::Typography::title(), parent, true);
    l->setContentsMargins(0, 16, 0, 0);
    return l;
}

// Changes one role in a copy of the widget's palette, so the other colours stay as they were.
// QLabel paints its text with WindowText, which makes this enough for labels.
void setColour(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

// Auto-default is switched off because a push button inside a QDialog otherwise becomes the Enter
// key's target as soon as it has the focus; here only a prominent button asks for that role. The
// width is the hint plus 16 but at least 110: a hint of 80 gives 110, a hint of 120 gives 136.
QPushButton* button(const QString& text, const QString& name, bool prominent, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    b->setDefault(prominent);
    b->setMinimumHeight(32);
    b->setMinimumWidth(std::max(110, b->sizeHint().width() + 16));
    return b;
}

// A row of exclusive push buttons standing for one choice; `chosen` marks one of `values`.
struct Segments {
    // The row that goes into a layout; it is also the parent of the group and the buttons, so
    // deleting it removes the whole control.
    QWidget* widget;
    QButtonGroup* group;
    // Shows the choice without reporting it. An exclusive group refuses to uncheck its checked
    // button, so the old one is released when the loop checks the new one, in whichever order they
    // come. Bold type follows the index directly.
    void select(int index) const {
        for (auto* b : group->buttons()) {
            QSignalBlocker block(b);
            const bool on = group->id(b) == index;
            b->setChecked(on);
            QFont f = b->font();
            f.setBold(on);
            b->setFont(f);
        }
    }
};

// Button i gets id i and the object name "name.i", so the position in titles is the value handed
// to onPick and expected by Segments::select(). Reordering titles means changing the caller's
// index mapping in both directions.
Segments segments(const QString& name, const QStringList& titles, QWidget* parent, std::function<void(int)> onPick) {
    auto* w = new QWidget(parent);
    w->setObjectName(name);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    auto* group = new QButtonGroup(w);
    group->setExclusive(true);
    for (int i = 0; i < titles.size(); ++i) {
        auto* b = new QPushButton(titles[i], w);
        b->setObjectName(name + u'.' + QString::number(i));
        b->setCheckable(true);
        b->setAutoDefault(false);
        group->addButton(b, i);
        h->addWidget(b, 1);
    }
    // idClicked comes from a user's click, not from setChecked(), so select() called by refresh()
    // does not come back through onPick. With the row as context the connection ends when the row
    // is deleted.
    QObject::connect(group, &QButtonGroup::idClicked, w, std::move(onPick));
    return {w, group};
}

// A labelled control in the caption style of the kit's fields.
QWidget* captioned(const QString& caption, QWidget* control, QWidget* parent) {
    // Takes the control over from whatever parent it was created with, so callers may build it on
    // the page first. From then on the returned box owns it.
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    auto* l = new QLabel(caption, box);
    l->setFont(QMDesign::Typography::caption());
    l->setForegroundRole(QPalette::PlaceholderText);
    l->setBuddy(control);
    v->addWidget(l);
    control->setParent(box);
    v->addWidget(control);
    return box;
}

// A keystroke travels to the model and returns here through refresh(). Leaving an equal text alone
// keeps that round trip from rewriting the field while the user is typing in it.
void showText(QMField* field, const QString& text) {
    if (field->text() != text) field->setText(text);
}

// One card of the protocol grid: symbol, title and description on a rounded plate, filled in the
// accent colour when selected.
class GridProtocolCard : public QAbstractButton {
public:
    // The object name carries the protocol key, and refresh() finds the selected card by comparing
    // it with "card." plus the state's key. Changing the prefix here means changing it there.
    GridProtocolCard(const MountWizardModel::ProtocolOption& option, QWidget* parent)
        : QAbstractButton(parent), option_(option) {
        setObjectName(QStringLiteral("card.") + option.protocolKey);
        setAccessibleName(option.title);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(124);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // refresh() calls this for every card on every state change, so an unchanged flag returns
    // early and costs no repaint.
    void setSelected(bool on) {
        if (on == selected_) return;
        selected_ = on;
        update();
    }
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override { return {160, 124}; }

protected:
    // Paints the whole card itself, from the plate up to the texts. The base class is abstract and
    // draws nothing, so the selected and focused looks exist only because they are drawn here.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by one pixel because a stroke is centred on its path: half of the 2-pixel
        // selection outline falls outside the plate and would be clipped at the widget's edge.
        const QRectF plate = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath path;
        path.addRoundedRect(plate, QMDesign::cornerRadius, QMDesign::cornerRadius);
        const QColor accent = QMDesign::accent();
        p.fillPath(path, selected_ ? accent : withOpacity(palette().color(QPalette::Base), 0.7));
        if (selected_) p.strokePath(path, QPen(accent, 2));
        if (hasFocus()) p.strokePath(path, QPen(withOpacity(accent, 0.6), 1, Qt::DashLine));

        const QColor white(Qt::white);
        // For a card of 160 by 124 this is 136 by 104, starting at (12, 12). The icon then covers
        // x 63 to 94 and y 12 to 43, and the title starts at y 52, which is 12 + 32 + 8.
        const QRect inner = rect().adjusted(12, 12, -12, -8);
        const int icon = 32;
        // On the accent plate the symbol keeps a plate of its own, a shade darker.
        symbolIcon(option_.icon, selected_ ? accent.darker(140) : accent)
            .paint(&p, QRect(inner.center().x() - icon / 2, inner.top(), icon, icon));
        // 12 and 10 points against the platform's 13-point body text.
        const double body = QMDesign::Typography::body().pointSizeF();
        QFont title = QMDesign::Typography::body();
        title.setPointSizeF(body * 12 / 13);
        title.setWeight(QFont::DemiBold);
        p.setFont(title);
        p.setPen(selected_ ? white : palette().color(QPalette::WindowText));
        const QRect titleRect(inner.left(), inner.top() + icon + 8, inner.width(), inner.height());
        // Receives the rectangle the wrapped title really took. The description is placed from its
        // bottom edge, so a title of two lines pushes it down instead of running into it. With a
        // title ending at y 67 in a card 124 high, the description starts at y 73 and has 42
        // pixels left.
        QRect used;
        p.drawText(titleRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, option_.title, &used);
        QFont desc = title;
        desc.setWeight(QFont::Normal);
        desc.setPointSizeF(body * 10 / 13);
        p.setFont(desc);
        p.setPen(selected_ ? withOpacity(white, 0.8) : QMDesign::textSecondary());
        p.drawText(QRect(inner.left(), used.bottom() + 6, inner.width(), inner.bottom() - used.bottom() - 6),
                   Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, option_.description);
    }

private:
    MountWizardModel::ProtocolOption option_;
    bool selected_ = false;
};

}  // namespace

// The widgets that follow the model's state.
struct MountWizardView::Pages {
    // In the order of the option table. Like the other plain pointers here they are owned by their
    // Qt parents; this struct only remembers them.
    std::vector<GridProtocolCard*> cards;
    // Step 2.
    QScrollArea* detailsScroll = nullptr;
    QMField* name = nullptr;
    QStackedWidget* groups = nullptr;
    QWidget* smb = nullptr;
    QWidget* webdav = nullptr;
    QWidget* sftp = nullptr;
    QWidget* s3 = nullptr;
    // Fields per protocol: several groups show the same state (host, port, username, password).
    std::vector<std::pair<QMField*, std::function<QString(const MountWizardModel::State&)>>> fields;
    // Per protocol key, the field that takes the focus when the details page opens; "smb" serves
    // as the entry for keys without a group of their own.
    std::map<QString, QMField*> primary;
    Segments sftpAuth{};
    QWidget* keyRow = nullptr;
    QMField* sftpPassword = nullptr;
    QComboBox* preset = nullptr;
    QLabel* webdavURLProblem = nullptr;
    QWidget* tailscaleSection = nullptr;
    QCheckBox* useTailscale = nullptr;
    QWidget* protocolSection = nullptr;
    Segments tailscaleProtocol{};
    // An empty layout that keeps the picker's place in the Tailscale section while the picker is
    // created and deleted by refresh().
    QVBoxLayout* pickerSlot = nullptr;
    // A guarded pointer: it turns null when the picker is deleted, and refresh() takes that as the
    // sign to build a new one.
    QPointer<TailscalePeerPickerView> picker;
    // The port the current picker was built with. A different answer from the model means that
    // picker is out of date.
    int pickerPort = 0;
    QPushButton* next = nullptr;
    // Step 3.
    QLabel* testSymbol = nullptr;
    QProgressBar* spinner = nullptr;
    QLabel* testFirst = nullptr;
    QLabel* testSecond = nullptr;
    QPushButton* test = nullptr;
    QWidget* failureButtons = nullptr;
    QPushButton* continueButton = nullptr;
    QFrame* testPanel = nullptr;
    // The test state the last refresh displayed. Comparing with it limits the focus moves to real
    // changes, so an unrelated refresh leaves the keyboard where it is.
    TestKind shownTest = TestKind::idle;
    // Step 4.
    Segments policy{};
    QCheckBox* autoMount = nullptr;
    QPushButton* saveOnly = nullptr;
    QPushButton* mountNow = nullptr;
    QLabel* saveError = nullptr;
    QPointer<QDialog> importSheet;
};

// The model is a child of the view and exists before the pages, because the builders connect their
// widgets to it. The signals are connected only after buildFrame(), when everything refresh()
// touches is in place.
MountWizardView::MountWizardView(OnboardingCoordinator& coordinator, int initialStep, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), model_(new MountWizardModel(coordinator, initialStep, this)),
      p_(new Pages) {
    setObjectName(QStringLiteral("mountWizard"));
    buildFrame();
    connect(model_, &MountWizardModel::changed, this, &MountWizardView::refresh);
    connect(model_, &MountWizardModel::importRequested, this, &MountWizardView::openImportSheet);
    // The model's starting state is shown by hand, as no signal has announced it here. The page
    // stack starts at index 0, so this call sees a page change only when the wizard opens at a
    // later step; at step 0 its focus code does not run and the first card is focused below.
    refresh();
    // The keyboard starts on the protocol grid, not on the toolbar's "Cancel".
    if (model_->state().wizardStep == 0) p_->cards.front()->setFocus(Qt::OtherFocusReason);
}

// Frees the record of pointers only. The widgets and the model are children of the view and are
// deleted afterwards by the base class.
MountWizardView::~MountWizardView() { delete p_; }

// Null until the import sheet is first opened and again once that sheet has been destroyed.
QWidget* MountWizardView::importSheet() const { return p_->importSheet; }

void MountWizardView::buildFrame() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 0);
    outer->setSpacing(0);

    // The toolbar: "Cancel" (also Esc) and "Back".
    auto* bar = new QHBoxLayout;
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, model_, &MountWizardModel::cancel);
    // A shortcut's default context is the whole window, so Esc works whichever child has the
    // focus. It is wired to escapePressed() and not to the button, because the button cancels at
    // once while Esc may have to ask first.
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(esc, &QShortcut::activated, this, &MountWizardView::escapePressed);
    back_ = new QPushButton(symbolIcon("chevron.left", QMDesign::accent()), tr("Back"), this);
    back_->setObjectName(QStringLiteral("back"));
    back_->setFlat(true);
    back_->setAutoDefault(false);
    connect(back_, &QPushButton::clicked, model_, &MountWizardModel::back);
    bar->addWidget(cancel);
    bar->addWidget(back_);
    bar->addStretch();
    outer->addLayout(bar);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(40, 0, 40, 32);
    body->setSpacing(0);
    // The indicator counts from one and the model from zero: step 0 is shown as 1. refresh()
    // applies the same shift.
    indicator_ = new StepIndicator({tr("Protocol"), tr("Details"), tr("Test"), tr("Options")},
                                   model_->state().wizardStep + 1, this);
    auto* indicatorBox = new QVBoxLayout;
    indicatorBox->setContentsMargins(40, 24, 40, 8);
    indicatorBox->addWidget(indicator_);
    body->addLayout(indicatorBox);

    // The order of these four calls is the meaning of wizardStep: refresh() uses the step as the
    // stack index, and its focus rules name steps 0 to 3 directly.
    pages_ = new QStackedWidget(this);
    pages_->addWidget(buildGrid());
    pages_->addWidget(buildDetails());
    pages_->addWidget(buildTest());
    pages_->addWidget(buildOptions());
    body->addWidget(pages_, 1);
    outer->addLayout(body, 1);
    // 560 by 580 for the content, plus the body's side margins of 40 each and its bottom margin of
    // 32, which makes 640 by 612.
    setMinimumSize(560 + 80, 580 + 32);
}

QWidget* MountWizardView::buildGrid() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("protocolPage"));
    auto* v = new QVBoxLayout(page);
    v->setSpacing(24);
    v->addWidget(pageTitle(tr("Choose a protocol"), page));
    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(16);
    const auto& options = MountWizardModel::protocolOptions();
    // Three cards to a row, filled from the left: index 4 lands in row 1, column 1.
    for (std::size_t i = 0; i < options.size(); ++i) {
        auto* card = new GridProtocolCard(options[i], page);
        // Copied for the handler, which runs long after the loop is over.
        const QString key = options[i].protocolKey;
        connect(card, &QAbstractButton::clicked, model_, [this, key] { model_->chooseCard(key); });
        grid->addWidget(card, static_cast<int>(i / 3), static_cast<int>(i % 3));
        p_->cards.push_back(card);
    }
    v->addLayout(grid);
    v->addStretch();
    return page;
}

// The details page, built one step at a time: a field group per protocol, the Tailscale section and
// the "Next" row. Fields register how they read the model's state, so several groups can show the same
// value (host, port, username, password).
struct MountWizardView::DetailsSteps {
    using S = MountWizardModel::State;

    // The steps object is a local of buildDetails() and is gone when the page is finished.
    // Handlers that run later must copy m or the view's address out of it, as those below do, and
    // must not capture this.
    MountWizardView& view;
    Pages& p;
    MountWizardModel* m;
    QWidget* page;

    // For inputs the model stores without further rules. Name, host, URL and bucket have model
    // methods of their own, since the mount name follows them or stops following; sending them
    // through setField() is not possible, as Field has no value for them.
    std::function<void(const QString&)> plain(Field f) const {
        return [m = m, f](const QString& t) { m->setField(f, t); };
    }
    // Registers the field with the function that reads its value, and refresh() writes that value
    // into it from then on. The object name is the caption, so "Host" or "Port" occurs in more
    // than one group; look such a field up below its group's widget and not from the page.
    QMField* field(QMField* f, std::function<QString(const S&)> read) const {
        f->setObjectName(f->label()->text());
        p.fields.emplace_back(f, std::move(read));
        return f;
    }
    // Creates one protocol's container and stores it through slot, where refresh() finds it. It
    // adds to p.groups, so that stack has to exist before any group is built.
    QVBoxLayout* group(QWidget*& slot, const QString& name) const {
        slot = new QWidget;
        slot->setObjectName(name);
        auto* g = new QVBoxLayout(slot);
        g->setContentsMargins(0, 0, 0, 0);
        g->setSpacing(16);
        p.groups->addWidget(slot);
        return g;
    }
    // Makes a new widget on every call, but they all show the same value. Typing "nas.local" in
    // the SMB group changes the state's host, and the next refresh puts it into the SFTP group's
    // field as well, so switching protocol keeps the address.
    QMField* hostField() const {
        return field(
            new QMField(
                tr("Host"), tr("e.g. 192.168.1.10 or nas.local"), [m = m](const QString& t) { m->typeHost(t); },
                tr("Hostname, IP address, or Tailscale peer name")),
            [](const S& s) { return s.host; });
    }
    // The placeholder is a hint for an emptied field only. The number in use is the state's text,
    // which starts as 445 and which a card tap sets for its protocol.
    QMField* portField(const QString& placeholder) const {
        return field(new QMField(tr("Port"), placeholder, plain(Field::port)), [](const S& s) { return s.port; });
    }
    QMField* userField(const QString& placeholder) const {
        return field(new QMField(tr("Username"), placeholder, plain(Field::username)),
                     [](const S& s) { return s.username; });
    }
    // The SMB, WebDAV and SFTP groups share one credential, so a password typed in one of them is
    // already there in the others.
    QMField* passwordField() const {
        return field(new QMSecureField(tr("Passphrase"), kBullets, plain(Field::credential)),
                     [](const S& s) { return s.credential; });
    }

    QMField* nameField() const {
        return field(new QMField(tr("Mount Name"), tr("e.g. Home NAS, Work Server"),
                                 [m = m](const QString& t) { m->typeDisplayName(t); }),
                     [](const S& s) { return s.displayName; });
    }

    void smbFields() const {
        auto* smb = group(p.smb, QStringLiteral("smbFields"));
        // The host is stored as the group's primary field in the same expression that places it.
        // The other groups do this too; without the entry, opening the page would set no focus for
        // that protocol.
        smb->addWidget(p.primary[QStringLiteral("smb")] = hostField());
        smb->addWidget(portField(QStringLiteral("445")));
        smb->addWidget(field(new QMField(tr("Share path"), QStringLiteral("/"), plain(Field::sharePath)),
                             [](const S& s) { return s.sharePath; }));
        smb->addWidget(userField(tr("e.g. admin (leave blank for guest)")));
        smb->addWidget(passwordField());
    }

    void webdavFields() const {
        auto* webdav = group(p.webdav, QStringLiteral("webdavFields"));
        webdav->addWidget(p.primary[QStringLiteral("webdav")] =
                              field(new QMField(tr("URL"), QStringLiteral("https://cloud.example.com/dav"),
                                                [m = m](const QString& t) { m->typeWebdavURL(t); }),
                                    [](const S& s) { return s.webdavURL; }));
        // Sits right below the URL it refers to. refresh() fills and shows it while the model
        // reports a problem and hides it otherwise.
        p.webdavURLProblem = label(QString(), QMDesign::Typography::caption(), page);
        p.webdavURLProblem->setObjectName(QStringLiteral("webdavURLProblem"));
        setColour(p.webdavURLProblem, QMDesign::red());
        p.webdavURLProblem->hide();
        webdav->addWidget(p.webdavURLProblem);
        webdav->addWidget(userField(tr("e.g. admin")));
        webdav->addWidget(passwordField());
    }

    // Both ways to authenticate are built side by side, and refresh() shows either the password or
    // the key row. Hiding rather than removing keeps what was typed in the other one.
    void sftpFields() const {
        auto* sftp = group(p.sftp, QStringLiteral("sftpFields"));
        sftp->addWidget(p.primary[QStringLiteral("sftp")] = hostField());
        sftp->addWidget(portField(QStringLiteral("22")));
        sftp->addWidget(userField(tr("e.g. pi")));
        // Segment 0 is the password and 1 the key. refresh() selects with the same numbering, so
        // the two places have to change together.
        p.sftpAuth = segments(QStringLiteral("sftpAuth"), {tr("Password"), tr("SSH Key")}, page, [m = m](int i) {
            m->setSftpAuth(i == 0 ? MountWizardModel::SFTPAuth::authPwd : MountWizardModel::SFTPAuth::authKey);
        });
        sftp->addWidget(captioned(tr("Authentication"), p.sftpAuth.widget, page));
        p.sftpPassword = passwordField();
        sftp->addWidget(p.sftpPassword);
        p.keyRow = sshKeyRow();
        sftp->addWidget(p.keyRow);
    }

    // The key path with its "Browse…" button, which opens a file panel.
    QWidget* sshKeyRow() const {
        auto* row = new QWidget(page);
        auto* keyRow = new QHBoxLayout(row);
        keyRow->setContentsMargins(0, 0, 0, 0);
        keyRow->setSpacing(8);
        keyRow->addWidget(
            field(new QMField(tr("SSH Key path"), QStringLiteral("~/.ssh/id_rsa"), plain(Field::sshKeyPath)),
                  [](const S& s) { return s.sshKeyPath; }),
            1);
        auto* browse = new QPushButton(tr("Browse…"), row);
        browse->setObjectName(QStringLiteral("browse"));
        browse->setAutoDefault(false);
        auto* browseBox = new QVBoxLayout;
        // The top margin lowers the button past the field's caption, so that it stands beside the
        // input itself.
        browseBox->setContentsMargins(0, 18, 0, 0);
        browseBox->addWidget(browse);
        keyRow->addLayout(browseBox);
        QObject::connect(browse, &QPushButton::clicked, &view, [v = &view] {
            // Opened without blocking and held by nobody, so it deletes itself on closing. A
            // chosen path goes to the model and reaches the field through refresh(); a cancelled
            // panel emits no fileSelected and leaves the old path.
            auto* panel = new QFileDialog(v, tr("Choose an SSH key"));
            panel->setObjectName(QStringLiteral("keyPanel"));
            panel->setFileMode(QFileDialog::ExistingFile);
            panel->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(panel, &QFileDialog::fileSelected, v->model_, [v](const QString& path) {
                if (!path.isEmpty()) v->model_->setField(Field::sshKeyPath, path);
            });
            panel->open();
        });
        return row;
    }

    // The preset's id travels as item data, so the handler and refresh() do not depend on the
    // translated labels or on the order of the list.
    void s3Fields() const {
        auto* s3 = group(p.s3, QStringLiteral("s3Fields"));
        p.preset = new QComboBox(page);
        p.preset->setObjectName(QStringLiteral("preset"));
        for (const auto& preset : MountWizardModel::s3Presets()) p.preset->addItem(preset.label, preset.id);
        // activated is emitted for a choice by the user and not for setCurrentIndex(). That
        // matters because refresh() sets the index each time, and applying the preset again from
        // there could replace an endpoint the user has typed.
        QObject::connect(p.preset, &QComboBox::activated, m,
                         [m = m, combo = p.preset](int i) { m->chooseS3Preset(combo->itemData(i).toString()); });
        s3->addWidget(captioned(tr("Provider preset"), p.preset, page));
        // The placeholder is taken from the first preset, so the preset table must not be empty.
        s3->addWidget(field(
            new QMField(tr("Endpoint URL"), MountWizardModel::s3Presets().front().endpoint, plain(Field::s3Endpoint)),
            [](const S& s) { return s.s3Endpoint; }));
        s3->addWidget(p.primary[QStringLiteral("s3")] =
                          field(new QMField(tr("Bucket"), QStringLiteral("my-bucket"),
                                            [m = m](const QString& t) { m->typeS3Bucket(t); }),
                                [](const S& s) { return s.s3Bucket; }));
        s3->addWidget(field(new QMField(tr("Access Key ID"), tr("Your access key ID"), plain(Field::s3AccessKey)),
                            [](const S& s) { return s.s3AccessKey; }));
        s3->addWidget(field(new QMSecureField(tr("Secret Key"), kBullets, plain(Field::s3SecretVal)),
                            [](const S& s) { return s.s3SecretVal; }));
        s3->addWidget(field(new QMField(tr("Region (optional)"), QStringLiteral("us-east-1"), plain(Field::s3Region)),
                            [](const S& s) { return s.s3Region; }));
    }

    // "Use Tailscale" with its peer list; on the Tailscale Peer card the protocol choice instead.
    QWidget* tailscaleSection() const {
        // Builds both forms of the section, the check box and the protocol choice; refresh() shows
        // one of them, depending on whether the Tailscale card was chosen. The peer list is left
        // out here, since it is wanted only while the details page is open.
        p.tailscaleSection = new QWidget(page);
        auto* ts = new QVBoxLayout(p.tailscaleSection);
        ts->setContentsMargins(0, 4, 0, 4);
        ts->setSpacing(8);
        p.useTailscale = new QCheckBox(tr("Use Tailscale"), p.tailscaleSection);
        p.useTailscale->setObjectName(QStringLiteral("useTailscale"));
        // toggled also fires when the program sets the box, so refresh() has to block its signals
        // around setChecked().
        QObject::connect(p.useTailscale, &QCheckBox::toggled, m, [m = m](bool on) { m->setUseTailscale(on); });
        ts->addWidget(p.useTailscale);
        p.protocolSection = new QWidget(page);
        auto* ps = new QVBoxLayout(p.protocolSection);
        ps->setContentsMargins(0, 0, 0, 0);
        p.tailscaleProtocol =
            segments(QStringLiteral("tailscaleProtocol"), {tr("SMB"), tr("WebDAV"), tr("SFTP")}, page, [m = m](int i) {
                // Indexed by the segment's position, so the order must match the titles above and
                // the reverse mapping in refresh(): 0 SMB, 1 WebDAV, 2 SFTP.
                static const QString keys[] = {QStringLiteral("smb"), QStringLiteral("webdav"), QStringLiteral("sftp")};
                m->setTailscaleProtocol(keys[i]);
            });
        ps->addWidget(captioned(tr("Connection protocol"), p.tailscaleProtocol.widget, page));
        ts->addWidget(p.protocolSection);
        p.pickerSlot = new QVBoxLayout;
        ts->addLayout(p.pickerSlot);
        return p.tailscaleSection;
    }

    QLayout* nextRow() const {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 8, 0, 0);
        row->addStretch();
        p.next = button(tr("Next"), QStringLiteral("next"), true, page);
        // The button only asks the model. The page turns when the model's changed signal brings
        // refresh() to the new step.
        QObject::connect(p.next, &QPushButton::clicked, m, &MountWizardModel::next);
        row->addWidget(p.next);
        return row;
    }
};

// The mount name stands outside the stack because every protocol uses it. The stack is created
// before the group steps, which add themselves to it, and the scroll area takes ownership of the
// finished page.
QWidget* MountWizardView::buildDetails() {
    auto& p = *p_;
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("detailsPage"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    p.detailsScroll = scroll;
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setSpacing(24);
    v->setContentsMargins(0, 0, 8, 8);
    v->addWidget(pageTitle(tr("Connection details"), page));

    const DetailsSteps steps{*this, p, model_, page};
    p.name = steps.nameField();
    v->addWidget(p.name);
    p.groups = new QStackedWidget(page);
    steps.smbFields();
    steps.webdavFields();
    steps.sftpFields();
    steps.s3Fields();
    // With Maximum a group does not grow past its size hint, so its fields stay packed at the top
    // instead of spreading over spare height.
    for (auto* g : {p.smb, p.webdav, p.sftp, p.s3}) g->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    v->addWidget(p.groups);
    v->addWidget(steps.tailscaleSection());
    v->addLayout(steps.nextRow());
    v->addStretch();
    scroll->setWidget(page);
    return scroll;
}

// Builds the widgets for every test state at once; refresh() decides which are visible. Idle shows
// "Test", failure the pair "Edit Details" and "Try Again", success "Continue", and a running test
// no button at all.
QWidget* MountWizardView::buildTest() {
    auto& p = *p_;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("testPage"));
    auto* v = new QVBoxLayout(page);
    v->setSpacing(24);
    v->addWidget(pageTitle(tr("Test connection"), page));

    auto* panel = new QFrame(page);
    panel->setObjectName(QStringLiteral("testPanel"));
    // Holds the focus while the test runs (the pressed "Test" is hidden), so a screen reader reads
    // the progress and the outcome.
    panel->setFocusPolicy(Qt::ClickFocus);
    p.testPanel = panel;
    panel->setMinimumHeight(160);
    // The id selector keeps the background and the rounded corners off the labels inside the
    // panel. The colour is written with its alpha part, as the plain form would drop the 70
    // percent opacity.
    panel->setStyleSheet(QStringLiteral("#testPanel { background: %1; border-radius: %2px; }")
                             .arg(withOpacity(palette().color(QPalette::Base), 0.7).name(QColor::HexArgb))
                             .arg(QMDesign::cornerRadius));
    qmCardShadow(panel);
    auto* pv = new QVBoxLayout(panel);
    pv->setContentsMargins(24, 24, 24, 24);
    pv->setSpacing(16);
    pv->addStretch();
    p.testSymbol = new QLabel(panel);
    p.testSymbol->setAlignment(Qt::AlignCenter);
    pv->addWidget(p.testSymbol);
    p.spinner = new QProgressBar(panel);
    // An empty range turns the bar into a busy indicator; a connection test has no measurable
    // progress.
    p.spinner->setRange(0, 0);
    p.spinner->setTextVisible(false);
    p.spinner->setMaximumWidth(120);
    pv->addWidget(p.spinner, 0, Qt::AlignHCenter);
    p.testFirst = label(QString(), QMDesign::Typography::callout(), panel);
    p.testFirst->setObjectName(QStringLiteral("testHeading"));
    pv->addWidget(p.testFirst);
    p.testSecond = label(QString(), QMDesign::Typography::callout(), panel);
    p.testSecond->setObjectName(QStringLiteral("testMessage"));
    p.testSecond->setContentsMargins(16, 0, 16, 0);
    setColour(p.testSecond, QMDesign::textSecondary());
    pv->addWidget(p.testSecond);
    pv->addStretch();
    v->addWidget(panel);

    auto* m = model_;
    p.test = button(tr("Test"), QStringLiteral("test"), true, page);
    connect(p.test, &QPushButton::clicked, m, &MountWizardModel::startTest);
    v->addWidget(p.test, 0, Qt::AlignHCenter);
    p.failureButtons = new QWidget(page);
    auto* fb = new QHBoxLayout(p.failureButtons);
    fb->setSpacing(16);
    fb->addStretch();
    auto* edit = button(tr("Edit Details"), QStringLiteral("editDetails"), true, p.failureButtons);
    connect(edit, &QPushButton::clicked, m, &MountWizardModel::editDetails);
    // Runs the same test as the first button. It is not the prominent one: after a failure the
    // suggested way is to correct the details.
    auto* retry = button(tr("Try Again"), QStringLiteral("tryAgain"), false, p.failureButtons);
    connect(retry, &QPushButton::clicked, m, &MountWizardModel::startTest);
    fb->addWidget(edit);
    fb->addWidget(retry);
    fb->addStretch();
    v->addWidget(p.failureButtons);
    p.continueButton = button(tr("Continue"), QStringLiteral("continue"), true, page);
    connect(p.continueButton, &QPushButton::clicked, m, &MountWizardModel::continueToOptions);
    v->addWidget(p.continueButton, 0, Qt::AlignHCenter);
    v->addStretch();
    return page;
}

QWidget* MountWizardView::buildOptions() {
    auto& p = *p_;
    auto* m = model_;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("optionsPage"));
    auto* v = new QVBoxLayout(page);
    v->setSpacing(24);
    v->addWidget(pageTitle(tr("Mount options"), page));

    // Static, so the click handler can index it after this function has returned. Its order has to
    // agree with the segment titles and with the index refresh() selects.
    static const ContentPolicy policies[] = {ContentPolicy::onlineOnly, ContentPolicy::downloaded,
                                             ContentPolicy::pinned};
    auto* content = new QGroupBox(tr("Content"), page);
    auto* cv = new QVBoxLayout(content);
    p.policy =
        segments(QStringLiteral("contentPolicy"), {tr("Online only"), tr("Download on open"), tr("Always available")},
                 content, [m](int i) { m->setContentPolicy(policies[i]); });
    cv->addWidget(captioned(tr("Default content policy"), p.policy.widget, content));
    v->addWidget(content);
    auto* startup = new QGroupBox(tr("Startup"), page);
    auto* sv = new QVBoxLayout(startup);
    p.autoMount = new QCheckBox(tr("Auto-mount on login"), startup);
    p.autoMount->setObjectName(QStringLiteral("autoMount"));
    connect(p.autoMount, &QCheckBox::toggled, m, [m](bool on) { m->setAutoMountOnLogin(on); });
    sv->addWidget(p.autoMount);
    v->addWidget(startup);
    v->addStretch();

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 16, 0, 0);
    row->setSpacing(16);
    row->addStretch();
    // Both buttons store the mount through the same call, and the flag alone says whether it is to
    // be mounted too.
    p.saveOnly = button(tr("Save without mounting"), QStringLiteral("saveOnly"), false, page);
    connect(p.saveOnly, &QPushButton::clicked, m, [m] { m->save(false); });
    p.mountNow = button(tr("Mount Now"), QStringLiteral("mountNow"), true, page);
    connect(p.mountNow, &QPushButton::clicked, m, [m] { m->save(true); });
    row->addWidget(p.saveOnly);
    row->addWidget(p.mountNow);
    row->addStretch();
    v->addLayout(row);
    p.saveError = label(QString(), QMDesign::Typography::caption(), page);
    p.saveError->setObjectName(QStringLiteral("saveError"));
    setColour(p.saveError, QMDesign::red());
    v->addWidget(p.saveError);
    return page;
}

// Brings every page up to date with the state, not just the visible one, so it may run at any time
// and as often as needed. Nothing it sets may call a model setter: that would emit changed and
// enter this function again in the middle of its work.
void MountWizardView::refresh() {
    auto& p = *p_;
    const auto& s = model_->state();
    const QString protocol = model_->effectiveProtocol();
    const bool tailscaleCard = s.selectedProtocol == QLatin1String("tailscale");

    // The stack has exactly four pages, so a step outside 0 to 3 is shown as the nearest one.
    const int step = std::clamp(s.wizardStep, 0, 3);
    // Has to be read before the index is set. The focus rules further down depend on it, so the
    // keyboard moves on arrival at a page and not on every later change.
    const bool pageChanged = pages_->currentIndex() != step;
    pages_->setCurrentIndex(step);
    indicator_->setCurrent(s.wizardStep + 1);
    back_->setVisible(s.wizardStep >= 1);

    for (auto* card : p.cards) card->setSelected(card->objectName() == QStringLiteral("card.") + s.selectedProtocol);

    // Step 2.
    for (auto& [field, read] : p.fields) showText(field, read(s));
    const auto urlProblem = model_->webdavURLProblem();
    p.webdavURLProblem->setText(urlProblem.value_or(QString()));
    p.webdavURLProblem->setVisible(urlProblem.has_value());
    // Anything other than WebDAV, SFTP or S3 is shown with the SMB fields. The focus rule below
    // uses the same fallback.
    QWidget* group = protocol == QLatin1String("webdav") ? p.webdav
                     : protocol == QLatin1String("sftp") ? p.sftp
                     : protocol == QLatin1String("s3")   ? p.s3
                                                         : p.smb;
    p.groups->setCurrentWidget(group);
    for (auto* g : {p.smb, p.webdav, p.sftp, p.s3}) g->setVisible(g == group);
    // A stack asks for the height of its tallest page, so the long S3 group would leave a gap
    // below the shorter ones; the height is fixed to the group shown. The WebDAV problem line is
    // shown or hidden before this, because it counts in that group's height.
    p.groups->setFixedHeight(group->sizeHint().height());
    const bool key = s.sftpAuth == MountWizardModel::SFTPAuth::authKey;
    p.sftpAuth.select(key ? 1 : 0);
    p.keyRow->setVisible(key);
    p.sftpPassword->setVisible(!key);
    // Finds the entry by its id. When none matches, the box keeps the entry it had.
    for (int i = 0; i < p.preset->count(); ++i) {
        if (p.preset->itemData(i).toString() == s.s3PresetID) p.preset->setCurrentIndex(i);
    }
    // S3 has no peer to pick, so the section disappears for it. On the Tailscale card it stays and
    // offers the protocol choice in place of the check box.
    p.tailscaleSection->setVisible(tailscaleCard || protocol != QLatin1String("s3"));
    p.useTailscale->setVisible(!tailscaleCard);
    {
        // Without the blocker setChecked() would emit toggled and call setUseTailscale() from
        // inside this function. The auto-mount box below needs the same protection.
        QSignalBlocker block(p.useTailscale);
        p.useTailscale->setChecked(s.useTailscale);
    }
    p.protocolSection->setVisible(tailscaleCard);
    p.tailscaleProtocol.select(s.tailscaleProtocol == QLatin1String("webdav") ? 1
                               : s.tailscaleProtocol == QLatin1String("sftp") ? 2
                                                                              : 0);
    // The picker lives only while the details page is showing. With "Use Tailscale" left on and
    // the S3 card chosen there is none, as the setting does not apply there.
    const bool wantPicker = step == 1 && (tailscaleCard || (s.useTailscale && protocol != QLatin1String("s3")));
    // The port is given to the picker at construction, so a new port, for instance after switching
    // from SMB to SFTP, needs a new picker. Deleting clears the guarded pointer, which lets the
    // next condition build the replacement in the same pass; with no picker present the delete
    // does nothing.
    if (!wantPicker || p.pickerPort != model_->pickerPort()) delete p.picker;
    if (wantPicker && !p.picker) {
        p.pickerPort = model_->pickerPort();
        auto* m = model_;
        // The picker reads the chosen address from the model each time and reports a pick back to
        // it, so it keeps no second copy of the choice that could differ.
        p.picker = new TailscalePeerPickerView(
            p.pickerPort, [m] { return m->state().tailscaleSelectedIP; }, [m](const QString& ip) { m->pickPeer(ip); },
            nullptr, p.tailscaleSection);
        p.picker->setObjectName(QStringLiteral("peerPicker"));
        p.picker->setFixedHeight(180);
        p.pickerSlot->addWidget(p.picker);
    } else if (p.picker) {
        // A picker that is kept only marks the current address again; rebuilding it on every
        // keystroke would throw its list away.
        p.picker->refreshSelection();
    }
    p.next->setEnabled(model_->canAdvanceFromDetails());
    // Only on arrival. This function also runs after each typed character, and focusing here every
    // time would pull the user out of any other field.
    if (pageChanged && step == 1) {
        if (auto it = p.primary.find(protocol == QLatin1String("webdav") || protocol == QLatin1String("sftp") ||
                                             protocol == QLatin1String("s3")
                                         ? protocol
                                         : QStringLiteral("smb"));
            it != p.primary.end()) {
            it->second->input()->setFocus();
        }
    }

    // Step 3.
    const auto& t = s.testState;
    // Spinner and symbol take turns in the same place, so exactly one of them is visible.
    p.spinner->setVisible(t.kind == TestKind::running);
    p.testSymbol->setVisible(t.kind != TestKind::running);
    const char* symbol = t.kind == TestKind::success   ? "checkmark.circle.fill"
                         : t.kind == TestKind::failure ? "xmark.circle.fill"
                                                       : "network";
    const QColor symbolColour = t.kind == TestKind::success   ? QMDesign::green()
                                : t.kind == TestKind::failure ? QMDesign::red()
                                                              : QMDesign::textSecondary();
    p.testSymbol->setPixmap(symbolIcon(symbol, symbolColour).pixmap(32, 32));
    const bool outcome = t.kind == TestKind::success || t.kind == TestKind::failure;
    p.testFirst->setFont(outcome ? QMDesign::Typography::headline() : QMDesign::Typography::callout());
    setColour(p.testFirst, outcome ? palette().color(QPalette::WindowText) : QMDesign::textSecondary());
    p.testFirst->setText(t.kind == TestKind::idle      ? tr("Tap 'Test' to verify your connection")
                         : t.kind == TestKind::running ? tr("Testing…")
                         : t.kind == TestKind::success ? tr("Connection successful!")
                                                       : tr("Connection failed"));
    p.testSecond->setText(t.message);
    p.testSecond->setVisible(outcome);
    // Has to be asked before "Test" is hidden below: hiding the focused widget makes Qt pass the
    // focus on, and the answer would then be no.
    const bool testHadFocus = p.test->hasFocus() || p.testPanel->hasFocus();
    // Heading and message joined into one name, so a screen reader on the panel speaks the whole
    // outcome; while there is no message it is the heading alone.
    p.testPanel->setAccessibleName(t.message.isEmpty() ? p.testFirst->text()
                                                       : p.testFirst->text() + QLatin1Char(' ') + t.message);
    p.test->setVisible(t.kind == TestKind::idle);
    p.failureButtons->setVisible(t.kind == TestKind::failure);
    // Shown again after a success: the way on (the delayed move happened once already).
    p.continueButton->setVisible(t.kind == TestKind::success);
    // Applies when the kind changes while the test page is showing. A running test takes the focus
    // to the panel only if it was on "Test" or the panel before, whereas an outcome moves it in
    // any case.
    if (step == 2 && t.kind != p.shownTest) {
        // The keyboard follows the test: the panel while it runs, then the way on from its outcome.
        if (t.kind == TestKind::running && testHadFocus) p.testPanel->setFocus(Qt::OtherFocusReason);
        if (t.kind == TestKind::success) p.continueButton->setFocus(Qt::OtherFocusReason);
        if (t.kind == TestKind::failure)
            p.failureButtons->findChild<QPushButton*>(QStringLiteral("editDetails"))->setFocus(Qt::OtherFocusReason);
        if (t.kind == TestKind::idle) p.test->setFocus(Qt::OtherFocusReason);
    }
    // Recorded on every refresh, whichever page is open, so a change that happened elsewhere is
    // not taken for a new one when the test page is opened later.
    p.shownTest = t.kind;

    // Step 4.
    p.policy.select(s.contentPolicy == ContentPolicy::downloaded ? 1
                    : s.contentPolicy == ContentPolicy::pinned   ? 2
                                                                 : 0);
    {
        QSignalBlocker block(p.autoMount);
        p.autoMount->setChecked(s.autoMountOnLogin);
    }
    // Both buttons are off while a save runs, so the same details cannot be saved a second time by
    // another click.
    p.saveOnly->setEnabled(!s.isSaving);
    p.mountNow->setEnabled(!s.isSaving);
    p.saveError->setText(s.saveError.value_or(QString()));
    p.saveError->setVisible(s.saveError.has_value());

    // A new step puts the keyboard on its main control (the details page focuses its first field
    // above).
    if (pageChanged && step == 0) {
        for (auto* card : p.cards) {
            if (card->isSelected()) card->setFocus(Qt::OtherFocusReason);
        }
        // Covers a selected protocol that has no card: if the loop left the focus outside the
        // pages, the first card gets it.
        if (!focusWidget() || !pages_->isAncestorOf(focusWidget())) p.cards.front()->setFocus(Qt::OtherFocusReason);
    }
    // On arrival "Test" gets the focus if this state shows it; with an outcome or a running test
    // it is hidden and the panel takes over. isVisibleTo() is used because it also answers
    // correctly while the window itself is not shown yet.
    if (pageChanged && step == 2) {
        (p.test->isVisibleTo(this) ? static_cast<QWidget*>(p.test) : p.testPanel)->setFocus(Qt::OtherFocusReason);
    }
    if (pageChanged && step == 3) p.mountNow->setFocus(Qt::OtherFocusReason);
}

// Shows the content supplied by importContent_, or a short notice with a "Close" button when there
// is no supplier or it returns null. A sheet that still exists prevents a second one.
void MountWizardView::openImportSheet() {
    if (p_->importSheet) return;
    QWidget* content = importContent_ ? importContent_() : nullptr;
    if (!content) {
        content = new QWidget;
        auto* v = new QVBoxLayout(content);
        auto* none = label(tr("Importing from other applications is not available in this version."),
                           QMDesign::Typography::body(), content);
        auto* close = new QPushButton(tr("Close"), content);
        close->setObjectName(QStringLiteral("closeImport"));
        v->addStretch();
        v->addWidget(none);
        v->addWidget(close, 0, Qt::AlignHCenter);
        v->addStretch();
        // The dialog is looked up at the click, because the content is put into its sheet only
        // after this connection is made.
        connect(close, &QPushButton::clicked, content, [content] {
            if (auto* d = qobject_cast<QDialog*>(content->window())) d->reject();
        });
    }
    auto* sheet = makeSheet(this, content, QSize(480, 360), QStringLiteral("importSheet"));
    // The sheet opens at 480 by 360, which is also its smallest size; raising the maximum lets the
    // user enlarge it.
    sheet->setMinimumSize(480, 360);
    sheet->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    p_->importSheet = sheet;
    sheet->open();
}

void MountWizardView::showStep() { refresh(); }

void MountWizardView::keyPressEvent(QKeyEvent* event) {
    // Escape reaches here when the shortcut does not take it (the window is not the active one): it
    // must not go on to a hosting dialog, which would close and drop what was typed.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        escapePressed();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Three outcomes: nothing in the first-start window, an immediate cancel when no details were
// typed, and otherwise a question first. Both the shortcut and keyPressEvent() end here, so the
// rule is the same by either way.
void MountWizardView::escapePressed() {
    // In the first-start window a stray Escape does nothing: leaving the wizard there is "Cancel".
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        // Recognised by class name anywhere among the ancestors, which needs no include of that
        // class. The text has to match the full name with its namespace; after a rename the test
        // would simply stop matching.
        if (w->inherits("qm::ui::OnboardingFlowView")) return;
    }
    if (!model_->hasTypedDetails()) {
        model_->cancel();
        return;
    }
    // The question is already open, so another Esc brings it to the front instead of stacking a
    // second box.
    if (discard_) {
        discard_->raise();
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("discardConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(tr("Discard the details you entered?"));
    box->setInformativeText(tr("The new mount has not been saved."));
    auto* discard = box->addButton(tr("Discard"), QMessageBox::DestructiveRole);
    // Default and escape button alike, so Enter or a further Esc in the box keeps the details;
    // throwing them away takes a deliberate press of "Discard".
    auto* keep = box->addButton(tr("Keep Editing"), QMessageBox::RejectRole);
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    // The box is opened without blocking, so the answer arrives here. Any button but "Discard"
    // leaves the model untouched, and the box deletes itself on closing.
    connect(box, &QMessageBox::buttonClicked, this, [this, discard](QAbstractButton* b) {
        if (b == discard) model_->cancel();
    });
    discard_ = box;
    box->open();
}

QMessageBox* MountWizardView::discardConfirmation() const { return discard_; }

}  // namespace qm::ui
