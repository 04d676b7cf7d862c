#pragma once

// Device-level adapter of the mixed-type GEMM kernels (GemmFpAIntB and
// GemmFpAIntBWithBroadcast): grid shape and K slice, feasibility test, split-K
// workspace, construction of the parameter block, shared-memory limit and
// launch.
//
// CUTLASS's GemmUniversalBase queries the device and the kernel's occupancy on
// its own, builds the parameter block from those figures and launches through
// another kernel entry; this adapter does only the steps below, queues nothing
// but the semaphore clearing and the launch, and needs no device query.
//
// A kernel without serial reduction (kSerialReduction false) takes no
// workspace: its parameter block is built as Params(args, grid, k_slice) and
// the workspace given to initialize is neither read nor cleared.

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

namespace cutlass {
namespace gemm {
namespace device {

template <typename GemmKernel_>
class GemmFpAIntBAdapter
{
public:
    using GemmKernel = GemmKernel_;
    using Arguments = typename GemmKernel::Arguments;
    using Params = typename GemmKernel::Params;
    using ThreadblockShape = typename GemmKernel::ThreadblockShape;

    static int const kThreadCount = GemmKernel::kThreadCount;
    static int const kSharedStorageSize = int(sizeof(typename GemmKernel::SharedStorage));
    // Dynamic shared memory above this needs the kernel's limit raised.
    static int const kDefaultSharedMemoryLimit = 48 << 10;
    // Limit of the grid's y and z extents (tiles in N, K slices).
    static int const kMaxGridYZ = 65535;

    struct GridShape
    {
        GemmCoord tiled_shape; // tiles in M, tiles in N, K slices
        int k_slice_size = 0;
    };

    // Tiles and K slices of a problem. A factor below 1, which can_implement
    // refuses, counts as 1 here.
    static GridShape get_grid_shape(Arguments const& args)
    {
        int64_t const m = args.problem_size.m();
        int64_t const n = args.problem_size.n();
        int64_t const k = args.problem_size.k();
        int64_t const split = args.batch_count > 0 ? args.batch_count : 1;
        int64_t const align = GemmKernel::kSplitKAlignment;

        int64_t k_slice = ceil_div(k, split);
        k_slice = ceil_div(k_slice, align) * align;
        int64_t const k_slices = k_slice != 0 ? ceil_div(k, k_slice) : split;

        GridShape shape;
        shape.tiled_shape = GemmCoord(static_cast<int>(ceil_div(m, ThreadblockShape::kM)),
            static_cast<int>(ceil_div(n, ThreadblockShape::kN)), static_cast<int>(k_slices));
        shape.k_slice_size = static_cast<int>(k_slice);
        return shape;
    }

    // Bytes of split-K semaphores: one int32 per output tile when there is more
    // than one K slice. A problem that can_implement refuses for its extents
    // needs none.
    static size_t get_workspace_size(Arguments const& args)
    {
        if (!GemmKernel::kSerialReduction || has_negative_extent(args))
        {
            return 0;
        }
        GemmCoord const tiles = get_grid_shape(args).tiled_shape;
        if (tiles.k() <= 1)
        {
            return 0;
        }
        return static_cast<size_t>(4 * static_cast<int64_t>(tiles.m()) * static_cast<int64_t>(tiles.n()));
    }

    // A negative extent, a factor below 1 and the grid limit first, then the
    // kernel's own admission rule.
    static Status can_implement(Arguments const& args)
    {
        if (args.batch_count < 1 || has_negative_extent(args))
        {
            return Status::kErrorInvalidProblem;
        }
        GemmCoord const tiles = get_grid_shape(args).tiled_shape;
        if (static_cast<uint32_t>(tiles.n()) > uint32_t(kMaxGridYZ)
            || static_cast<uint32_t>(tiles.k()) > uint32_t(kMaxGridYZ))
        {
            return Status::kErrorInvalidProblem;
        }
        return GemmKernel::can_implement(args);
    }

    // Builds the parameter block. With more than one K slice the semaphores in
    // workspace are cleared on stream first.
    Status initialize(Arguments const& args, void* workspace, cudaStream_t stream)
    {
        GridShape const shape = get_grid_shape(args);
        if constexpr (GemmKernel::kSerialReduction)
        {
            if (shape.tiled_shape.k() > 1)
            {
                if (workspace == nullptr)
                {
                    return Status::kErrorWorkspaceNull;
                }
                if (cudaMemsetAsync(workspace, 0, get_workspace_size(args), stream) != cudaSuccess)
                {
                    return Status::kErrorInternal;
                }
            }
            params_ = Params(args, shape.tiled_shape, shape.k_slice_size, workspace);
        }
        else
        {
            params_ = Params(args, shape.tiled_shape, shape.k_slice_size);
        }

        if (kSharedStorageSize > kDefaultSharedMemoryLimit)
        {
            if (cudaFuncSetAttribute(cutlass::Kernel<GemmKernel>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                    kSharedStorageSize)
                != cudaSuccess)
            {
                return Status::kErrorInternal;
            }
        }
        return Status::kSuccess;
    }

    // Queues the kernel with the grid of the parameter block and 128 threads per
    // block; any CUDA error left by the launch is cleared and reported as
    // kErrorInternal.
    Status run(cudaStream_t stream)
    {
        dim3 const grid = typename GemmKernel::Swizzle().get_grid_shape(params_.grid_tiled_shape);
        dim3 const block(kThreadCount, 1, 1);
        cutlass::Kernel<GemmKernel><<<grid, block, kSharedStorageSize, stream>>>(params_);
        return cudaGetLastError() == cudaSuccess ? Status::kSuccess : Status::kErrorInternal;
    }

    Params const& params() const
    {
        return params_;
    }

private:
    static bool has_negative_extent(Arguments const& args)
    {
        return args.problem_size.m() < 0 || args.problem_size.n() < 0 || args.problem_size.k() < 0;
    }

    static int64_t ceil_div(int64_t x, int64_t d)
    {
        return (x + d - 1) / d;
    }

    Params params_;
};

} // namespace device
} // namespace gemm
} // namespace cutlass
