// Containers: the array growth rule, clamped access, bucket placement and iteration order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/bucket_set.h"
#include "framework/bucket_table.h"
#include "framework/growable_array.h"
#include "framework/string_array.h"

namespace korvalume {
namespace {

// Capacities seen while appending until the capacity reaches `limit`.
std::vector<int32_t> Capacities(GrowableArray<int32_t>& array, int32_t limit) {
  // The starting capacity is not recorded, and the last entry may lie above the limit: with a
  // limit of 220 the list ends in 233.
  std::vector<int32_t> seen;
  while (array.Capacity() < limit) {
    const int32_t before = array.Capacity();
    // Each element gets its own index as its value, so the caller can check that growth kept them
    // all.
    array.Append(array.Count());
    if (array.Capacity() != before) seen.push_back(array.Capacity());
  }
  return seen;
}

TEST(GrowableArrayTest, GrowsByIncrementOrTenPercent) {
  GrowableArray<int32_t> array;
  std::vector<int32_t> want;
  for (int32_t c = 1; c <= 20; ++c) want.push_back(c);
  // The step is the larger of the increment and a tenth of the capacity, rounded down. With an
  // increment of 1 the tenth takes over at 20: 20 + 2 = 22, 30 + 3 = 33, 42 + 4 = 46.
  want.insert(want.end(), {22, 24, 26, 28, 30, 33, 36, 39, 42, 46, 50});
  EXPECT_EQ(Capacities(array, 50), want);
  for (int32_t i = 0; i < array.Count(); ++i) ASSERT_EQ(array[i], i) << "element lost on growth";

  GrowableArray<int32_t> large;
  large.Reallocate(100, true);
  EXPECT_EQ(Capacities(large, 160), (std::vector<int32_t>{110, 121, 133, 146, 160}));

  // An increment of 10 rules up to 110, where a tenth becomes larger: 110 + 11 = 121.
  GrowableArray<int32_t> stepped(10);
  EXPECT_EQ(Capacities(stepped, 220), (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 121,
                                                            133, 146, 160, 176, 193, 212, 233}));

