#pragma once

// Runs device-style code of the mixed-type GEMM blocks on the host: every GPU
// thread of a simulated threadblock is a host thread with a HostThreadContext,
// so warp-collective instructions (ldmatrix, mma) and threadblock barriers behave
// as on the device. A barrier that is not reached by every thread within a minute
// aborts the test instead of hanging it.

#include "cutlass_extensions/gemm/warp/warp_shims.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gemm_blocks_test {

class HostBarrier
{
public:
    explicit HostBarrier(int count)
        : count_(count)
    {
    }

    void wait()
    {
        long const generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_)
        {
            arrived_.store(0, std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.store(generation + 1, std::memory_order_release);
            cv_.notify_all();
            return;
        }
        // Most barriers complete within microseconds: yield for a while first.
        for (int i = 0; i < 64; ++i)
        {
            if (generation_.load(std::memory_order_acquire) != generation)
            {
                return;
            }
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(60),
                [&] { return generation_.load(std::memory_order_acquire) != generation; }))
        {
            std::fprintf(stderr, "simulated threadblock: barrier of %d threads not reached (divergent code?)\n",
                count_);
            std::abort();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int const count_;
    std::atomic<int> arrived_{0};
    std::atomic<long> generation_{0};
};

/// A simulated threadblock of `threads` GPU threads (a multiple of 32).
class HostBlock
{
public:
    explicit HostBlock(int threads)
        : threads_(threads)
        , block_barrier_(threads)
    {
        for (int w = 0; w < threads / 32; ++w)
        {
            warps_.emplace_back(new Warp());
        }
    }

    /// Runs body(thread_idx) once on every simulated thread and returns when all
    /// have finished.
    void run(std::function<void(int)> const& body)
    {
        std::vector<std::thread> pool;
        pool.reserve(threads_);
        for (int t = 0; t < threads_; ++t)
        {
            pool.emplace_back([this, t, &body] {
                Context context(*this, t);
                cutlass::arch::shim::host_thread_context() = &context;
                body(t);
                cutlass::arch::shim::host_thread_context() = nullptr;
            });
        }
        for (auto& thread : pool)
        {
            thread.join();
        }
    }

private:
    struct Warp
    {
        static int const kMaxBytes = 64;
        HostBarrier barrier{32};
        char slots[32][kMaxBytes];
    };

    class Context : public cutlass::arch::shim::HostThreadContext
    {
    public:
        Context(HostBlock& block, int thread_idx)
            : block_(block)
            , thread_idx_(thread_idx)
        {
        }

        int lane_id() const override
        {
            return thread_idx_ % 32;
        }

        void warp_all_gather(void const* contribution, void* gathered, int bytes) override
        {
            if (bytes > Warp::kMaxBytes)
            {
                std::fprintf(stderr, "simulated warp: exchange of %d bytes per lane is too large\n", bytes);
                std::abort();
            }
            Warp& warp = *block_.warps_[thread_idx_ / 32];
            std::memcpy(warp.slots[lane_id()], contribution, bytes);
            warp.barrier.wait();
            for (int lane = 0; lane < 32; ++lane)
            {
                std::memcpy(static_cast<char*>(gathered) + lane * bytes, warp.slots[lane], bytes);
            }
            warp.barrier.wait();
        }

        void block_barrier() override
        {
            block_.block_barrier_.wait();
        }

    private:
        HostBlock& block_;
        int const thread_idx_;
    };

    int const threads_;
    HostBarrier block_barrier_;
    std::vector<std::unique_ptr<Warp>> warps_;
};

} // namespace gemm_blocks_test
