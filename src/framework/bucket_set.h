// BucketSet: a hash set of 32-bit keys (integers or addresses) with the tables' placement.
#pragma once

#include <cstdint>

#include "framework/bucket_table.h"

namespace korvalume {

/// A set of keys placed exactly as a BucketTable places them, iterated in the same order.
template <typename K = uint32_t>
class BucketSet {
 public:
  /// A bucket count below 1 counts as 1.
  explicit BucketSet(int32_t bucketCount) : table_(bucketCount) {}

  /// False when the key is already present.
  bool Insert(const K& key) { return table_.Insert(key, 0); }
  bool Contains(const K& key) const { return table_.Find(key) != nullptr; }
  /// False when the key is absent.
  bool Remove(const K& key) { return table_.Remove(key); }
  void Clear() { table_.Clear(); }
  /// Starts the iteration; false when the set is empty, else the first key in `key`.
  bool First(K& key) { return table_.First(&key) != nullptr; }
  /// False at the end of the iteration, else the next key in `key`.
  bool Next(K& key) { return table_.Next(&key) != nullptr; }
  int32_t Count() const { return table_.Count(); }
  int32_t BucketCount() const { return table_.BucketCount(); }

 private:
  BucketTable<K, uint8_t> table_;
};

}  // namespace korvalume
