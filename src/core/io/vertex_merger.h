#pragma once

#include <cstdint>
#include <vector>

#include "core/io/model_builder.h"

namespace core::io {

// Gives each distinct vertex one index: a vertex equal in x, y and z to an
// earlier one (0 and -0 count as equal) takes the earlier one's index. A
// non-finite vertex is never merged, so that it leaves the model with its
// own faces.
class VertexMerger {
 public:
  VertexMerger(ModelBuilder& model, std::size_t expectedVertices);
  pcl::index_t add(float x, float y, float z);
  // Asks for the table entry of a vertex that add() will soon be given, so
  // that the memory is on its way by then.
  void prefetch(float x, float y, float z) const {
    __builtin_prefetch(&slots_[slotOf(keyOf(x, y, z))]);
  }
  std::size_t merged() const { return merged_; }

 private:
  struct Key {
    std::uint32_t bits[3];
    bool operator==(const Key& o) const {
      return bits[0] == o.bits[0] && bits[1] == o.bits[1] && bits[2] == o.bits[2];
    }
  };
  // The coordinates' bits live in the table too, so that a look-up reads
  // one place in memory.
  struct Slot {
    Key key;
    std::uint32_t index;  // vertex index + 1; 0 is free
  };
  static Key keyOf(float x, float y, float z);
  std::size_t slotOf(const Key& key) const;
  void grow();

  ModelBuilder& model_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  std::size_t merged_ = 0;
};

}  // namespace core::io
