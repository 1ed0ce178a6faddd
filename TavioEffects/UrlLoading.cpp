/*
 * Moves closures from any thread to the pumping thread through one mutex-guarded deque, and runs
 * them with the mutex released.
 */
#include "TavioEffects/UrlLoading.h"

namespace tavio {

void MainThreadQueue::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_work.push_back(std::move(work));
    }
    m_ready.notify_one();
}

size_t MainThreadQueue::pumpPending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Running a swapped-out batch lets work call post() without deadlock; what it posts waits
        // for the next pump.
        batch.swap(m_work);
    }
    for (auto& work : batch) work();
    return batch.size();
}

bool MainThreadQueue::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pumpPending();
        if (done()) return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_ready.wait_until(lock, deadline, [this] { return !m_work.empty(); })) {
            // pumpPending locks this same non-recursive mutex.
            lock.unlock();
            pumpPending();
            return done();
        }
    }
}

}  // namespace tavio
