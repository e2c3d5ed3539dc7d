#pragma once

// A stand-in Direct3D 12 device over vkd3d's that presents rasterizer-
// ordered views, which vkd3d 1.2 lacks: CheckFeatureSupport answers
// D3D12_OPTIONS with ROVsSupported set, and CreateGraphicsPipelineState
// hands vkd3d each pixel shader through ClearDxbcRasterizerOrdered
// (qel_test/ordering_strip.h) and, for a pipeline without attachments,
// the forced sample count as the sample count (vkd3d ignores the forced
// count; without attachments both rasterize alike); every other call goes
// to vkd3d's device as it is, and the objects it makes are vkd3d's. Under LP_NUM_THREADS=1
// lavapipe shades each pixel's fragments in primitive order, so the
// backend's rasterizer-ordered path then runs as on a device with them.
//
// Threads: as the device it stands for (free-threaded).

#include <memory>

#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::test {

// A provider over the stand-in for `real`'s device and queue, with `real`'s
// vendor and root-signature serialiser. `real` stays alive for as long as
// the provider: it holds the libraries.
std::unique_ptr<ui::d3d12::D3D12Provider> CreateRovStandInProvider(
    const ui::d3d12::D3D12Provider& real);

}  // namespace qel::test
