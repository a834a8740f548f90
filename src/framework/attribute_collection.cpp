// Collection attributes: their type records, holding and bound containers, and stream forms.
#include "framework/attribute_collection.h"

#include <cctype>
#include <cstring>

#include "framework/object_stream.h"

namespace korvalume {

// Provides attributes whose value is a container, in one of two modes. A held container owns
// counted attributes, each with its own type; a bound one belongs to another object, and its
// elements are presented through attributes made for the purpose. The stream form starts with the
// mode and a count: held elements each carry their type name, bound ones share class names written
// once. Reading checks nesting depth and count before it builds anything, and object references
// are completed in a later pass by ResolveValueLinks.
Rtti AttributeCollection::kRtti("Wm3.AttributeCollection", &Attribute::kRtti);
Rtti AttributeArray::kRtti("Wm3.AttributeArray", &AttributeCollection::kRtti);
Rtti AttributeHashTable::kRtti("Wm3.AttributeHashTable", &AttributeCollection::kRtti);
Rtti AttributeSet::kRtti("Wm3.AttributeSet", &AttributeCollection::kRtti);
Rtti AttributeDoubleLinkedList::kRtti("Wm3.AttributeDoubleLinkedList", &AttributeCollection::kRtti);
Rtti AttributeSetSorted::kRtti("Wm3.AttributeSetSorted", &AttributeSet::kRtti);

namespace {

constexpr uint8_t kHoldingMode = 1;
constexpr uint8_t kBoundMode = 0;
constexpr int32_t kHashBuckets = 128;
// The mode byte and the count.
constexpr int32_t kHeaderBytes = 5;
// The fewest bytes one element can take: held, a type name of one letter (4 + 1); a pair, two.
// A count beyond what the rest of the stream can hold fails before anything is made for it.
constexpr size_t kSmallestHeldElement = 5;
constexpr size_t kSmallestHeldPair = 10;
constexpr int32_t kArrayMemoryBytes = 65;
constexpr int32_t kHashTableMemoryBytes = 101;

int32_t TextLength(const char* text) { return static_cast<int32_t>(std::strlen(text)); }

// Holds the stream one level deeper for as long as a nested value is read.
class Nested {
 public:
  explicit Nested(ObjectStream& stream) : stream_(stream), entered_(stream.EnterNested()) {}
  ~Nested() {
    // A refused entry must not be undone, or the stream's depth would drop below the number of
    // values still being read.
    if (entered_) stream_.LeaveNested();
  }
  // A copy would leave the same level a second time.
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  ObjectStream& stream_;
  bool entered_;
};

// Divides the remaining bytes instead of multiplying the count, so a huge count cannot overflow
// past the check. With 100 bytes left and a smallest size of 5, a count of 20 passes and 21 fails.
// The smallest size must not be 0.
bool CountFits(ObjectStream& stream, uint32_t count, size_t smallest) {
  if (count <= stream.Remaining() / smallest) return true;
  stream.Fail(StreamFailure::BadLength);
  return false;
}

// Any mode byte other than 0 is the holding mode.
bool ReadHeader(ObjectStream& stream, bool& holding, uint32_t& count) {
  uint8_t mode = 0;
  if (!stream.ReadBytes(&mode, 1) || !stream.ReadU32(count)) return false;
  holding = mode != kBoundMode;
  return true;
}

// Recognizes references by the type name AttributeObject gives its base; the two spellings must
// stay the same.
bool IsObjectElement(const Attribute& element) { return std::strcmp(element.TypeName(), "Object") == 0; }

// The bytes of a bound element with no value yet: what each further element takes at least.
size_t SmallestValue(const Attribute& element) {
  // An unbound int or String gives 4 and a bool 1. The floor of 1 keeps the divisor in CountFits
  // from being 0 for a type that reports no bytes.
  return static_cast<size_t>(std::max<int32_t>(1, element.ValueStreamSize()));
}

}  // namespace

// The common part.

AttributeCollection::AttributeCollection(const char* typeName) : Attribute(0, true, typeName) {}

const Rtti& AttributeCollection::TypeOf() const { return kRtti; }

const Rtti* AttributeCollection::ElementType() const { return FindRtti(ElementTypeName()); }

// Searches itself and its held elements to any depth. VisitHeld takes a plain function pointer, so
// the search state travels through the context argument. The recursion ends because MayHold
// refuses any element that would close a circle.
bool AttributeCollection::Holds(const Attribute* attribute) const {
  if (attribute == this) return true;
  struct Search {
    const Attribute* wanted;
    bool found;
  } search{attribute, false};
  VisitHeld(
      [](Attribute& element, void* context) {
        auto& s = *static_cast<Search*>(context);
        // The walk cannot be stopped from inside, so later elements are passed over once the
        // answer is known.
        if (s.found) return;
        if (&element == s.wanted) s.found = true;
        // This overwrites the result of the line before, which is harmless: if the wanted
        // attribute is itself a collection, its own Holds returns true for it.
        if (auto* nested = dynamic_cast<const AttributeCollection*>(&element))
          s.found = nested->Holds(s.wanted);
      },
      &search);
  return search.found;
}

// Refuses null, the collection itself and any collection that already contains this one. If A
// holds B, adding A to B is refused: the two would keep each other's reference count above zero
// and every recursive walk would go round without end.
bool AttributeCollection::MayHold(const Attribute* element) const {
  if (element == nullptr) return false;
  const auto* nested = dynamic_cast<const AttributeCollection*>(element);
  return nested == nullptr || !nested->Holds(this);
}

// Writes the five bytes that kHeaderBytes counts in the size methods.
void AttributeCollection::WriteHeader(ObjectStream& stream, bool holding, int32_t count) {
  const uint8_t mode = holding ? kHoldingMode : kBoundMode;
  stream.WriteBytes(&mode, 1);
  stream.WriteU32(static_cast<uint32_t>(count));
}

// The nesting guard lives until the elements have been read, so collections inside collections
// count towards the stream's depth limit. In holding mode the old contents are replaced only after
// the count has passed: for a sequence with 50 bytes left, a count of 11 fails and leaves them as
// they were.
bool AttributeCollection::ReadValue(ObjectStream& stream) {
  bool holding = false;
  uint32_t count = 0;
  if (!ReadHeader(stream, holding, count)) return false;
  Nested nested(stream);
  if (!nested) return false;
  // The bound form checks its count itself, because the smallest element size depends on the class
  // name that follows the header.
  if (!holding) return ReadBound(stream, count);
  if (!CountFits(stream, count, SmallestHeld())) return false;
  CreateValue();
  return ReadHeld(stream, count);
}

Ref<Attribute> AttributeCollection::NewTagged(ObjectStream& stream) {
  FrameworkString typeName;
  if (!stream.ReadText(typeName)) return Ref<Attribute>();
  // Every attribute class is named "Wm3.Attribute" and its type name with a capital first letter
  // ("int" is "Wm3.AttributeInt", "SetSorted" is "Wm3.AttributeSetSorted").
  std::string name = typeName.Str();
  if (name.empty()) {
    stream.Fail(StreamFailure::UnknownClass);
    return Ref<Attribute>();
  }
  // The cast matters: toupper is undefined for the negative values a plain char may have above
  // 127.
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  Ref<Attribute> element = NewElement(FrameworkString("Wm3.Attribute" + name), &stream);
  // "Int" finds the same class as "int"; only the type's own spelling is its tag.
  if (element && std::strcmp(element->TypeName(), typeName.Text()) != 0) {
    stream.Fail(StreamFailure::WrongType);
    return Ref<Attribute>();
  }
  return element;
}

// Without a stream a failure only gives an empty reference, which suits callers that present a
// bound container. The local reference frees an object that turns out not to be an attribute, and
// also tells the two failures apart: nothing made is an unknown class, something else made is a
// wrong type.
Ref<Attribute> AttributeCollection::NewElement(const FrameworkString& className, ObjectStream* stream) {
  Ref<Object> object(CreateObject(className));
  auto* attribute = dynamic_cast<Attribute*>(object.get());
  if (attribute == nullptr) {
    if (stream != nullptr) stream->Fail(object ? StreamFailure::WrongType : StreamFailure::UnknownClass);
    return Ref<Attribute>();
  }
  return Ref<Attribute>(attribute);
}

// Sequences.

AttributeSequence::~AttributeSequence() = default;

void AttributeSequence::FreeValue() {
  // Pending elements point into the bound container and must not outlive the binding.
  pending_.clear();
  if (ownsValue_) DestroyHeld();
  bound_.reset();
  value_ = nullptr;
  ownsValue_ = false;
}

// A bound container has no lasting attributes to visit; its elements are presented anew on each
// request.
void AttributeSequence::VisitHeld(void (*visit)(Attribute&, void*), void* context) const {
  if (!ownsValue_) return;
  for (int32_t i = 0; i < HeldCount(); ++i) visit(*HeldAt(i), context);
}

int32_t AttributeSequence::ElementCount() const {
  if (bound_) return bound_->Count();
  return ownsValue_ ? HeldCount() : 0;
}

const char* AttributeSequence::ElementTypeName() const {
  return bound_ ? bound_->ElementClassName() : HeldTypeName();
}

// An index out of range is moved to the nearest end: with three elements, -1 gives the first and 7
// the last. Held elements are returned themselves. A bound one is a new attribute pointing at the
// container's memory, so setting it changes the container, and it is valid only while that element
// stays at its address.
Ref<Attribute> AttributeSequence::Element(int32_t index) {
  if (ElementCount() == 0) return Ref<Attribute>();
  index = std::clamp(index, 0, ElementCount() - 1);
  if (!bound_) return Ref<Attribute>(HeldAt(index));
  Ref<Attribute> element = NewElement(bound_->ElementClassName(), nullptr);
  if (element) element->Bind(bound_->ElementAddress(index));
  return element;
}

// Follows WriteValue byte for byte. Three bound ints take 5 for the header, 16 + 4 for the name
// "Wm3.AttributeInt" and 3 x 4 for the values, 37 in all. Held, each carries its own tag of 3 + 4
// bytes before its 4, which makes 5 + 3 x 11 = 38.
int32_t AttributeSequence::ValueStreamSize() const {
  if (bound_) {
    int32_t size = TextLength(bound_->ElementClassName()) + kHeaderBytes + 4;
    Ref<Attribute> element = NewElement(bound_->ElementClassName(), nullptr);
    for (int32_t i = 0; element && i < bound_->Count(); ++i) {
      // One attribute is moved along the container instead of making one for each element.
      element->Bind(bound_->ElementAddress(i));
      size += element->ValueStreamSize();
    }
    return size;
  }
  int32_t size = kHeaderBytes;
  for (int32_t i = 0; ownsValue_ && i < HeldCount(); ++i) {
    const Attribute& element = *HeldAt(i);
    size += TextLength(element.TypeName()) + 4 + element.ValueStreamSize();
  }
  return size;
}

void AttributeSequence::RegisterValue(ObjectStream& stream) {
  if (bound_) {
    // If no attribute class presents the elements, nothing is registered, in step with WriteValue,
    // which then writes none.
    Ref<Attribute> element = NewElement(bound_->ElementClassName(), nullptr);
    for (int32_t i = 0; element && i < bound_->Count(); ++i) {
      element->Bind(bound_->ElementAddress(i));
      element->RegisterValue(stream);
    }
    return;
  }
  for (int32_t i = 0; ownsValue_ && i < HeldCount(); ++i) HeldAt(i)->RegisterValue(stream);
}

void AttributeSequence::WriteValue(ObjectStream& stream) {
  if (bound_) {
    Ref<Attribute> element = NewElement(bound_->ElementClassName(), nullptr);
    // A bound array whose elements no attribute class presents is written empty, so the stream
    // stays readable.
    const int32_t count = element ? bound_->Count() : 0;
    WriteHeader(stream, false, count);
    stream.WriteText(bound_->ElementClassName());
    for (int32_t i = 0; i < count; ++i) {
      element->Bind(bound_->ElementAddress(i));
      element->WriteValue(stream);
    }
    return;
  }
  // A sequence that is neither bound nor holding anything is written as an empty held one.
  const int32_t count = ownsValue_ ? HeldCount() : 0;
  WriteHeader(stream, true, count);
  for (int32_t i = 0; i < count; ++i) {
    Attribute& element = *HeldAt(i);
    stream.WriteText(element.TypeName());
    element.WriteValue(stream);
  }
}

size_t AttributeSequence::SmallestHeld() const { return kSmallestHeldElement; }

// Appends directly, without the checks of Add: each element has just been made from the stream, so
// it can be neither held already nor part of a circle. An element is appended only after its value
// has been read; on failure the earlier ones remain.
bool AttributeSequence::ReadHeld(ObjectStream& stream, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    Ref<Attribute> element = NewTagged(stream);
    if (!element || !element->ReadValue(stream)) return false;
    AppendHeld(element.get());
  }
  return true;
}

