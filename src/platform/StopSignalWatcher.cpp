/*
 * Routes the four service signals through a signalfd that a thread of its own reads, calling the
 * stored callback with each signal number. start opens the signalfd and an eventfd, then creates
 * the thread with those signals blocked and restores the caller's mask afterwards. The destructor
 * writes to the eventfd so that the thread's poll returns and run ends, joins the thread, and only
 * then closes both descriptors.
 */
#include "platform/StopSignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace Ulmaro::Platform {

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

}  // namespace

int StopSignalWatcher::blockStopSignals() {
    const sigset_t signals = stopSignals();
    return ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopSignalWatcher::~StopSignalWatcher() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Retries only on EINTR. A write of 1 makes the eventfd readable, which run takes as the
        // order to return.
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

int StopSignalWatcher::start(std::function<void(int)> onSignal) {
    if (thread_.joinable()) return EBUSY;
    const sigset_t signals = stopSignals();
    signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd_ < 0) return errno;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // When only this call fails, signalFd_ stays open until the destructor closes it.
    if (wakeFd_ < 0) return errno;
    onSignal_ = std::move(onSignal);
    // The thread starts with the signals blocked, whatever the caller's mask.
    sigset_t callerMask;
    // The previous mask is saved so that it is restored whether or not the thread could be
    // created.
    if (int error = ::pthread_sigmask(SIG_BLOCK, &signals, &callerMask); error != 0) return error;
    int error = 0;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        error = e.code().value();
    }
    ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    return error;
}

int StopSignalWatcher::deliverForTesting(int signal) {
    if (!thread_.joinable()) return ESRCH;
    return ::pthread_kill(thread_.native_handle(), signal);
}

void StopSignalWatcher::run() {
    pollfd descriptors[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        descriptors[0].revents = 0;
        descriptors[1].revents = 0;
        // No timeout: the thread sleeps until a signal arrives or the destructor wakes it.
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Any other poll error ends the thread, and the callback is not called again.
            return;
        }
        // A wake-up from the destructor wins over a signal reported by the same poll.
        if (descriptors[1].revents != 0) return;
        if ((descriptors[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        const ssize_t n = ::read(signalFd_, &info, sizeof info);
        // A short or failed read is dropped, and the loop polls again.
        if (n != static_cast<ssize_t>(sizeof info)) continue;
        try {
            onSignal_(static_cast<int>(info.ssi_signo));
        } catch (...) {
            // A thread entry point lets nothing escape.
        }
    }
}

}  // namespace Ulmaro::Platform
