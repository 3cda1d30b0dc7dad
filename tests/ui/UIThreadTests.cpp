/*
 * Checks that work handed to onGuiThread waits for the event loop, even from the GUI thread.
 */
#include "QuillmereUI/UIThread.hpp"
#include <gtest/gtest.h>
#include <QCoreApplication>

TEST(UIThread, RunsQueued) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QObject o;
  bool ran = false;
  qm::ui::onGuiThread(&o, [&] { ran = true; });
  EXPECT_FALSE(ran);
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
}
