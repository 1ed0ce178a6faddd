// The handoff between one device's control hooks and its audio calls. Audio
// threads enter the gate around each plug-in call (two atomic operations, no
// lock, no system call); the control thread closes it, waits until no audio
// call is in flight, runs its hook and opens it again. While the gate is closed
// the audio threads pass their buffers on unprocessed.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tavio {

class DeviceGate {
public:
    // Audio thread. True: the plug-in may be called now; then call leave().
    bool enter() noexcept {
        active_.fetch_add(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst)) {
            active_.fetch_sub(1, std::memory_order_release);
            return false;
        }
        return true;
    }
    void leave() noexcept { active_.fetch_sub(1, std::memory_order_release); }

    // Control thread: runs `hook` with no audio call in flight. Control calls
    // are serialised among themselves by a lock the audio path never takes.
    template <class F>
    auto exclusive(F&& hook) {
        std::lock_guard<std::mutex> g(control_);
        closed_.store(true, std::memory_order_seq_cst);
        while (active_.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        struct Reopen {
            std::atomic<bool>& closed;
            ~Reopen() { closed.store(false, std::memory_order_release); }
        } reopen{closed_};
        return hook();
    }

private:
    std::atomic<int> active_{0};
    std::atomic<bool> closed_{false};
    std::mutex control_;
};

}  // namespace tavio
