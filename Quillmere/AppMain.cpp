#include "Quillmere/AppMain.hpp"
#include <QApplication>
namespace qm::app {
int appMain(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
}  // namespace qm::app