bool AttributeSequence::ReadBound(ObjectStream& stream, uint32_t count) {
  FrameworkString className;
  if (!stream.ReadText(className)) return false;
  Ref<Attribute> element = NewElement(className, &stream);
  if (!element || !CountFits(stream, count, SmallestValue(*element))) return false;
  if (!bound_) {
    // Nothing of another object to fill (a record read from a stream): the elements are held.
    CreateValue();
    for (uint32_t i = 0; i < count; ++i) {
      // Held elements must be separate objects, so only the first round uses the one made for the
      // size check.
      if (i > 0) element = NewElement(className, &stream);
      if (!element || !element->ReadValue(stream)) return false;
      AppendHeld(element.get());
    }
    return true;
  }
  // Compared before the count is set, so a stream of another class leaves the bound container as
  // it was.
  if (!className.Equals(bound_->ElementClassName())) {
    stream.Fail(StreamFailure::WrongType);
    return false;
  }
  pending_.clear();
  // The container gets its full length before any address is taken, since a later change of size
  // could move the elements.
  bound_->SetCount(static_cast<int32_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    // Each object element waits for its link with its own binding; the others share one.
    if (IsObjectElement(*element) && i > 0) element = NewElement(className, &stream);
    element->Bind(bound_->ElementAddress(static_cast<int32_t>(i)));
    if (!element->ReadValue(stream)) return false;
    // The added reference keeps this element, and the id it read, alive until the links are
    // resolved.
    if (IsObjectElement(*element)) pending_.push_back(element);
  }
  return true;
}

