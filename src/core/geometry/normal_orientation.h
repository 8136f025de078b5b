#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::geometry {

// Turns the normals so that neighbouring ones agree: one orientation is
// carried along a minimum spanning tree of the graph of the k nearest
// neighbours, whose edges are the cheaper the more parallel the normals at
// their ends. It starts from the highest point (largest z), whose normal is
// turned to +z; on a closed surface that makes every normal point outward.
// Parts of the cloud that the graph does not join to the rest (a second
// object of a scan) are oriented in turn the same way, each from its own
// highest point; returns how many parts there were.
//
// Points and normals keep their order, and only signs change. A normal that
// is not finite or is 0 (a degenerate neighbourhood) takes no part and is
// left as it is. Throws Error of kind Parameter when k < 2 or the normals do
// not match the points, Cancelled on a cancel (the normals are then as
// given). The neighbour search runs on every core; progress and cancel
// checks come in blocks of points all through.
std::size_t orientNormalsConsistently(const Cloud& cloud, NormalCloud& normals, int k,
                                      const Progress& progress = {});

// Turns every normal towards the scanner that saw its point: a scan holds
// only the side of a surface that faces its scanner, so this is the outside
// wherever the scans stood, and needs no guess. scanOfPoint names each
// point's scanner (empty: scanner 0 for all). Only signs change; a normal
// that is not finite or is 0, or a point where its scanner stands, is left
// as it is. Throws Error of kind Parameter when there is no scanner, the
// normals or scan numbers do not match the points, or a point names a
// scanner that is not there; Cancelled on a cancel (normals then partly
// turned: the caller's copy is to be dropped).
void orientNormalsTowardsScanners(const Cloud& cloud, NormalCloud& normals,
                                  const std::vector<Eigen::Vector3d>& scanners,
                                  const std::vector<std::uint32_t>& scanOfPoint,
                                  const Progress& progress = {});

}  // namespace core::geometry