  GrowableArray<int32_t> twelve;
  for (int i = 0; i < 12; ++i) twelve.Append(i);
  EXPECT_EQ(twelve.Capacity(), 12);
  EXPECT_EQ(twelve.Count(), 12);
  for (int i = 12; i < 21; ++i) twelve.Append(i);
  // The 21st element finds the capacity of 20 used up, so the array grows to 22 and not to 21.
  EXPECT_EQ(twelve.Capacity(), 22);
}

TEST(GrowableArrayTest, AccessClampsIndexAndEmptyArrayIsSafe) {
  GrowableArray<int32_t> array;
  EXPECT_EQ(array.ElementAddress(0), nullptr);
  // With no element to clamp to, operator[] hands out a scratch element, while ElementAddress
  // returns null.
  EXPECT_EQ(array[3], 0);
  array[0] = 9;  // lands in the scratch element, not in the array
  EXPECT_EQ(array.Count(), 0);
  // The 9 written to the scratch element must not show up in a later read.
  EXPECT_EQ(array[0], 0);

  for (int32_t v : {10, 20, 30}) array.Append(v);
  // An index below zero gives the first element and one past the end gives the last, so -5 reads
  // slot 0 and 99 reads slot 2.
  EXPECT_EQ(array[-5], 10);
  EXPECT_EQ(array[2], 30);
  EXPECT_EQ(array[99], 30);
  EXPECT_EQ(array.ElementAddress(99), array.Data() + 2);
}

TEST(GrowableArrayTest, SetCountClearsSlotsBothWays) {
  int values[5] = {};
  GrowableArray<int*> pointers;
  for (int& v : values) pointers.Append(&v);
  const int32_t capacity = pointers.Capacity();
  pointers.SetCount(0);
  EXPECT_EQ(pointers.Count(), 0);
  EXPECT_EQ(pointers.Capacity(), capacity);
  // Data() is read past Count() on purpose: the block keeps its capacity, and the slots given up
  // must be null.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pointers.Data()[i], nullptr) << i;

  StringArray strings;
  for (const char* s : {"a", "b", "c"}) strings.Append(s);
  // Shrinking to 1 and growing to 4 must not bring "b" and "c" back.
  strings.SetCount(1);
  strings.SetCount(4);
  // The count has to be right before the loop, since operator[] would clamp an index past the end
  // and check the wrong element.
  ASSERT_EQ(strings.Count(), 4);
  EXPECT_EQ(strings[0].Str(), "a");
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(strings[i].IsEmpty()) << "stale element at " << i;
  strings.SetCount(-3);
  EXPECT_EQ(strings.Count(), 0);
}

TEST(GrowableArrayTest, ReallocateAndCopy) {
  StringArray strings(4);
  for (const char* s : {"a", "b", "c"}) strings.Append(s);
  EXPECT_EQ(strings.Capacity(), 4);

  // The copy has its own elements but takes over the capacity and the growth increment.
  StringArray copy(strings);
  copy[0] = "changed";
  EXPECT_EQ(strings[0].Str(), "a");
  EXPECT_EQ(copy.Capacity(), 4);
  EXPECT_EQ(copy.GrowthIncrement(), 4);
  EXPECT_EQ(copy.Count(), 3);

  // With true, the elements that still fit are kept, here "a" and "b". With false all are dropped,
  // even though the new block is larger. A size of 0 leaves no block at all.
  strings.Reallocate(2, true);
  EXPECT_EQ(strings.Count(), 2);
  EXPECT_EQ(strings[1].Str(), "b");
  strings.Reallocate(6, false);
  EXPECT_EQ(strings.Count(), 0);
  EXPECT_EQ(strings.Capacity(), 6);
  strings.Reallocate(0, true);
  EXPECT_EQ(strings.Capacity(), 0);
  EXPECT_EQ(strings.Data(), nullptr);
}

// Growing replaces the block the appended element may come from; it must be copied first.
TEST(GrowableArrayTest, AppendingOwnElementSurvivesGrowth) {
  StringArray strings;
  strings.Append(std::string(40, 'x'));
  // The argument refers into the array's own block, and up to a capacity of 20 each append
  // replaces that block, so the case is hit again and again.
  for (int i = 0; i < 30; ++i) strings.Append(strings[0]);
  ASSERT_EQ(strings.Count(), 31);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(strings[i].Str(), std::string(40, 'x')) << i;
}

TEST(StringArrayTest, RemoveAtAndClear) {
  StringArray strings;
  for (const char* s : {"a", "b", "c", "d"}) strings.Append(s);
  strings.RemoveAt(1);
  // Unlike operator[], RemoveAt ignores an index out of range instead of clamping it. After the
  // first removal three elements are left, so 3 is already past the end.
  strings.RemoveAt(-1);
  strings.RemoveAt(3);
  ASSERT_EQ(strings.Count(), 3);
  EXPECT_EQ(strings[0].Str(), "a");
  EXPECT_EQ(strings[1].Str(), "c");
  EXPECT_EQ(strings[2].Str(), "d");
  // Moving "c" and "d" down frees the fourth slot, which must not keep a second "d".
  EXPECT_TRUE(strings.Data()[3].IsEmpty());

  const int32_t capacity = strings.Capacity();
  strings.Clear();
  EXPECT_EQ(strings.Count(), 0);
  EXPECT_EQ(strings.Capacity(), capacity);
  EXPECT_TRUE(strings.Data()[0].IsEmpty());
}

TEST(ContainerTest, TypeNamesAndSizes) {
  struct Case {
    const char* longName;
    const char* shortName;
    const char* gotLong;
    const char* gotShort;
  };
  GrowableArray<int32_t> ints;
  GrowableArray<FrameworkString> strings;
  GrowableArray<char> chars;
  GrowableArray<void*> pointers;
  GrowableArray<StringArray> nested;
  BucketTable<FrameworkString, int32_t> table(8);
  GrowableArray<BucketTable<int32_t, int32_t>*> tables;
  // The argument true asks for the long name and false for the short one. Pointers to void are
  // named "void" in both forms.
  const Case cases[] = {
      {"Wm3.AttributeInt", "Int", ints.ElementTypeName(true), ints.ElementTypeName(false)},
      {"Wm3.AttributeString", "String", strings.ElementTypeName(true), strings.ElementTypeName(false)},
      {"Wm3.AttributeChar", "Char", chars.ElementTypeName(true), chars.ElementTypeName(false)},
      {"void", "void", pointers.ElementTypeName(true), pointers.ElementTypeName(false)},
      {"Wm3.AttributeArray", "Array", nested.ElementTypeName(true), nested.ElementTypeName(false)},
      {"Wm3.AttributeString", "String", table.KeyTypeName(true), table.KeyTypeName(false)},
      {"Wm3.AttributeInt", "Int", table.ValueTypeName(true), table.ValueTypeName(false)},
      {"Wm3.AttributeHashTable", "HashTable", ContainerTypeName<BucketTable<int32_t, int32_t>>::Name(true),
       ContainerTypeName<BucketTable<int32_t, int32_t>>::Name(false)},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.gotLong, c.longName);
    EXPECT_STREQ(c.gotShort, c.shortName);
  }
  EXPECT_EQ(ints.ElementSize(), 4);
  EXPECT_EQ(chars.ElementSize(), 1);
  EXPECT_EQ(table.ValueSize(), 4);
  EXPECT_EQ(table.KeySize(), static_cast<int32_t>(sizeof(FrameworkString)));
}