bool AttributeSequence::ResolveValueLinks(ObjectStream& stream) {
  // Every held element, not only the references: a nested collection may hold references too.
  for (int32_t i = 0; ownsValue_ && i < HeldCount(); ++i) {
    if (!HeldAt(i)->ResolveValueLinks(stream)) return false;
  }
  // Taking the list out first means each link is tried once, even if one fails. The elements are
  // dropped on return, but the references they stored remain, because a bound attribute does not
  // release what its member holds.
  std::vector<Ref<Attribute>> pending = std::move(pending_);
  pending_.clear();
  for (const Ref<Attribute>& element : pending) {
    if (!element->ResolveValueLinks(stream)) return false;
  }
  return true;
}

// Arrays and sets.

AttributePointerSequence::~AttributePointerSequence() { FreeValue(); }

void AttributePointerSequence::CreateValue() {
  FreeValue();
  CreateHeld();
}

void AttributePointerSequence::CreateHeld() {
  held_ = std::make_unique<GrowableArray<Ref<Object>>>(1);
  held_->Reallocate(startCapacity_, false);
  value_ = held_.get();
  ownsValue_ = true;
}

// Lends the pointer without adding a reference. The index is not checked here; callers stay below
// HeldCount.
Attribute* AttributePointerSequence::HeldAt(int32_t index) const {
  // Only attributes are ever appended.
  return static_cast<Attribute*>((*held_)[index].get());
}

