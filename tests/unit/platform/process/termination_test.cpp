/*
 * Raises real signals in the test process while a hold is in force, and checks that the next wait
 * takes each one once as an error and that a quiet wait runs its course.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "platform/process/termination.hpp"

using namespace vostrel_core;
using namespace std::chrono_literals;

TEST(ProcessTermination, AHeldSignalIsTakenAtTheNextWait) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        process::TerminationHold hold;
        EXPECT_TRUE(process::check_termination().ok());
        ASSERT_EQ(::raise(sig), 0);  // held, so it stays pending instead of ending the test
        Status stopped = process::wait_for_termination(1s);
        ASSERT_FALSE(stopped.ok()) << sig;
        const auto* marker = stopped.error().find<process::TerminatedError>();
        ASSERT_NE(marker, nullptr);
        // 128 plus the signal number, so SIGINT (2) gives 130 and SIGTERM (15) gives 143.
        EXPECT_EQ(marker->exit_status(), 128 + sig);
        EXPECT_TRUE(process::check_termination().ok());  // taken once
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));  // the hold restored the mask
}

TEST(ProcessTermination, AWaitWithoutASignalLastsItsTimeout) {
    process::TerminationHold hold;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(process::wait_for_termination(30ms).ok());
    // A margin of 5 ms tolerates a wait that ends slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 25ms);
}
