#pragma once

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core::geometry {

// Worker threads for the parallel steps; 0 means one per core.
unsigned resolveThreads(unsigned requested);

// One normal per point, in the order of the cloud, each turned towards the
// cloud's sensor origin. The work is done in a space-filling-curve order so
// that neighbours sit close in memory, and written back by original index.
NormalCloud::Ptr estimateNormals(const Cloud& cloud, const NormalParams& params,
                                 const Progress& progress = {});

}  // namespace core::geometry