void AttributePointerSequence::AppendHeld(Attribute* element) { held_->Append(Ref<Object>(element)); }

// Asks an empty temporary array, so the name is available even while nothing is held. The returned
// text must not live inside that temporary.
const char* AttributePointerSequence::HeldTypeName() const {
  return GrowableArray<Ref<Object>>().ElementTypeName(true);
}

const Rtti& AttributeArray::TypeOf() const { return kRtti; }

int32_t AttributeArray::MemorySize() const { return Name().Length() + kArrayMemoryBytes; }

// A bound array takes no attributes, because its elements are plain values of another object.
// Storage is made on the first successful call, so a refused element does not turn an unbound
// array into a holding one.
bool AttributeArray::Add(Attribute* element) {
  if (bound_ || !MayHold(element)) return false;
  if (!ownsValue_) CreateValue();
  AppendHeld(element);
  return true;
}

const Rtti& AttributeSet::TypeOf() const { return kRtti; }

// Sameness is a matter of address: two separate attributes with equal values can both be members.
bool AttributeSet::Add(Attribute* element) {
  if (bound_ || !MayHold(element) || Contains(element)) return false;
  if (!ownsValue_) CreateValue();
  AppendHeld(element);
  return true;
}

bool AttributeSet::Contains(const Attribute* element) const {
  for (int32_t i = 0; ownsValue_ && i < HeldCount(); ++i) {
    if (HeldAt(i) == element) return true;
  }
  return false;
}