// The placement decides the iteration order of every table, so it must match exactly.
TEST(BucketTableTest, PlacesKeysByLengthWithGoldenRatio) {
  struct Case {
    int32_t buckets;
    int32_t expected[5];
  };
  // The index is the fraction of length times 0.618..., scaled by the bucket count and rounded
  // down. For length 2 and 256 buckets, 1.236 leaves 0.236, and 0.236 * 256 gives 60.
  const Case cases[] = {{256, {0, 158, 60, 218, 120}}, {128, {0, 79, 30, 109, 60}}};
  for (const auto& c : cases) {
    BucketTable<FrameworkString, int32_t> table(c.buckets);
    for (uint32_t length = 0; length < 5; ++length) {
      EXPECT_EQ(BucketIndex(length, c.buckets), c.expected[length]) << c.buckets << "/" << length;
      // The key's text plays no part in its placement, so a key of any letters with this length
      // would do.
      EXPECT_EQ(table.BucketOf(FrameworkString(std::string(length, 'k'))), c.expected[length]);
    }
  }
  // Bits beyond the bucket count wrap before the multiplication.
  EXPECT_EQ(BucketIndex(256 + 1, 256), 158);
  EXPECT_EQ(BucketIndex(0xFFFFFFFFu, 1), 0);
}

TEST(BucketTableTest, InsertFindRemove) {
  BucketTable<FrameworkString, int32_t> table(256);
  EXPECT_TRUE(table.Insert("key", 1));
  // A second insert under the same key is refused and leaves the first value in place.
  EXPECT_FALSE(table.Insert("key", 2));
  ASSERT_NE(table.Find("key"), nullptr);
  EXPECT_EQ(*table.Find("key"), 1);
  EXPECT_EQ(table.Count(), 1);
  EXPECT_TRUE(table.Insert("kez", 3));  // same length, same chain
  EXPECT_EQ(*table.Find("kez"), 3);
  // "kex" shares the chain with the other two keys, so a miss depends on comparing the whole key
  // and not just the bucket.
  EXPECT_EQ(table.Find("kex"), nullptr);

  EXPECT_FALSE(table.Remove("absent"));
  EXPECT_EQ(table.Count(), 2);
  // Both keys hang in one chain, so taking one out must leave the other reachable.
  EXPECT_TRUE(table.Remove("key"));
  EXPECT_EQ(table.Find("key"), nullptr);
  EXPECT_EQ(*table.Find("kez"), 3);
  EXPECT_EQ(table.ElementCount(), 1);
  table.Clear();
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Find("kez"), nullptr);
}

