#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vornelda::sidecar {

// A value behind its own lock, created with its initial value the first time anything touches it.
// When code running under the lock ends abnormally (an exception escapes), the lock is marked
// failed for the rest of the process: later accesses get nothing and callers fall back to their
// fixed texts instead of trusting a value that may be half written.
template <class T>
class Locked {
public:
    using Init = T (*)();

    constexpr explicit Locked(Init init) : init_(init) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs f(T&) under the lock. Returns f's result by value (or true for a void f); std::nullopt
    // (or false) without calling f when the lock is marked failed. f must not return a reference. An exception from f marks the lock failed
    // and propagates to the caller.
    template <class F>
    auto with(F&& f) {
        using R = std::invoke_result_t<F, T&>;
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<R>) {
            if (failed_.load()) return false;
            run(std::forward<F>(f));
            return true;
        } else {
            if (failed_.load()) return std::optional<R>{};
            return std::optional<R>{run(std::forward<F>(f))};
        }
    }

    bool failed() const { return failed_.load(); }

    // Test support: simulate a holder that ended abnormally, or return to the initial state.
    void mark_failed_for_tests() {
        std::lock_guard lock(mutex_);
        failed_.store(true);
    }
    void reset_for_tests() {
        std::lock_guard lock(mutex_);
        value_.reset();
        failed_.store(false);
    }

private:
    template <class F>
    decltype(auto) run(F&& f) {
        try {
            if (!value_) value_.emplace(init_());
            return std::forward<F>(f)(*value_);
        } catch (...) {
            failed_.store(true);
            throw;
        }
    }

    Init init_;
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::optional<T> value_;
};

} // namespace vornelda::sidecar