// Fills the gap with the last element, so the order is not kept: removing b from a, b, c, d leaves
// a, d, c. The set gives up its reference, which may destroy the element if nobody else holds one.
bool AttributeSet::Remove(Attribute* element) {
  for (int32_t i = 0; ownsValue_ && i < HeldCount(); ++i) {
    if (HeldAt(i) != element) continue;
    const int32_t last = HeldCount() - 1;
    (*held_)[i] = (*held_)[last];
    held_->SetCount(last);
    return true;
  }
  return false;
}

const Rtti& AttributeSetSorted::TypeOf() const { return kRtti; }

// Linked lists.

void LinkedAttributeList::Append(Attribute* attribute) {
  // The new node points back at the old tail. In an empty list there is none, and the next line
  // makes the node the head instead.
  auto* node = new Node{Ref<Attribute>(attribute), nullptr, tail_};
  (tail_ != nullptr ? tail_->next : head_) = node;
  tail_ = node;
  ++count_;
}

// The head moves on before its node is deleted, so the next pointer is never read from freed
// memory. The cursor is reset as well, since it could name a deleted node.
void LinkedAttributeList::Clear() {
  while (head_ != nullptr) delete std::exchange(head_, head_->next);
  tail_ = nullptr;
  cursor_ = nullptr;
  count_ = 0;
}

// Starts a walk that Advance continues until it returns null. There is one cursor for the list, so
// a second walk begun inside the first would move it; At leaves it alone.
Attribute* LinkedAttributeList::Rewind() {
  cursor_ = head_;
  return cursor_ != nullptr ? cursor_->attribute.get() : nullptr;
}

// Once past the end the cursor stays null until the next Rewind.
Attribute* LinkedAttributeList::Advance() {
  if (cursor_ != nullptr) cursor_ = cursor_->next;
  return cursor_ != nullptr ? cursor_->attribute.get() : nullptr;
}

