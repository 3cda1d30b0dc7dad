#pragma once
namespace qm::app {
int appMain(int argc, char** argv);
}
