// Signals seen during a long solve: between passes, the interpreter's handlers get their turn.
#pragma once
#include <Python.h>

#include <chrono>

#include "reconstruction/threads/interruption.hpp"

namespace deconv {

/// Made with the interpreter lock held, asked with it released. At most every 50 ms it takes
/// the lock back for a moment and runs the pending signal handlers (Python runs them on the
/// main thread only); when one raises, the solve stops with that exception set.
class SignalCheck final : public Interruption {
public:
    SignalCheck() noexcept : thread_(PyThreadState_Get()), last_(Clock::now()) {}

    bool requested() noexcept override {
        const Clock::time_point now = Clock::now();
        if (now - last_ < interval) {
            return false;
        }
        last_ = now;
        PyEval_RestoreThread(thread_);
        raised_ = PyErr_CheckSignals() != 0;
        PyEval_SaveThread();
        return raised_;
    }

    /// True when a handler raised: the exception is set in this thread.
    bool raised() const noexcept { return raised_; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{50};

    PyThreadState* thread_;
    Clock::time_point last_;
    bool raised_ = false;
};

}  // namespace deconv