Attribute* LinkedAttributeList::At(int32_t index) const {
  if (count_ == 0) return nullptr;
  index = std::clamp(index, 0, count_ - 1);
  // From the nearer end.
  if (index > count_ / 2) {
    // With five elements, index 3 is one step back from the tail, while index 2 is reached in two
    // steps from the head.
    Node* node = tail_;
    for (int32_t i = count_ - 1; i > index; --i) node = node->previous;
    return node->attribute.get();
  }
  Node* node = head_;
  for (int32_t i = 0; i < index; ++i) node = node->next;
  return node->attribute.get();
}

// Has to happen in this destructor: FreeValue calls the virtual DestroyHeld, which would no longer
// reach this class from the base's destructor.
AttributeDoubleLinkedList::~AttributeDoubleLinkedList() { FreeValue(); }

const Rtti& AttributeDoubleLinkedList::TypeOf() const { return kRtti; }

void AttributeDoubleLinkedList::CreateValue() {
  FreeValue();
  CreateHeld();
}

// Unlike a set, the list accepts the same element more than once.
bool AttributeDoubleLinkedList::Append(Attribute* element) {
  if (bound_ || !MayHold(element)) return false;
  if (!ownsValue_) CreateValue();
  AppendHeld(element);
  return true;
}

void AttributeDoubleLinkedList::CreateHeld() {
  held_ = std::make_unique<LinkedAttributeList>();
  value_ = held_.get();
  ownsValue_ = true;
}

void AttributeDoubleLinkedList::DestroyHeld() { held_.reset(); }

void AttributeDoubleLinkedList::AppendHeld(Attribute* element) { held_->Append(element); }

const char* AttributeDoubleLinkedList::HeldTypeName() const {
  return LinkedAttributeList().ElementTypeName(true);
}

// Hash tables.

AttributeHashTable::~AttributeHashTable() { FreeValue(); }

const Rtti& AttributeHashTable::TypeOf() const { return kRtti; }

int32_t AttributeHashTable::MemorySize() const { return Name().Length() + kHashTableMemoryBytes; }

// The table stores bare pointers, so the references taken in Insert are given back by hand. The
// snapshot has references of its own, which keep each pair alive while the loop uses it.
void AttributeHashTable::ClearHeld() {
  if (!held_) return;
  for (const auto& [key, value] : Snapshot()) {
    Release(key.get());
    Release(value.get());
  }
  held_->Clear();
}

void AttributeHashTable::FreeValue() {
  // Must come before the table is destroyed, as afterwards nobody knows which references to give
  // back.
  if (ownsValue_) ClearHeld();
  held_.reset();
  bound_.reset();
  value_ = nullptr;
  ownsValue_ = false;
}

void AttributeHashTable::CreateValue() {
  FreeValue();
  held_ = std::make_unique<BucketTable<Attribute*, Attribute*>>(kHashBuckets);
  value_ = held_.get();
  ownsValue_ = true;
}

// References are taken only once the table has accepted the pair, so a refused one leaves both
// counts unchanged. Every successful insertion is matched by the two releases in ClearHeld.
bool AttributeHashTable::Insert(Attribute* key, Attribute* value) {
  if (bound_ || !MayHold(key) || !MayHold(value)) return false;
  if (!ownsValue_) CreateValue();
  if (!held_->Insert(key, value)) return false;
  AddRef(key);
  AddRef(value);
  return true;
}

// Finds only held entries: a bound table has no key attributes to compare and gives null, as does
// a missing key.
Attribute* AttributeHashTable::Find(const Attribute* key) const {
  if (!held_) return nullptr;
  Attribute* const* value = std::as_const(*held_).Find(const_cast<Attribute*>(key));
  return value != nullptr ? *value : nullptr;
}