std::vector<std::string> IterationOrder(BucketTable<FrameworkString, int32_t>& table) {
  std::vector<std::string> order;
  FrameworkString key;
  // The table itself holds the position, so First starts over and Next goes on from there. The key
  // is an output, and null marks the end.
  for (int32_t* v = table.First(&key); v != nullptr; v = table.Next(&key)) {
    order.push_back(key.Str() + "=" + std::to_string(*v));
  }
  return order;
}

TEST(BucketTableTest, IteratesBucketsUpwardNewestFirstWithinABucket) {
  BucketTable<FrameworkString, int32_t> table(256);
  EXPECT_EQ(table.First(nullptr), nullptr);
  // Next without a First before it has no position and returns null.
  EXPECT_EQ(table.Next(nullptr), nullptr);

  // Lengths 3, 1, 2, 2 land in buckets 218, 158, 60, 60.
  table.Insert("ccc", 1);
  table.Insert("a", 2);
  table.Insert("bb", 3);
  table.Insert("dd", 4);
  // Bucket 60 comes first, with "dd" before "bb" because it was inserted later, then 158 and 218.
  EXPECT_EQ(IterationOrder(table), (std::vector<std::string>{"dd=4", "bb=3", "a=2", "ccc=1"}));
  EXPECT_EQ(table.Next(nullptr), nullptr);

  // Removing the node the cursor stands on ends the iteration rather than leaving it dangling.
  FrameworkString key;
  ASSERT_NE(table.First(&key), nullptr);
  EXPECT_TRUE(table.Remove(key));
  // "bb" is still in the table, but the iteration does not go on to it. A new call of First is
  // needed, as the next check shows.
  EXPECT_EQ(table.Next(&key), nullptr);
  EXPECT_EQ(IterationOrder(table), (std::vector<std::string>{"bb=3", "a=2", "ccc=1"}));
}

TEST(BucketSetTest, IntegerAndAddressKeys) {
  BucketSet<uint32_t> set(128);
  // An integer key is placed by its value, so 128 wraps to 0 and shares that bucket with key 0.
  for (uint32_t k : {4u, 0u, 2u, 1u, 3u, 128u}) EXPECT_TRUE(set.Insert(k));
  EXPECT_FALSE(set.Insert(2));
  EXPECT_EQ(set.Count(), 6);
  // Buckets 0 (0 and 128, newest first), 30 (2), 60 (4), 79 (1), 109 (3).
  std::vector<uint32_t> order;
  uint32_t key = 0;
  // The end is told by the returned bool and not by the key, because 0 is a valid key here.
  for (bool more = set.First(key); more; more = set.Next(key)) order.push_back(key);
  EXPECT_EQ(order, (std::vector<uint32_t>{128, 0, 2, 4, 1, 3}));

  EXPECT_TRUE(set.Contains(128));
  EXPECT_TRUE(set.Remove(128));
  EXPECT_FALSE(set.Remove(128));
  EXPECT_FALSE(set.Contains(128));
  // 128 stood in front of 0 in the same chain, so removing it must keep the rest of the chain.
  EXPECT_TRUE(set.Contains(0));
  set.Clear();
  EXPECT_FALSE(set.First(key));

  int objects[3] = {};
  BucketSet<const void*> live(32768);
  // The three ints have equal values, so the set can tell them apart by address alone.
  for (const int& o : objects) EXPECT_TRUE(live.Insert(&o));
  EXPECT_TRUE(live.Contains(&objects[1]));
  EXPECT_FALSE(live.Insert(&objects[1]));
  EXPECT_TRUE(live.Remove(&objects[1]));
  EXPECT_FALSE(live.Contains(&objects[1]));
  EXPECT_EQ(live.Count(), 2);
}

}  // namespace
}  // namespace korvalume
