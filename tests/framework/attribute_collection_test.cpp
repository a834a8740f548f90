// Collection attributes: holding and bound mode, their stream forms and bad streams.
#include "framework/attribute_collection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/object_stream.h"

namespace korvalume {
namespace {

// The suite set-up is only declared here. Its body registers Inventory with the loader, so it has
// to follow the full definition of that class further down.
class Collections : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
};

// Builds an attribute of class A holding the value and hands it out under the base type. The
// returned reference is taken while the local one still exists, so the attribute never drops to
// zero references on the way out, and the caller ends up as its single holder.
template <typename A, typename T>
Ref<Attribute> Value(const T& value) {
  Ref<A> attribute = MakeRef<A>();
  attribute->Set(value);
  return Ref<Attribute>(attribute.get());
}

// Insertion order matters: the tests index TopObjects() after loading by the position an object
// had in this list. Objects that are merely linked from these are written too, but as records of
// their own and not as top objects.
std::vector<uint8_t> Write(std::initializer_list<Object*> objects) {
  ObjectStream out;
  for (Object* object : objects) out.Insert(object);
  return out.Save();
}

// Casting to a reference makes an element of another class throw std::bad_cast instead of yielding
// a number.
int32_t Int(const Ref<Attribute>& element) { return dynamic_cast<AttributeInt&>(*element).Value(); }

// Counts destructor runs through a reference, so the counter has to outlive the last holder of the
// object.
struct Destroyed : AttributeInt {
  explicit Destroyed(int& count) : count_(count) {}
  ~Destroyed() override { ++count_; }
  int& count_;
};

// Each kind holding an int, a reference to a record shared with another collection and a nested
// collection, through a stream and back.
TEST_F(Collections, HoldingCollectionsRoundTripWithTheirReferences) {
  // Reached only through the link and never inserted at top level, so it gets into the stream only
  // if the collections register what their elements refer to.
  Ref<AttributeString> shared = MakeRef<AttributeString>();
  shared->SetName("shared");
  shared->Set(FrameworkString("one record"));
  Ref<AttributeObject> link = MakeRef<AttributeObject>();
  link->Set(shared.get());

  Ref<AttributeArray> array = MakeRef<AttributeArray>();
  Ref<AttributeArray> inner = MakeRef<AttributeArray>();
  // The temporary reference made by Value ends with this statement. The element survives because
  // the collection takes a reference of its own in Add.
  ASSERT_TRUE(inner->Add(Value<AttributeBool>(true).get()));
  ASSERT_TRUE(array->Add(Value<AttributeInt>(7).get()));
  ASSERT_TRUE(array->Add(link.get()));
  ASSERT_TRUE(array->Add(inner.get()));
  Ref<AttributeSetSorted> set = MakeRef<AttributeSetSorted>();
  for (int32_t v : {5, 1, 3}) ASSERT_TRUE(set->Add(Value<AttributeInt>(v).get()));
  ASSERT_TRUE(set->Add(link.get()));
  Ref<AttributeDoubleLinkedList> list = MakeRef<AttributeDoubleLinkedList>();
  ASSERT_TRUE(list->Append(Value<AttributeDouble>(2.5).get()));
  ASSERT_TRUE(list->Append(Value<AttributeWstring>(std::u16string(u"\u00E9t\u00E9")).get()));
  Ref<AttributeHashTable> table = MakeRef<AttributeHashTable>();
  ASSERT_TRUE(table->Insert(Value<AttributeString>(FrameworkString("k")).get(), link.get()));

  ObjectStream sizes;
  const std::vector<uint8_t> bytes = Write({array.get(), set.get(), list.get(), table.get()});
  for (AttributeCollection* c :
       std::initializer_list<AttributeCollection*>{array.get(), set.get(), list.get(), table.get()}) {
    ObjectStream one;
    one.Insert(c);
    // A collection record's announced size is the bytes its record takes in a stream of its own
    // (magic, version, top count, top id and record count take 20; a referenced record follows).
    const std::vector<uint8_t> alone = one.Save();
    // The list holds no link, so its stream has one record. The other three each pull in the
    // shared string as a second record, whose size must come off the total as well.
    const size_t others = (c == list.get()) ? 0 : shared->StreamSize(one);
    EXPECT_EQ(static_cast<size_t>(c->StreamSize(one)), alone.size() - 20 - others) << c->TypeName();
  }

  ObjectStream in;
  ASSERT_TRUE(in.Load(bytes.data(), bytes.size())) << static_cast<int>(in.Failure());
  // The stream owns what it loaded, and top, a, s, l and t are plain references into it, so they
  // are good only while the stream lives.
  const auto& top = in.TopObjects();
  ASSERT_EQ(top.size(), 4u);
  auto& a = dynamic_cast<AttributeArray&>(*top[0]);
  auto& s = dynamic_cast<AttributeSetSorted&>(*top[1]);
  auto& l = dynamic_cast<AttributeDoubleLinkedList&>(*top[2]);
  auto& t = dynamic_cast<AttributeHashTable&>(*top[3]);

  ASSERT_EQ(a.ElementCount(), 3);
  EXPECT_TRUE(a.OwnsValue());
  EXPECT_EQ(Int(a.Element(0)), 7);
  // This pointer is compared again for the set and the table. Equal addresses show that one record
  // became one object, not a copy for each collection.
  auto* readShared = dynamic_cast<AttributeString*>(dynamic_cast<AttributeObject&>(*a.Element(1)).Target());
  ASSERT_NE(readShared, nullptr);
  EXPECT_EQ(readShared->Value().Str(), "one record");
  EXPECT_EQ(readShared->Name().Str(), "shared");
  auto& nested = dynamic_cast<AttributeArray&>(*a.Element(2));
  EXPECT_TRUE(dynamic_cast<AttributeBool&>(*nested.Element(0)).Value());

  ASSERT_EQ(s.ElementCount(), 4);
  // Elements keep the order in which they were added, 5, 1, 3, both in memory and through the
  // stream: 5 * 100 + 1 * 10 + 3 = 513. Sorting would have given 135.
  EXPECT_EQ(Int(s.Element(0)) * 100 + Int(s.Element(1)) * 10 + Int(s.Element(2)), 513);
  EXPECT_EQ(dynamic_cast<AttributeObject&>(*s.Element(3)).Target(), readShared);

  ASSERT_EQ(l.ElementCount(), 2);
  // The list walks with a cursor of its own, so these calls depend on their order: Rewind gives
  // the first element, Advance the second, and a further Advance null at the end.
  EXPECT_EQ(dynamic_cast<AttributeDouble&>(*l.List()->Rewind()).Value(), 2.5);
  EXPECT_EQ(dynamic_cast<AttributeWstring&>(*l.List()->Advance()).Value(), u"\u00E9t\u00E9");
  EXPECT_EQ(l.List()->Advance(), nullptr);

  ASSERT_EQ(t.ElementCount(), 1);
  auto [key, value] = t.Entry(0);
  EXPECT_EQ(dynamic_cast<AttributeString&>(*key).Value().Str(), "k");
  EXPECT_EQ(dynamic_cast<AttributeObject&>(*value).Target(), readShared);
  // Looks up with the very key object the table handed out, so this does not show whether an equal
  // but separate key would be found.
  EXPECT_EQ(t.Find(key.get()), value.get());
}

TEST_F(Collections, EmptyCollectionsTakeFiveBytesAndReadBackEmpty) {
  Ref<AttributeArray> unbound = MakeRef<AttributeArray>();
  Ref<AttributeHashTable> table = MakeRef<AttributeHashTable>();
  // Gives the table an empty container, while the array above has none. Both must produce the same
  // stream form.
  table->CreateValue();
  // One mode byte and a four-byte count of zero. No class name or type tag follows when there are
  // no elements.
  EXPECT_EQ(unbound->ValueStreamSize(), 5);
  EXPECT_EQ(table->ValueStreamSize(), 5);
  const std::vector<uint8_t> bytes = Write({unbound.get(), table.get()});
  ObjectStream in;
  ASSERT_TRUE(in.Load(bytes.data(), bytes.size()));
  EXPECT_EQ(dynamic_cast<AttributeArray&>(*in.TopObjects()[0]).ElementCount(), 0);
  EXPECT_EQ(dynamic_cast<AttributeHashTable&>(*in.TopObjects()[1]).ElementCount(), 0);
}

TEST_F(Collections, SetsRefuseWhatTheyHoldAndNoCollectionHoldsItself) {
  Ref<Attribute> one = Value<AttributeInt>(1);
  Ref<Attribute> two = Value<AttributeInt>(2);
  Ref<Attribute> three = Value<AttributeInt>(3);
  AttributeSet set;
  ASSERT_TRUE(set.Add(one.get()));
  ASSERT_TRUE(set.Add(two.get()));
  ASSERT_TRUE(set.Add(three.get()));
  // One reference is the local variable's, the other the set's. The refused second Add below must
  // leave this at 2, or the element would leak.
  EXPECT_EQ(one->ReferenceCount(), 2);
  EXPECT_FALSE(set.Add(one.get()));
  EXPECT_EQ(one->ReferenceCount(), 2);
  EXPECT_EQ(set.ElementCount(), 3);
  // Removal fills the gap with the last element.
  EXPECT_TRUE(set.Remove(one.get()));
  EXPECT_FALSE(set.Remove(one.get()));
  EXPECT_EQ(one->ReferenceCount(), 1);
  ASSERT_EQ(set.ElementCount(), 2);
  // Elements 1, 2, 3 lose the 1 in slot 0, the 3 moves there from the end, and the order becomes
  // 3, 2. Code that removes while walking by index has to allow for this.
  EXPECT_EQ(set.Element(0).get(), three.get());
  EXPECT_EQ(set.Element(1).get(), two.get());
  // An index past the end is clamped to the last element, here slot 1, and does not give null.
  EXPECT_EQ(set.Element(99).get(), two.get());

  Ref<AttributeArray> outer = MakeRef<AttributeArray>();
  Ref<AttributeDoubleLinkedList> middle = MakeRef<AttributeDoubleLinkedList>();
  Ref<AttributeHashTable> table = MakeRef<AttributeHashTable>();
  ASSERT_TRUE(outer->Add(middle.get()));
  ASSERT_TRUE(middle->Append(table.get()));
  // The chain is outer, middle, table. The three refusals cover a collection put into itself, into
  // one two levels down and into one a single level down. A cycle accepted here would keep its own
  // reference counts above zero for good.
  EXPECT_FALSE(outer->Add(outer.get()));
  EXPECT_FALSE(table->Insert(one.get(), outer.get()));
  EXPECT_FALSE(middle->Append(outer.get()));
  // Still just the local reference, so none of the refused calls kept one.
  EXPECT_EQ(outer->ReferenceCount(), 1);

  // Collections never copy each other.
  AttributeArray copy;
  copy.AssignFrom(*outer);
  EXPECT_EQ(copy.ElementCount(), 0);
  EXPECT_EQ(outer->ElementCount(), 1);
}

TEST_F(Collections, ElementsAreFreedOnceWithTheirCollection) {
  int destroyed = 0;
  {
    Ref<AttributeArray> array = MakeRef<AttributeArray>();
    Ref<AttributeHashTable> table = MakeRef<AttributeHashTable>();
    Ref<AttributeDoubleLinkedList> list = MakeRef<AttributeDoubleLinkedList>();
    // Created without a reference. The three collections bring the count to exactly 3, so a new
    // object starts at zero and belongs to whoever holds it first.
    auto* element = new Destroyed(destroyed);
    array->Add(element);
    list->Append(element);
    table->Insert(element, new Destroyed(destroyed));
    EXPECT_EQ(element->ReferenceCount(), 3);
    array = Ref<AttributeArray>();
    list = Ref<AttributeDoubleLinkedList>();
    // Two of three holders are gone and the table still keeps the element as its key. Leaving the
    // block frees the table, and with it the key and the value, which makes the 2 checked at the
    // end.
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(element->ReferenceCount(), 1);
  }
  EXPECT_EQ(destroyed, 2);
}

// A class that owns typed containers and writes them through bound collections.
struct Inventory : Object {
  GrowableArray<int32_t> counts;
  GrowableArray<Ref<Object>> items;
  BucketTable<FrameworkString, int32_t> prices{16};
  AttributeArray countsView;
  AttributeSet itemsView;
  AttributeHashTable pricesView;