// Held pairs are the table's own attributes with an added reference; bound pairs are new
// attributes made for this call. If either class of a bound table cannot be presented, the result
// is empty, so the size, write and register methods all treat the table as having no pairs.
AttributeHashTable::Pairs AttributeHashTable::Snapshot() const {
  Pairs pairs;
  if (held_) {
    // Copied out before anyone walks them: an element's own work must not move the table's one
    // cursor.
    Attribute* key = nullptr;
    for (Attribute** value = held_->First(&key); value != nullptr; value = held_->Next(&key)) {
      pairs.emplace_back(Ref<Attribute>(key), Ref<Attribute>(*value));
    }
  } else if (bound_) {
    for (const auto& [key, value] : bound_->Entries()) {
      Ref<Attribute> keyElement = NewElement(bound_->KeyClassName(), nullptr);
      Ref<Attribute> valueElement = NewElement(bound_->ValueClassName(), nullptr);
      if (!keyElement || !valueElement) return Pairs();
      // The key is stored in the new attribute's own storage while the value is bound in place.
      // Setting a presented value therefore changes the table, but setting a presented key does
      // not.
      keyElement->SetValue(key);
      valueElement->Bind(value);
      pairs.emplace_back(std::move(keyElement), std::move(valueElement));
    }
  }
  return pairs;
}

void AttributeHashTable::VisitHeld(void (*visit)(Attribute&, void*), void* context) const {
  if (!ownsValue_) return;
  // Keys are visited too, so Holds also finds a collection that is used as a key.
  for (const auto& [key, value] : Snapshot()) {
    visit(*key, context);
    visit(*value, context);
  }
}

int32_t AttributeHashTable::ElementCount() const {
  if (bound_) return bound_->Count();
  return held_ ? held_->Count() : 0;
}

// Names the type of the values, not of the keys.
const char* AttributeHashTable::ElementTypeName() const {
  if (bound_) return bound_->ValueClassName();
  return BucketTable<Attribute*, Attribute*>(1).ValueTypeName(true);
}

// Builds the whole snapshot for one pair, so walking a table by index costs the square of its
// size: 100 entries mean 10,000 pairs made. The index is moved into range as in a sequence, and an
// empty table gives two empty references.
std::pair<Ref<Attribute>, Ref<Attribute>> AttributeHashTable::Entry(int32_t index) {
  Pairs pairs = Snapshot();
  if (pairs.empty()) return {};
  return pairs[static_cast<size_t>(std::clamp<int32_t>(index, 0, static_cast<int32_t>(pairs.size()) - 1))];
}

Ref<Attribute> AttributeHashTable::Element(int32_t index) { return Entry(index).second; }

// For one held pair of an int and the String "ab" this gives 5 for the header, 3 + 4 and 6 + 4 for
// the type names, 4 for the int and 2 + 4 for the text, 32 in all. A bound table counts its two
// class names once.
int32_t AttributeHashTable::ValueStreamSize() const {
  const Pairs pairs = Snapshot();
  int32_t size = kHeaderBytes;
  if (bound_) {
    size += TextLength(bound_->KeyClassName()) + 4 + TextLength(bound_->ValueClassName()) + 4;
    for (const auto& [key, value] : pairs) size += key->ValueStreamSize() + value->ValueStreamSize();
    return size;
  }
  for (const auto& [key, value] : pairs) {
    size += TextLength(key->TypeName()) + 4 + TextLength(value->TypeName()) + 4 + key->ValueStreamSize() +
            value->ValueStreamSize();
  }
  return size;
}

void AttributeHashTable::RegisterValue(ObjectStream& stream) {
  for (const auto& [key, value] : Snapshot()) {
    key->RegisterValue(stream);
    value->RegisterValue(stream);
  }
}

void AttributeHashTable::WriteValue(ObjectStream& stream) {
  // The count and the entries come from the same snapshot, so the header cannot disagree with what
  // follows.
  const Pairs pairs = Snapshot();
  WriteHeader(stream, !bound_, static_cast<int32_t>(pairs.size()));
  if (bound_) {
    stream.WriteText(bound_->KeyClassName());
    stream.WriteText(bound_->ValueClassName());
    for (const auto& [key, value] : pairs) {
      key->WriteValue(stream);
      value->WriteValue(stream);
    }
    return;
  }
  for (const auto& [key, value] : pairs) {
    // Both type names come before both values; ReadHeld makes the two attributes in that order
    // before it reads either value.
    stream.WriteText(key->TypeName());
    stream.WriteText(value->TypeName());
    key->WriteValue(stream);
    value->WriteValue(stream);
  }
}

