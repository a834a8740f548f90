// BucketTable: a hash map with a fixed number of chained buckets and one iteration cursor.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "framework/framework_string.h"
#include "framework/growable_array.h"

namespace korvalume {

/// How a key type is placed and compared. A key's placement uses only its first four
/// stored bytes: a FrameworkString's length, an integer's value, an address's low 32 bits.
template <typename K>
struct BucketKey {
  static uint32_t Bits(const K& key) {
    if constexpr (std::is_pointer_v<K>) {
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    } else {
      return static_cast<uint32_t>(key);
    }
  }
  static bool Same(const K& a, const K& b) { return a == b; }
};
template <>
struct BucketKey<FrameworkString> {
  static uint32_t Bits(const FrameworkString& key) { return static_cast<uint32_t>(key.Length()); }
  static bool Same(const FrameworkString& a, const FrameworkString& b) { return a.Equals(b); }
};

/// The bucket of a key's bits in a table of n buckets (n >= 1): multiplicative hashing of
/// (bits mod n) with the golden ratio.
int32_t BucketIndex(uint32_t bits, int32_t bucketCount);

/// A hash map from K (a FrameworkString or a 32-bit value) to V (a 32-bit value or a
/// pointer it does not own). The bucket count never changes. Iteration visits buckets by
/// increasing index and, within a bucket, the most recently inserted key first.
template <typename K, typename V>
class BucketTable {
 public:
  /// A bucket count below 1 counts as 1.
  explicit BucketTable(int32_t bucketCount)
      : buckets_(static_cast<size_t>(std::max<int32_t>(1, bucketCount))),
        iterBucket_(static_cast<int32_t>(buckets_.size())) {}
  BucketTable(const BucketTable&) = delete;
  BucketTable& operator=(const BucketTable&) = delete;

  // Reflective interface, in its fixed order.

  virtual int32_t Count() const { return count_; }
  virtual const char* KeyTypeName(bool longForm) const { return ContainerTypeName<K>::Name(longForm); }
  virtual const char* ValueTypeName(bool longForm) const { return ContainerTypeName<V>::Name(longForm); }
  /// Address of the key's value; nullptr when absent.
  virtual V* Find(const K& key) {
    for (Node* n = buckets_[Bucket(key)].get(); n != nullptr; n = n->next.get()) {
      if (BucketKey<K>::Same(n->key, key)) return &n->value;
    }
    return nullptr;
  }
  /// A hook of two arguments for the callers that treat containers alike through this
  /// interface; a plain table has nothing to do there.
  virtual void Hook(void* /*first*/, void* /*second*/) {}
  virtual int32_t KeySize() const { return static_cast<int32_t>(sizeof(K)); }
  virtual int32_t ValueSize() const { return static_cast<int32_t>(sizeof(V)); }
  /// Starts the iteration: the first value's address (its key copied to keyOut when not
  /// null), or nullptr when the table is empty.
  virtual V* First(K* keyOut) {
    iterBucket_ = -1;
    iterNode_ = nullptr;
    return Next(keyOut);
  }
  /// The next value's address, or nullptr at the end (and without a running iteration).
  virtual V* Next(K* keyOut) {
    const auto buckets = static_cast<int32_t>(buckets_.size());
    if (iterNode_ != nullptr) iterNode_ = iterNode_->next.get();
    while (iterNode_ == nullptr) {
      if (iterBucket_ >= buckets - 1) {
        iterBucket_ = buckets;
        return nullptr;
      }
      ++iterBucket_;
      iterNode_ = buckets_[static_cast<size_t>(iterBucket_)].get();
    }
    if (keyOut != nullptr) *keyOut = iterNode_->key;
    return &iterNode_->value;
  }
  virtual ~BucketTable() { Clear(); }
  virtual int32_t ElementCount() const { return count_; }

  // Further operations.

  /// Find on a table that may not change; nullptr when absent.
  const V* Find(const K& key) const { return const_cast<BucketTable*>(this)->BucketTable::Find(key); }
  /// Adds the pair at the head of its bucket's chain; false (and nothing changed) when
  /// the key is present.
  bool Insert(const K& key, const V& value) {
    if (Find(key) != nullptr) return false;
    auto& head = buckets_[Bucket(key)];
    auto node = std::make_unique<Node>(Node{key, value, std::move(head)});
    head = std::move(node);
    ++count_;
    return true;
  }
  /// Removes the key; false when absent. Removing the node the iteration stands on ends
  /// the iteration (Next then gives nullptr) instead of leaving a dangling cursor.
  bool Remove(const K& key) {
    std::unique_ptr<Node>* link = &buckets_[Bucket(key)];
    while (*link != nullptr) {
      if (BucketKey<K>::Same((*link)->key, key)) {
        if (link->get() == iterNode_) EndIteration();
        std::unique_ptr<Node> gone = std::move(*link);
        *link = std::move(gone->next);
        --count_;
        return true;
      }
      link = &(*link)->next;
    }
    return false;
  }
  /// Frees every node, bucket by bucket; ends a running iteration.
  void Clear() {
    for (size_t b = 0; b < buckets_.size() && count_ > 0; ++b) {
      // Unlinked one by one so a long chain does not recurse through the node destructors.
      while (buckets_[b] != nullptr) {
        std::unique_ptr<Node> gone = std::move(buckets_[b]);
        buckets_[b] = std::move(gone->next);
        --count_;
      }
    }
    EndIteration();
  }
  int32_t BucketCount() const { return static_cast<int32_t>(buckets_.size()); }
  /// The bucket a key is placed in.
  int32_t BucketOf(const K& key) const { return static_cast<int32_t>(Bucket(key)); }

 private:
  struct Node {
    K key;
    V value;
    std::unique_ptr<Node> next;
  };

  size_t Bucket(const K& key) const {
    return static_cast<size_t>(BucketIndex(BucketKey<K>::Bits(key), static_cast<int32_t>(buckets_.size())));
  }
  void EndIteration() {
    iterBucket_ = static_cast<int32_t>(buckets_.size());
    iterNode_ = nullptr;
  }

  int32_t count_ = 0;
  std::vector<std::unique_ptr<Node>> buckets_;
  int32_t iterBucket_;
  Node* iterNode_ = nullptr;
};

template <typename K, typename V>
struct ContainerTypeName<BucketTable<K, V>> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.AttributeHashTable" : "HashTable"; }
};

}  // namespace korvalume