  Inventory() {
    countsView.BindTo(counts);
    itemsView.BindTo(items);
    pricesView.BindTo(prices);
  }
  static Rtti kRtti;
  const Rtti& TypeOf() const override { return kRtti; }
  // A false from the base ends the walk before the views are visited. This matters because items
  // may refer back to this object, and registering its views again on each visit could go round
  // without end.
  bool RegisterForWrite(ObjectStream& stream) override {
    if (!Object::RegisterForWrite(stream)) return false;
    for (Attribute* view : Views()) view->RegisterValue(stream);
    return true;
  }
  void WriteTo(ObjectStream& stream) override {
    Object::WriteTo(stream);
    for (Attribute* view : Views()) view->WriteValue(stream);
  }
  // Stops at the first view that fails, since the values lie back to back and the start of the
  // next one is then unknown.
  bool ReadFrom(ObjectStream& stream) override {
    if (!Object::ReadFrom(stream)) return false;
    for (Attribute* view : Views()) {
      if (!view->ReadValue(stream)) return false;
    }
    return true;
  }
  // Links are resolved in a pass after reading because an item may name a record that is not
  // complete yet, such as this object itself.
  bool ResolveLinks(ObjectStream& stream) override {
    for (Attribute* view : Views()) {
      if (!view->ResolveValueLinks(stream)) return false;
    }
    return true;
  }
  // This order is the stream layout: writing and reading both follow it and nothing in the stream
  // marks which view a value belongs to. A new view has to be added here to be registered,
  // written, read and linked.
  std::vector<Attribute*> Views() { return {&countsView, &itemsView, &pricesView}; }
};
Rtti Inventory::kRtti("Wm3.TestInventory", &Object::kRtti);

// The loader creates objects by class name, so without this factory a stream holding an Inventory
// could not be read back.
void Collections::SetUpTestSuite() {
  RunInitializers();
  RegisterFactory(Inventory::kRtti, [] { return static_cast<Object*>(new Inventory); });
}

TEST_F(Collections, BoundCollectionsWriteAndFillTheirOwnersContainers) {
  Ref<Inventory> inventory = MakeRef<Inventory>();
  inventory->counts.Append(4);
  inventory->counts.Append(-9);
  Ref<Attribute> sword = Value<AttributeString>(FrameworkString("sword"));
  inventory->items.Append(Ref<Object>(sword.get()));
  inventory->items.Append(Ref<Object>(inventory.get()));  // a reference back to the owner
  // The same object appears twice although the view is a set. The bound view writes the owner's
  // container as it stands, and all three entries come back.
  inventory->items.Append(Ref<Object>(sword.get()));
  inventory->prices.Insert("sword", 30);
  inventory->prices.Insert("bow", 12);

  EXPECT_FALSE(inventory->countsView.OwnsValue());
  // The values were appended after the constructor bound the view, so it reads the live container
  // and not a snapshot.
  EXPECT_EQ(inventory->countsView.ElementCount(), 2);
  EXPECT_STREQ(inventory->countsView.ElementTypeName(), "Wm3.AttributeInt");
  EXPECT_EQ(inventory->countsView.ElementType(), &AttributeInt::kRtti);
  EXPECT_STREQ(inventory->itemsView.ElementTypeName(), "Wm3.AttributeObject");
  EXPECT_EQ(Int(inventory->countsView.Element(1)), -9);
  // An element attribute writes through to the owner's element.
  dynamic_cast<AttributeInt&>(*inventory->countsView.Element(1)).Set(8);
  EXPECT_EQ(inventory->counts[1], 8);
  EXPECT_FALSE(inventory->itemsView.Add(sword.get()));

  // Bound form: mode 0, count, class name once, the values.
  EXPECT_EQ(inventory->countsView.ValueStreamSize(), 9 + 16 + 8);
  ObjectStream out;
  out.Insert(inventory.get());
  const std::vector<uint8_t> bytes = out.Save();
  // Inventory does not override StreamSize, so the values of its views are added by hand. The
  // sword counts once although two items refer to it. The 16 and 4 are the stream header, ending
  // with the record count.
  EXPECT_EQ(static_cast<size_t>(inventory->StreamSize(out) + inventory->countsView.ValueStreamSize() +
                                inventory->itemsView.ValueStreamSize() +
                                inventory->pricesView.ValueStreamSize() + sword->StreamSize(out)),
            bytes.size() - 16 - 4);

  {
    ObjectStream in;
    ASSERT_TRUE(in.Load(bytes.data(), bytes.size())) << static_cast<int>(in.Failure());
    auto& read = dynamic_cast<Inventory&>(*in.TopObjects()[0]);
    ASSERT_EQ(read.counts.Count(), 2);
    // 4 * 10 + 8 = 48, where the 8 is the value set through the element attribute in place of -9.
    EXPECT_EQ(read.counts[0] * 10 + read.counts[1], 48);
    ASSERT_EQ(read.items.Count(), 3);
    auto* readSword = dynamic_cast<AttributeString*>(read.items[0].get());
    ASSERT_NE(readSword, nullptr);
    EXPECT_EQ(readSword->Value().Str(), "sword");
    EXPECT_EQ(read.items[1].get(), &read);
    EXPECT_EQ(read.items[2].get(), readSword);
    EXPECT_EQ(readSword->ReferenceCount(), 3);  // two items and the stream
    ASSERT_EQ(read.prices.Count(), 2);
    EXPECT_EQ(*read.prices.Find("sword") + *read.prices.Find("bow"), 42);
    // The owner references itself; drop that before the stream lets go.
    read.items.SetCount(0);
  }
  // The written inventory also holds itself through its second item. Without emptying the items it
  // would never reach zero references and would leak.
  inventory->items.SetCount(0);
}

TEST_F(Collections, ABoundStreamReadsIntoAHoldingCollection) {
  GrowableArray<FrameworkString> names;
  names.Append("a");
  names.Append("bc");
  Ref<AttributeDoubleLinkedList> list = MakeRef<AttributeDoubleLinkedList>();
  // Binding does not move the strings into the list, so names must outlive it. It is declared
  // first and therefore destroyed last; the same goes for the table and hash below.
  list->BindTo(names);
  BucketTable<int32_t, FrameworkString> table(8);
  table.Insert(3, "three");
  Ref<AttributeHashTable> hash = MakeRef<AttributeHashTable>();
  hash->BindTo(table);
  const std::vector<uint8_t> bytes = Write({list.get(), hash.get()});

  ObjectStream in;
  ASSERT_TRUE(in.Load(bytes.data(), bytes.size())) << static_cast<int>(in.Failure());
  auto& l = dynamic_cast<AttributeDoubleLinkedList&>(*in.TopObjects()[0]);
  // The loader makes a fresh, unbound collection, so values written in bound form are wrapped into
  // attributes that the collection itself holds.
  EXPECT_TRUE(l.OwnsValue());
  ASSERT_EQ(l.ElementCount(), 2);
  EXPECT_EQ(dynamic_cast<AttributeString&>(*l.Element(1)).Value().Str(), "bc");
  auto [key, value] = dynamic_cast<AttributeHashTable&>(*in.TopObjects()[1]).Entry(0);
  EXPECT_EQ(Int(key), 3);
  EXPECT_EQ(dynamic_cast<AttributeString&>(*value).Value().Str(), "three");
}

// Hand-built streams of one collection record with the id 1.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& U8(uint8_t b) {
    v.push_back(b);
    return *this;
  }
  // Lowest byte first, whatever the machine's own order: 102 becomes 0x66, 0, 0, 0.
  Bytes& U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  // A four-byte length and then the characters without a terminator, so "int" takes 7 bytes.
  Bytes& Text(const char* text) {
    U32(static_cast<uint32_t>(std::strlen(text)));
    v.insert(v.end(), text, text + std::strlen(text));
    return *this;
  }
  Bytes& Raw(const Bytes& other) {
    v.insert(v.end(), other.v.begin(), other.v.end());
    return *this;
  }
};