size_t AttributeHashTable::SmallestHeld() const { return kSmallestHeldPair; }

bool AttributeHashTable::ReadHeld(ObjectStream& stream, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    Ref<Attribute> key = NewTagged(stream);
    Ref<Attribute> value = key ? NewTagged(stream) : Ref<Attribute>();
    if (!value || !key->ReadValue(stream) || !value->ReadValue(stream)) return false;
    // The result is ignored on purpose of the format: a refused pair has already been read in
    // full, so it is dropped and the next one starts at the right byte.
    Insert(key.get(), value.get());
  }
  return true;
}

bool AttributeHashTable::ReadBound(ObjectStream& stream, uint32_t count) {
  FrameworkString keyClass;
  FrameworkString valueClass;
  if (!stream.ReadText(keyClass) || !stream.ReadText(valueClass)) return false;
  Ref<Attribute> key = NewElement(keyClass, &stream);
  // The value's class is tried only if the key's was found, so the first failure is the one
  // reported.
  Ref<Attribute> value = key ? NewElement(valueClass, &stream) : Ref<Attribute>();
  // The bound is per pair: an int key and a String value take at least 4 + 4 bytes, so 80
  // remaining bytes allow at most 10 pairs.
  if (!value || !CountFits(stream, count, SmallestValue(*key) + SmallestValue(*value))) return false;
  // Both classes are compared before the table is cleared, so a mismatch does not cost the owner
  // its entries.
  if (bound_ && (!keyClass.Equals(bound_->KeyClassName()) || !valueClass.Equals(bound_->ValueClassName()))) {
    stream.Fail(StreamFailure::WrongType);
    return false;
  }
  if (bound_)
    bound_->Clear();
  else
    CreateValue();
  for (uint32_t i = 0; i < count; ++i) {
    // The first pair reuses the attributes made for the checks above; later pairs need new ones,
    // because a held table keeps them.
    if (i > 0) {
      key = NewElement(keyClass, &stream);
      value = NewElement(valueClass, &stream);
    }
    if (!key || !value || !key->ReadValue(stream) || !value->ReadValue(stream)) return false;
    // A key read twice keeps its first value, as the table keeps the first of any key.
    if (bound_)
      bound_->Insert(key->ValuePointer(), value->ValuePointer());
    else
      Insert(key.get(), value.get());
  }
  return true;
}

bool AttributeHashTable::ResolveValueLinks(ObjectStream& stream) {
  if (!ownsValue_) return true;
  for (const auto& [key, value] : Snapshot()) {
    if (!key->ResolveValueLinks(stream) || !value->ResolveValueLinks(stream)) return false;
  }
  return true;
}

// Factories.

namespace {

template <typename A>
Object* Create() {
  return new A;
}

void RegisterCollectionFactories() {
  RegisterFactory(AttributeArray::kRtti, Create<AttributeArray>);
  RegisterFactory(AttributeHashTable::kRtti, Create<AttributeHashTable>);
  RegisterFactory(AttributeSet::kRtti, Create<AttributeSet>);
  RegisterFactory(AttributeSetSorted::kRtti, Create<AttributeSetSorted>);
  RegisterFactory(AttributeDoubleLinkedList::kRtti, Create<AttributeDoubleLinkedList>);
}

void ClosingHook() {}

// The attribute classes' own start-up code also calls QueueObjectInitializers, so that function
// has to tolerate repeated calls.
bool QueueCollectionInitializers() {
  QueueObjectInitializers();
  QueueInitializer(RegisterCollectionFactories, kClassPriority);
  QueueInitializer(ClosingHook, kClassPriority);
  return true;
}

// Its initialization does the queueing at program start, after the type records defined above it.
const bool kCollectionsQueued = QueueCollectionInitializers();

}  // namespace

}  // namespace korvalume
