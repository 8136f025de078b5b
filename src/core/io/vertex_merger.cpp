/*
 * Looks vertices up in an open-addressed hash table keyed by their coordinates' bits. add() probes
 * from the hashed slot until it meets the same key, whose index it returns, or a free slot, where
 * it appends the vertex to the model. The table stays at most half full, so each probe ends.
 */
#include "core/io/vertex_merger.h"

#include <cstring>

namespace core::io {

VertexMerger::VertexMerger(ModelBuilder& model, std::size_t expectedVertices) : model_(model) {
  // A power of two, so that mask_ can wrap slots: 1000 expected vertices give 2048.
  std::size_t size = 1024;
  while (size < 2 * expectedVertices) size *= 2;
  slots_.assign(size, Slot{});
  mask_ = size - 1;
}

VertexMerger::Key VertexMerger::keyOf(float x, float y, float z) {
  const float xyz[3] = {x == 0 ? 0.0f : x, y == 0 ? 0.0f : y, z == 0 ? 0.0f : z};  // no -0
  Key key;
  std::memcpy(key.bits, xyz, sizeof xyz);
  return key;
}

std::size_t VertexMerger::slotOf(const Key& key) const {
  std::uint64_t h = key.bits[0] * 0x9E3779B97F4A7C15ull ^ key.bits[1] * 0xC2B2AE3D27D4EB4Full ^
                    key.bits[2] * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h) & mask_;
}

pcl::index_t VertexMerger::add(float x, float y, float z) {
  auto& vertices = model_.vertices();
  const Key key = keyOf(x, y, z);
  // Decided before any probe: NaNs with equal bits would match in the table.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
    vertices.emplace_back(x, y, z);
    return static_cast<pcl::index_t>(vertices.size() - 1);
  }
  for (std::size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
    Slot& s = slots_[slot];
    if (s.index == 0) {
      vertices.emplace_back(x == 0 ? 0.0f : x, y == 0 ? 0.0f : y, z == 0 ? 0.0f : z);
      s = {key, static_cast<std::uint32_t>(vertices.size())};
      // From 1024 slots, the 513th distinct vertex doubles the table; s dangles afterwards.
      if (++used_ * 2 > slots_.size()) grow();
      return static_cast<pcl::index_t>(vertices.size() - 1);
    }
    if (s.key == key) {
      ++merged_;
      return static_cast<pcl::index_t>(s.index - 1);
    }
  }
}

void VertexMerger::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{});
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.index == 0) continue;
    // Old keys are all distinct, so the first free slot will do.
    std::size_t slot = slotOf(s.key);
    while (slots_[slot].index != 0) slot = (slot + 1) & mask_;
    slots_[slot] = s;
  }
}

}  // namespace core::io
