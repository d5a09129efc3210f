// The process-wide helpers and their budget.
#include "reconstruction/threads/pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace deconv {

unsigned usable_cores() noexcept {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}


/// One helper thread: it waits for a ticket, runs the body it was handed, reports it done.
struct Helper {
    std::atomic<std::uint32_t> ticket{0};
    std::atomic<std::uint32_t> finished{0};
    void (*body)(void*, unsigned) = nullptr;
    void* context = nullptr;
    unsigned thread = 0;
    cpu_set_t mask;
    bool has_mask = false;

    [[noreturn]] void serve() noexcept {
        pthread_setname_np(pthread_self(), "deconv helper");
        cpu_set_t applied;
        bool applied_known = pthread_getaffinity_np(pthread_self(), sizeof applied, &applied) == 0;
        std::uint32_t served = 0;
        for (;;) {
            wait_while_equal(ticket, served);
            served = ticket.load(std::memory_order_acquire);
            if (has_mask && (!applied_known || !CPU_EQUAL(&applied, &mask))) {
                applied_known = pthread_setaffinity_np(pthread_self(), sizeof mask, &mask) == 0;
                applied = mask;
            }
            body(context, thread);
            finished.store(served, std::memory_order_release);
            finished.notify_one();
        }
    }
};

class Pool {
public:
    /// Lends up to `helpers` idle or new helpers within the budget; with `caller`, first
    /// counts the caller's own thread in it.
    unsigned lend(unsigned helpers, unsigned cores, Helper** out, bool caller) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ += caller ? 1 : 0;
        const unsigned room = cores > running_ ? cores - running_ : 0;
        unsigned lent = 0;
        for (const unsigned take = std::min(helpers, room); lent < take; ++lent) {
            Helper* helper = nullptr;
            if (idle_.empty()) {
                helper = make_helper();
            } else {
                helper = idle_.back();
                idle_.pop_back();
            }
            if (helper == nullptr) {
                break;  // no thread to be had: the crew does with fewer
            }
            out[lent] = helper;
        }
        running_ += lent;
        return lent;
    }

    /// Takes back `count` helpers, and with `caller` the caller's own place in the budget.
    void take_back(Helper* const* helpers, unsigned count, bool caller) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned h = 0; h < count; ++h) {
            idle_.push_back(helpers[h]);  // never grows past the reserved capacity
        }
        running_ -= count + (caller ? 1 : 0);
    }

private:
    Helper* make_helper() noexcept {
        try {
            // Room first, so that taking a helper back never allocates.
            idle_.reserve(made_ + 1);
            auto* helper = new Helper;
            try {
                std::thread(&Helper::serve, helper).detach();
            } catch (const std::exception&) {
                delete helper;
                return nullptr;
            }
            ++made_;
            return helper;
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    std::mutex mutex_;
    std::vector<Helper*> idle_;
    std::size_t made_ = 0;
    unsigned running_ = 0;  // threads of all calls now in a crew, callers counted
};

namespace {

// The pool lives as long as the process: its helpers are never joined, so nothing waits for
// them at exit. A forked child has none of its parent's threads and starts a pool of its own.
std::atomic<Pool*> current_pool{nullptr};
std::atomic<bool> fork_handler_registered{false};

void forget_pool_in_child() { current_pool.store(nullptr, std::memory_order_relaxed); }

Pool* pool() noexcept {
    Pool* pool = current_pool.load(std::memory_order_acquire);
    if (pool != nullptr) {
        return pool;
    }
    if (!fork_handler_registered.exchange(true)) {
        pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    }
    auto* fresh = new (std::nothrow) Pool;
    if (fresh == nullptr) {
        return nullptr;
    }
    if (!current_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return pool;
    }
    return fresh;
}

}  // namespace

Crew::Crew(unsigned wanted) noexcept {
    limit_ = 1;
    pool_ = pool();
    if (pool_ == nullptr) {
        return;  // the caller alone, outside the budget it could not reach
    }
    cores_ = usable_cores();
    limit_ = std::min({std::max(wanted, 1u), max_threads, cores_});
    helper_count_ = pool_->lend(limit_ - 1, cores_, helpers_, true);
}

Crew::~Crew() {
    if (pool_ != nullptr) {
        pool_->take_back(helpers_, helper_count_, true);
    }
}

void Crew::shrink_to(unsigned threads) noexcept {
    const unsigned keep = std::min(helper_count_, threads > 0 ? threads - 1 : 0);
    if (pool_ != nullptr && keep < helper_count_) {
        pool_->take_back(helpers_ + keep, helper_count_ - keep, false);
        helper_count_ = keep;
    }
}

void Crew::run(void (*body)(void*, unsigned), void* context) noexcept {
    body_ = body;
    context_ = context;
    start(0);
    body(context, 0);
    // Helpers taken by grow() during the body are waited for too.
    for (unsigned h = 0; h < helper_count_; ++h) {
        Helper& helper = *helpers_[h];
        while (helper.finished.load(std::memory_order_acquire) != tickets_[h]) {
            wait_while_equal(helper.finished, tickets_[h] - 1);
        }
    }
    body_ = nullptr;
}

void Crew::grow() noexcept {
    if (pool_ == nullptr || body_ == nullptr || limit_ <= size()) {
        return;
    }
    const unsigned had = helper_count_;
    helper_count_ += pool_->lend(limit_ - size(), cores_, helpers_ + had, false);
    start(had);
}

/// Hands the run's body to helpers [first_helper, helper_count_), each under this thread's mask.
void Crew::start(unsigned first_helper) noexcept {
    cpu_set_t mask;
    const bool has_mask = helper_count_ > first_helper && sched_getaffinity(0, sizeof mask, &mask) == 0;
    for (unsigned h = first_helper; h < helper_count_; ++h) {
        Helper& helper = *helpers_[h];
        helper.body = body_;
        helper.context = context_;
        helper.thread = h + 1;
        helper.has_mask = has_mask;
        if (has_mask) {
            helper.mask = mask;
        }
        tickets_[h] = helper.ticket.load(std::memory_order_relaxed) + 1;
        helper.ticket.store(tickets_[h], std::memory_order_release);
        helper.ticket.notify_one();
    }
}

}  // namespace deconv
