// A private session bus for one test program: a dbus-daemon started before the
// first test and killed after the last; DBUS_SESSION_BUS_ADDRESS points to it.
// Register it with ::testing::AddGlobalTestEnvironment(new testutil::PrivateBus).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace testutil {

class PrivateBus : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);   // never outlives the test program
            close(fds[0]);
            const std::string fd = "--print-address=" + std::to_string(fds[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string address;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            address.append(chunk, static_cast<size_t>(n));
        }
        close(fds[0]);
        ASSERT_NE(address.find('\n'), std::string::npos) << "dbus-daemon gave no address";
        address.resize(address.find('\n'));
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace testutil
