#pragma once
// One private home for a whole test program, for state a process fixes once (the known-hosts
// location) and for temporary files all its tests share: made before the first test, removed after
// the last.

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace qm::test {

// The program's private home while its tests run; null before and after.
inline ScopedHome*& processHome() {
    static ScopedHome* home = nullptr;
    return home;
}

class ProcessHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { processHome() = new ScopedHome(); }
    void TearDown() override {
        delete processHome();
        processHome() = nullptr;
    }
};

// Gives the program its private home; call once at namespace scope:
//     [[maybe_unused]] auto* const privateHome = qm::test::useProcessHome();
inline ::testing::Environment* useProcessHome() {
    return ::testing::AddGlobalTestEnvironment(new ProcessHomeEnvironment);
}

}  // namespace qm::test
