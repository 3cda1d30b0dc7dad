/*
 * Routes desktop URL requests for the given schemes into a list, builds a coordinator on a
 * randomly named defaults suite, and clicks child buttons found by object name.
 */
#include "OnboardingTestSupport.hpp"

#include "Platform/Defaults.hpp"
#include "Platform/UUID.hpp"

#include <QDesktopServices>
#include <QPushButton>

namespace qm::ui::test {

UrlCatcher::UrlCatcher(QStringList schemes) : schemes_(std::move(schemes)) {
    for (const auto& scheme : schemes_) QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCatcher::~UrlCatcher() {
    for (const auto& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
}

void UrlCatcher::open(const QUrl& url) { opened.push_back(url); }

OwnCoordinator::OwnCoordinator()
    : suite(platform::Defaults::suite("com.quillmere.tests.onboarding." + UUID::random().uuidString())),
      coordinator(std::make_unique<OnboardingCoordinator>(suite)) {}

void click(QWidget* widget, const char* name) {
    auto* button = widget->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    // Visibility counts once the widget itself is shown. A failed assertion returns from this
    // helper alone, so the calling test runs on.
    ASSERT_TRUE(button->isVisibleTo(widget) || !widget->isVisible()) << name;
    button->click();
}

}  // namespace qm::ui::test
