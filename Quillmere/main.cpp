/*
 * Hands the command line to appMain and returns its exit code.
 */
#include "Quillmere/AppMain.hpp"
int main(int argc, char** argv) { return qm::app::appMain(argc, argv); }
