// The comparison sheet over large texts: time from building the view to its first painted frame for
// two texts of 100,000 lines (a change every 1,000 lines) and for one line of 1 MiB on each side.
// Goal: under 0.3 s each. Run offscreen: QT_QPA_PLATFORM=offscreen fileviews_bench

#include "QuillmereUI/files/TextDiffView.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>

#include <cstdio>

using namespace qm::ui;

namespace {

double firstPaint(const QString& oldText, const QString& newText) {
    QElapsedTimer clock;
    clock.start();
    TextDiffView view(oldText, newText, QStringLiteral("big.txt"));
    view.resize(760, 500);
    view.show();
    QApplication::processEvents();
    const QPixmap frame = view.grab();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    return frame.isNull() ? -1 : seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The application has its fonts and style loaded long before a comparison opens.
    firstPaint(QStringLiteral("warm"), QStringLiteral("up"));
    QStringList a, b;
    for (int i = 0; i < 100'000; ++i) {
        a << QStringLiteral("line %1 of a long file with some text on it").arg(i);
        b << (i % 1000 == 500 ? QStringLiteral("changed line %1").arg(i) : a.back());
    }
    const double lines = firstPaint(a.join('\n'), b.join('\n'));
    const QString oneLine(1 << 20, QLatin1Char('x'));
    QString otherLine = oneLine;
    otherLine[512 * 1024] = QLatin1Char('y');
    const double longLine = firstPaint(oneLine, otherLine);
    std::printf("diff of two 100,000-line texts: first paint after %.3f s (goal < 0.3 s)\n", lines);
    std::printf("diff of two 1 MiB lines:        first paint after %.3f s (goal < 0.3 s)\n", longLine);
    return lines >= 0 && longLine >= 0 ? 0 : 1;
}