// Everything before the value is well formed: magic, version, one top object with id 1, one
// record, then class name, id and the object name "c". A failure therefore comes from the value
// under test.
std::vector<uint8_t> Stream(const char* className, const Bytes& value) {
  Bytes b;
  b.v = {'K', 'V', 'O', 'S'};
  b.U32(102).U32(1).U32(1).U32(1).Text(className).U32(1).Text("c").Raw(value);
  return b.v;
}

TEST_F(Collections, BadStreamsFailWithTheirReason) {
  Bytes deep;
  // Each round adds a nested array that announces one element. The innermost has nothing after it,
  // so the depth limit must strike before the reader gets there, or another failure would be
  // reported.
  for (int i = 0; i < 100; ++i) deep.Text("Array").U8(1).U32(1);
  Bytes tooDeep;
  tooDeep.U8(1).U32(1).Raw(deep);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    StreamFailure failure;
  };
  // BadLength means a count that the remaining bytes cannot satisfy, found before elements are
  // read: two pairs need four tag lengths, 16 bytes, but 14 follow; three bound integers need 12,
  // but 8 follow. Cut means the bytes run out inside a value, as with a double that has 4 of its
  // 8. A tag differing only in case gives WrongType, while an unknown or empty one gives
  // UnknownClass. The link to 77 fails because the only record has id 1.
  const Case cases[] = {
      {"count beyond the end", Stream("Wm3.AttributeArray", Bytes().U8(1).U32(0x7FFFFFFF).Text("int")),
       StreamFailure::BadLength},
      {"pair count beyond the end",
       Stream("Wm3.AttributeHashTable", Bytes().U8(1).U32(2).Text("int").Text("int")),
       StreamFailure::BadLength},
      {"bound count beyond the end",
       Stream("Wm3.AttributeSet", Bytes().U8(0).U32(3).Text("Wm3.AttributeInt").U32(1).U32(2)),
       StreamFailure::BadLength},
      {"unknown type tag", Stream("Wm3.AttributeArray", Bytes().U8(1).U32(1).Text("long").U32(0)),
       StreamFailure::UnknownClass},
      {"tag in another spelling", Stream("Wm3.AttributeArray", Bytes().U8(1).U32(1).Text("Int").U32(0)),
       StreamFailure::WrongType},
      {"empty tag", Stream("Wm3.AttributeArray", Bytes().U8(1).U32(1).Text("").U32(0)),
       StreamFailure::UnknownClass},
      {"bound class that is no attribute",
       Stream("Wm3.AttributeArray", Bytes().U8(0).U32(1).Text("Wm3.Object").U32(0)),
       StreamFailure::WrongType},
      {"element value cut",
       Stream("Wm3.AttributeDoubleLinkedList", Bytes().U8(1).U32(1).Text("double").U32(0)),
       StreamFailure::Cut},
      {"header cut", Stream("Wm3.AttributeSetSorted", Bytes().U8(1).U8(0)), StreamFailure::Cut},
      {"link to no record",
       Stream("Wm3.AttributeArray", Bytes().U8(1).U32(2).Text("Object").U32(0).Text("Object").U32(77)),
       StreamFailure::UnknownLink},
      {"nested too deep", Stream("Wm3.AttributeArray", tooDeep), StreamFailure::TooDeep},
  };
  const int32_t objects = LiveObjectCount();
  for (const Case& c : cases) {
    ObjectStream in;
    EXPECT_FALSE(in.Load(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(in.Failure(), c.failure) << c.name;
  }
  // Each stream ended with its round of the loop, so an unchanged count shows that failed loads
  // free the objects they had already built.
  EXPECT_EQ(LiveObjectCount(), objects);
}

TEST_F(Collections, BoundCollectionRefusesAnotherElementClass) {
  Ref<Inventory> inventory = MakeRef<Inventory>();
  inventory->counts.Append(1);
  ObjectStream out;
  out.Insert(inventory.get());
  std::vector<uint8_t> bytes = out.Save();
  // The counts' class name, changed to another attribute class of the same length.
  const std::string from = "Wm3.AttributeInt";
  // The prices view writes the same class name for its values, but the counts view is written
  // first, so the first match is the right one.
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  // Equal length keeps the length prefix and all later offsets valid. What is left is a real
  // attribute class that does not fit a container of int32_t.
  std::memcpy(&*at, "Wm3.AttributeSet", from.size());
  ObjectStream in;
  EXPECT_FALSE(in.Load(bytes.data(), bytes.size()));
  EXPECT_EQ(in.Failure(), StreamFailure::WrongType);
}

TEST_F(Collections, EveryCutOfAStreamWithCollectionsFails) {
  Ref<AttributeArray> array = MakeRef<AttributeArray>();
  Ref<AttributeHashTable> table = MakeRef<AttributeHashTable>();
  Ref<AttributeObject> link = MakeRef<AttributeObject>();
  link->Set(array.get());
  table->Insert(Value<AttributeInt>(1).get(), link.get());
  array->Add(Value<AttributeString>(FrameworkString("x")).get());
  // This closes a loop: array, table, link and back to array. It is accepted because the check
  // against self-holding does not follow an object link, unlike nested collections.
  array->Add(table.get());
  const std::vector<uint8_t> bytes = Write({array.get()});
  // Covers every proper prefix, including the empty one, so no cut can pass for a shorter but
  // complete stream.
  for (size_t size = 0; size < bytes.size(); ++size) {
    ObjectStream in;
    EXPECT_FALSE(in.Load(bytes.data(), size)) << size;
    EXPECT_NE(in.Failure(), StreamFailure::None) << size;
  }
  // The whole stream reads, and its one record refers to itself through the nested table.
  ObjectStream in;
  ASSERT_TRUE(in.Load(bytes.data(), bytes.size()));
  auto& read = dynamic_cast<AttributeArray&>(*in.TopObjects()[0]);
  auto& nested = dynamic_cast<AttributeHashTable&>(*read.Element(1));
  auto& back = dynamic_cast<AttributeObject&>(*nested.Entry(0).second);
  EXPECT_EQ(back.Target(), &read);
  // Clears the link in the loaded copy and then in the original. Each loop would otherwise keep
  // its own collections alive after the last outside reference is gone.
  back.Set(nullptr);
  link->Set(nullptr);
}

}  // namespace
}  // namespace korvalume
