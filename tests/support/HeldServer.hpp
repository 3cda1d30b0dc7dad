#pragma once
// Checks of an adapter whose server stops answering (a held relay): every call in flight must come
// back with a passing failure within the adapter's deadline, none may hang or succeed.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"
#include "support/TcpProxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace qm::test {

// Runs the calls at once and expects each to fail with timeout(seconds) or notConnected (a call
// that found the connection already given up), at least one with the time-out.
inline void expectEveryCallTimesOut(const std::vector<std::function<void()>>& calls, double seconds) {
    std::vector<std::optional<QMAdapterError>> errors(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                calls[i]();
            } catch (const QMAdapterError& e) {
                errors[i] = e;
            } catch (const SMBAdapterError& e) {
                // The SMB adapter's own not-connected error: the shared session was given up.
                if (e.kind() == SMBAdapterError::Case::notConnected) errors[i] = QMAdapterError::notConnected();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        ASSERT_TRUE(errors[i]) << "the call succeeded or failed otherwise while the server did not answer";
        EXPECT_TRUE(*errors[i] == QMAdapterError::timeout(seconds) || *errors[i] == QMAdapterError::notConnected())
            << errors[i]->what();
    }
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const auto& e) { return e && *e == QMAdapterError::timeout(seconds); }));
}

// Success when `probe` fails as a server that cannot be reached.
inline ::testing::AssertionResult failsAsNotConnected(const std::function<void()>& probe) {
    try {
        probe();
    } catch (const QMAdapterError& e) {
        if (e == QMAdapterError::notConnected()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << e.what();
    } catch (const SMBAdapterError& e) {
        if (e.kind() == SMBAdapterError::Case::notConnected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << e.what();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << e.what();
    }
    return ::testing::AssertionFailure() << "the probe succeeded";
}

// With the relay held, every call fails within the deadline; released, `probe` works again. With
// the relay down, `probe` fails as not connected, twice; back up, it works again (a refused
// connection does not stick).
inline void expectDeadlinesAndRecovery(TcpProxy& relay, const std::vector<std::function<void()>>& calls,
                                       double seconds, const std::function<void()>& probe) {
    relay.setHeld(true);
    expectEveryCallTimesOut(calls, seconds);
    relay.setHeld(false);
    EXPECT_NO_THROW(probe()) << "after the server answers again";
    relay.setDown(true);
    EXPECT_TRUE(failsAsNotConnected(probe));
    EXPECT_TRUE(failsAsNotConnected(probe));
    relay.setDown(false);
    EXPECT_NO_THROW(probe()) << "after the server accepts connections again";
}

}  // namespace qm::test
